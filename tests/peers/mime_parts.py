"""Prints the parts of each message file named on the command line as Python's email package
(compat32) parses it, in walk order: "P depth type/subtype" for every part and, for every leaf,
"T hex" of its decoded payload (empty payload as "-"). A message/rfc822 part counts as a part
whose one sub-part is the message inside it."""
import email
import sys
from email import policy


def walk(msg, depth):
    print("P", depth, msg.get_content_type())
    if msg.is_multipart():
        for sub in msg.get_payload():
            walk(sub, depth + 1)
        return
    payload = msg.get_payload(decode=True) or b""
    print("T", payload.hex() or "-")


for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.compat32)
    walk(msg, 0)
