"""Prints the MIME tree of each message file named on the command line as Python's email
package (compat32) parses it: "F path", then per part "P depth type/subtype" and per leaf
"D md5" of its decoded payload (CR LF as LF, trailing blanks of each line and one final LF
dropped), then "E". Message/rfc822 parts directly inside a multipart/digest are folded: their
message takes their place."""
import email
import hashlib
import sys
from email import policy


def norm(data):
    data = data.replace(b"\r\n", b"\n")
    lines = [l.rstrip(b" \t") for l in data.split(b"\n")]
    data = b"\n".join(lines)
    if data.endswith(b"\n"):
        data = data[:-1]
    return data


def walk(msg, depth, in_digest):
    ctype = msg.get_content_type()
    if ctype == "message/rfc822" and in_digest and isinstance(msg.get_payload(), list):
        for sub in msg.get_payload():
            walk(sub, depth, False)
        return
    print("P", depth, ctype)
    if msg.is_multipart():
        for sub in msg.get_payload():
            walk(sub, depth + 1, ctype == "multipart/digest")
        return
    payload = msg.get_payload(decode=True)
    if payload is None:
        payload = b""
    print("D", hashlib.md5(norm(payload)).hexdigest())


for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.compat32)
    print("F", path)
    walk(msg, 0, False)
    print("E")
