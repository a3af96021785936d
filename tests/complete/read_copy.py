"""Reads the message of one queue copy (after the envelope separator, up to the body's closing
separator) with Python's email package and prints subject|content type|payload|defects; the
payload of a multipart message is each leaf part's [type] and payload in turn."""
import sys
from email import message_from_bytes, policy

data = open(sys.argv[1], "rb").read()
lines = data.split(b"\r\n")
start = next(i for i, l in enumerate(lines) if l[:1] == b"\x01" and l[1:2] == b"\x02")
sep = lines[start]
end = lines.index(sep, start + 1)
msg = message_from_bytes(b"\r\n".join(lines[start + 1:end]) + b"\r\n", policy=policy.compat32)
if msg.is_multipart():
    # Each leaf part as [its type] and its payload, in order.
    payload = "".join("[%s]%s" % (p.get_content_type(), p.get_payload())
                      for p in msg.walk() if not p.is_multipart()).replace("\r\n", "\n")
else:
    payload = msg.get_payload().replace("\r\n", "\n")
sys.stdout.write("%s|%s|%s|%d\n" % (msg["Subject"], msg.get_content_type(), payload, len(msg.defects)))
