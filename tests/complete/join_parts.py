"""Joins the message/partial parts of the given queue copies (RFC 2046 section 5.2.2) and
prints what the joined message holds; checks number, total and id on the way."""
import sys
from email import message_from_bytes, policy
from email.parser import BytesHeaderParser


def message_of(path):
    lines = open(path, "rb").read().split(b"\r\n")
    start = next(i for i, l in enumerate(lines) if l[:1] == b"\x01" and l[1:2] == b"\x02")
    end = lines.index(lines[start], start + 1)
    raw = b"\r\n".join(lines[start + 1:end]) + b"\r\n"
    head, _, body = raw.partition(b"\r\n\r\n")
    msg = BytesHeaderParser(policy=policy.compat32).parsebytes(head + b"\r\n\r\n")
    return msg, body.decode("latin-1")


pairs = [message_of(p) for p in sys.argv[1:]]
parts = [m for m, _ in pairs]
ids = set()
for n, part in enumerate(parts, 1):
    if part.get_content_type() != "message/partial" or part["MIME-Version"] != "1.0":
        raise SystemExit("part %d: %s" % (n, part.get_content_type()))
    if int(part.get_param("number")) != n:
        raise SystemExit("part %d numbered %s" % (n, part.get_param("number")))
    total = part.get_param("total")
    if (total is not None) != (n == len(parts)) or (total is not None and int(total) != n):
        raise SystemExit("part %d total %s" % (n, total))
    ids.add(part.get_param("id"))
if len(ids) != 1 or len(set(p["Message-ID"] for p in parts)) != len(parts):
    raise SystemExit("ids")
# The enclosed header of part 1 and the outer fields other than Content-*, Message-ID,
# Encrypted and MIME-Version of part 1 make the header of the whole message.
first = parts[0]
text = "".join(body for _, body in pairs)
outer = [(k, v) for k, v in first.items()
         if not k.lower().startswith("content-") and k.lower() not in ("message-id", "encrypted", "mime-version", "subject")]
whole = message_from_bytes(("".join("%s: %s\n" % kv for kv in outer) + text).replace("\r\n", "\n").encode(),
                           policy=policy.compat32)
sys.stdout.write("parts %d ok\nsubject %s\nmessage-id %s\n%s\n%s" % (
    len(parts), whole["Subject"], whole["Message-ID"], whole.get_content_type(),
    whole.get_payload().replace("\r\n", "\n")))
