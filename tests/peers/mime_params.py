#!/usr/bin/python3
"""Reads MIME field values back with Python's email package.

Input file: one field per line, "Content-Type: ..." or "Content-Disposition: ...".
Output per field: "F" alone, then "T <hex of the main type>" and one "P <hex name> <hex value>"
per parameter, names lower-cased as the email package gives them. Hex keeps any byte intact.
"""
import email
import email.policy
import email.utils
import sys


def hx(s):
    return s.encode("latin-1", "replace").hex() or "-"


with open(sys.argv[1], encoding="latin-1", newline="\n") as f:
    for line in f:
        line = line.rstrip("\n")
        name, _, value = line.partition(": ")
        msg = email.message_from_string(name + ": " + value + "\n\n", policy=email.policy.compat32)
        params = msg.get_params(header=name) or []
        print("F")
        first, _ = params[0] if params else ("", "")
        print("T", hx(first))
        for k, v in params[1:]:
            print("P", hx(k), hx(email.utils.collapse_rfc2231_value(v)))
