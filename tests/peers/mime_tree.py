"""Prints the MIME tree of each message file named on the command line as Python's email
package (compat32) parses it: "F path", then per part "P depth type/subtype" and per leaf
"D md5" of its decoded payload byte for byte, then "E". A part of a multipart/digest whose own
header is empty (a message/rfc822 by default) is folded: its message takes its place."""
import email
import hashlib
import sys
from email import policy


def walk(msg, depth, in_digest):
    ctype = msg.get_content_type()
    if ctype == "message/rfc822" and in_digest and not msg.keys() and isinstance(msg.get_payload(), list):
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
    print("D", hashlib.md5(payload).hexdigest())


for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.compat32)
    print("F", path)
    walk(msg, 0, False)
    print("E")
