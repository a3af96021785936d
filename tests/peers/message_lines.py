"""Reads a message file with Python's email package (compat32) and prints what a reader sees:
"D <defect class names>" when the parser found defects in any part, then per leaf part
"P <content type> <transfer encoding>" and its decoded payload as lines, "L <hex>" each (the
line end, LF or CR LF, is not part of a line), then "E"."""
import email
import sys
from email import policy


def defects(msg):
    found = [type(d).__name__ for d in msg.defects]
    if msg.is_multipart():
        for sub in msg.get_payload():
            found += defects(sub)
    return found


msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.compat32)
found = defects(msg)
if found:
    print("D", " ".join(found))
for part in msg.walk():
    if part.is_multipart():
        continue
    print("P", part.get_content_type(), part.get("Content-Transfer-Encoding", "").strip().lower())
    payload = part.get_payload(decode=True) or b""
    lines = payload.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for line in lines:
        print("L", (line[:-1] if line.endswith(b"\r") else line).hex())
print("E")
