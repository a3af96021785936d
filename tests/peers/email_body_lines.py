"""Prints the body lines of each single-part test message of Python's email package, as the
email parser reads them: "F path", then "L hex" per body line, then "E"."""
import email
import glob
import sys
from email import policy

for path in sorted(glob.glob(sys.argv[1] + "/msg_*.txt")):
    data = open(path, "rb").read()
    if data.startswith(b"From ") or any(len(l) > 1000 for l in data.split(b"\n")):
        continue
    msg = email.message_from_bytes(data, policy=policy.compat32)
    if msg.is_multipart() or not msg.items():
        continue
    body = msg.get_payload(decode=False)
    if not isinstance(body, str):
        continue
    raw = body.encode("utf-8", "surrogateescape").replace(b"\r", b"").replace(b"\0", b"")
    lines = raw.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    print("F", path)
    for l in lines:
        print("L", l.hex())
    print("E")
