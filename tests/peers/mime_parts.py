"""Prints the parts of each message file named on the command line as Python's email package
(compat32) parses it, in walk order: "P depth type/subtype" for every part and, for every leaf,
"T hex" of its decoded payload byte for byte (empty payload as "-"). A message/rfc822 part
counts as a part whose one sub-part is the message inside it; message/partial and
message/external-body count as leaves whose payload is the message text they carry (a
fragment or a reference, not a message to walk). With more than one file, each file's parts
follow a line "F path" and end with a line "E"."""
import email
import sys
from email import policy


def walk(msg, depth):
    ctype = msg.get_content_type()
    print("P", depth, ctype)
    if ctype in ("message/partial", "message/external-body"):
        inner = msg.get_payload()
        data = inner[0].as_bytes() if isinstance(inner, list) and inner else b""
        print("T", data.hex() or "-")
        return
    if msg.is_multipart():
        for sub in msg.get_payload():
            walk(sub, depth + 1)
        return
    payload = msg.get_payload(decode=True) or b""
    print("T", payload.hex() or "-")


many = len(sys.argv) > 2
for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.compat32)
    if many:
        print("F", path)
    walk(msg, 0)
    if many:
        print("E")
