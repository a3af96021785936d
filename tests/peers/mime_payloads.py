"""Prints the part tree of each message file named on the command line as Python's email
package (compat32) parses it, with every leaf's decoded payload byte for byte: "F path", then
per part "P depth type/subtype" and per leaf "T hex" ("T -" when empty), then "E".
message/partial and message/external-body are shown as leaves whose payload is the message
text they carry (a fragment or a reference, not a message to walk)."""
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


for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.compat32)
    print("F", path)
    walk(msg, 0)
    print("E")
