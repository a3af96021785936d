#!/usr/bin/python3
"""Reads message headers with Python's email package (compat32 policy).

Arguments: message files. Output per file: "M <name>" and then either "D" (the header was read
with defects; the file is no oracle) or one "H <hex label> <hex value>" line per header item in
order, as msg.items() gives them. Hex keeps every byte (undecodable ones come back through
surrogateescape) intact.
"""
import email
import email.policy
import os
import sys


def hx(s):
    return s.encode("ascii", "surrogateescape").hex() or "-"


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = f.read()
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    print("M", os.path.basename(path))
    if msg.defects:
        print("D")
        continue
    for name, value in msg.items():
        print("H", hx(name), hx(str(value)))
