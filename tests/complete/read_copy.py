"""Reads the message of one queue copy (after the envelope separator, up to the body's closing
separator) with Python's email package and prints subject|content type|payload|defects."""
import sys
from email import message_from_bytes, policy

data = open(sys.argv[1], "rb").read()
lines = data.split(b"\r\n")
start = next(i for i, l in enumerate(lines) if l[:1] == b"\x01" and l[1:2] == b"\x02")
sep = lines[start]
end = lines.index(sep, start + 1)
msg = message_from_bytes(b"\r\n".join(lines[start + 1:end]) + b"\r\n", policy=policy.compat32)
payload = msg.get_payload().replace("\r\n", "\n")
sys.stdout.write("%s|%s|%s|%d\n" % (msg["Subject"], msg.get_content_type(), payload, len(msg.defects)))
