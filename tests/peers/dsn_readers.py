#!/usr/bin/python3
"""Reads the message of one notification queue file as two outside readers do: Python's email
package (policy default) and flufl.bounce, the bounce reader of mailing-list software.

Argument: the queue file. Output, one item a line:
  defects <n>          defects of every part and every header field (policy default)
  group <n> <field>: <value>   the fields of each per-recipient group of the
                               message/delivery-status part, as the email package gives them
  permanent <address>  what flufl.bounce reads as failed for good
  temporary <address>  what flufl.bounce reads as delayed
The exit status is 2 when flufl.bounce is not installed (the caller skips)."""
import sys
from email import message_from_bytes, policy

try:
    from flufl.bounce import all_failures
except ImportError:
    sys.exit(2)

data = open(sys.argv[1], "rb").read()
lines = data.split(b"\r\n")
start = next(i for i, l in enumerate(lines) if l[:2] == b"\x01\x02")
end = lines.index(lines[start], start + 1)
text = b"\r\n".join(lines[start + 1:end]) + b"\r\n"

msg = message_from_bytes(text, policy=policy.default)
defects = 0
for part in msg.walk():
    defects += len(part.defects)
    for name, value in part.items():
        defects += len(getattr(value, "defects", ()))
print("defects", defects)
n = 0
for part in msg.walk():
    if part.get_content_type() == "message/delivery-status":
        for block in part.get_payload()[1:]:
            n += 1
            for name, value in block.items():
                print("group", n, "%s: %s" % (name.lower(), value))

temporary, permanent = all_failures(message_from_bytes(text))
for a in sorted(permanent):
    print("permanent", a.decode("ascii"))
for a in sorted(temporary):
    print("temporary", a.decode("ascii"))
