"""Reads the message of one notification queue file with Python's email package (policy
default) and prints a JSON summary: envelope lines, header fields, the part types and, for
report parts, their field groups; defects of every part are counted."""
import json
import sys
from email import message_from_bytes, policy

data = open(sys.argv[1], "rb").read()
lines = data.split(b"\r\n")
start = next(i for i, l in enumerate(lines) if l[:1] == b"\x01" and l[1:2] == b"\x02")
end = lines.index(lines[start], start + 1)
envelope = [l.decode("latin-1") for l in lines[:start]]
msg = message_from_bytes(b"\r\n".join(lines[start + 1:end]) + b"\r\n", policy=policy.default)
out = {"envelope": envelope, "headers": [[k, str(v)] for k, v in msg.items()],
       "type": msg.get_content_type(), "params": dict(msg.get_params() or []), "defects": 0, "parts": []}
for part in msg.walk():
    out["defects"] += len(part.defects)
if msg.is_multipart():
    for part in msg.get_payload():
        p = {"type": part.get_content_type(), "charset": part.get_content_charset()}
        if part.get_content_type() in ("message/delivery-status", "message/disposition-notification"):
            p["groups"] = [dict((k, str(v)) for k, v in g.items()) for g in part.get_payload()]
        elif part.get_content_type() == "message/rfc822":
            inner = part.get_payload()[0]
            p["subject"] = str(inner["Subject"])
            p["inner_type"] = inner.get_content_type()
            p["return_path"] = str(inner.get("Return-path", ""))
            p["cte"] = part.get("Content-Transfer-Encoding", "")
        else:
            p["text"] = part.get_payload(decode=True).decode("latin-1")
            if part.get_content_type() == "text/rfc822-headers":
                p["content_type_kept"] = "content-type:" in p["text"].lower()
        out["parts"].append(p)
else:
    out["text"] = msg.get_payload(decode=True).decode("latin-1")
print(json.dumps(out))
