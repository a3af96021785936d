#!/usr/bin/python3
"""Reads a returned-message notice with Python's email package (compat32 policy).

Argument: a message file. Output: "D" when the parser found defects; then "T <type>" of the
message, and for each part "P <n> <type>", its text lines as "L <n> <line>" (text parts), and
for a message/rfc822 part the enclosed message's fields as "H <n> <label>: <value>" in order
and its body lines as "B <n> <line>".
"""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
if msg.defects:
    print("D")
print("T", msg.get_content_type())
for n, part in enumerate(msg.get_payload() if msg.is_multipart() else [], 1):
    print("P", n, part.get_content_type())
    if part.get_content_type() == "message/rfc822":
        inner = part.get_payload()[0]
        for name, value in inner.items():
            print("H", n, "%s: %s" % (name, value))
        for line in inner.get_payload().split("\n"):
            print("B", n, line)
    else:
        for line in part.get_payload().split("\n"):
            print("L", n, line)
