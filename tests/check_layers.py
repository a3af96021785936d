#!/usr/bin/env python3
"""The one way down through the library's areas.

The areas under lib/orve/ stand in one total order, lowest first:

    platform core os expr encoding auth syntax config log net charset mime rewrite
    sasl submit complete queue alias sieve x400 cmdline smtp api

A file of an area may include the headers of its own area and of the areas before it, never
those of an area after it. The only way up is a startup_register.cpp file: it installs the
routines that a lower area calls through a registered pointer. An area folder that the order
does not name is an error too, so that a new area gets its place here first.

Usage: check_layers.py [LIBRARY_ROOT]   (default: lib/orve next to this script's folder)
Prints one line per upward include and exits 1 when there is any.
"""
import os
import re
import sys

ORDER = """
    platform core os expr encoding auth syntax config log net charset mime rewrite
    sasl submit complete queue alias sieve x400 cmdline smtp api
""".split()

# The sanctioned way up: the start-up slots that wire routines of higher areas into lower ones.
REGISTRATION_FILE = "startup_register.cpp"

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"]+)"')


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "lib", "orve")
    rank = {area: i for i, area in enumerate(ORDER)}
    failures = []
    for area in sorted(os.listdir(root)):
        folder = os.path.join(root, area)
        if not os.path.isdir(folder):
            continue
        if area not in rank:
            failures.append(f"{area}/: an area without a place in the order")
            continue
        for name in sorted(os.listdir(folder)):
            if name == REGISTRATION_FILE or not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    m = INCLUDE.match(line)
                    if m is None or m.group(1) not in rank:
                        continue
                    if rank[m.group(1)] > rank[area]:
                        failures.append(f"{area}/{name}:{number}: includes "
                                        f"{m.group(1)}/{m.group(2)} of a higher area")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
