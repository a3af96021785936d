#!/usr/bin/python3
"""Prints what a reader takes from each message file named on the command line, as Python's
email package (policy default) parses it: a line "F" per file, then
  "H <field> <display name> <address>" for each address of From, Sender, Reply-To, To and Cc,
  "S <subject>",
and per part in walk order
  "P <depth> <type/subtype>",
  "A <name> <value>" for each Content-Type parameter but the boundary (sorted by name),
  "N <disposition> <file name>" where there is a Content-Disposition,
  "D <hex of the decoded payload>" for each leaf, byte for byte ("-" when empty).
Header text that arrived as raw 8-bit bytes is read as UTF-8 (RFC 6532), the meaning such
bytes have; a name or value the package decodes from RFC 2047 or RFC 2231 comes as it decodes.
"""
import email
import email.policy
import sys


def text(value):
    if value is None:
        return "-"
    s = str(value)
    try:
        return s.encode("utf-8", "surrogateescape").decode("utf-8")
    except UnicodeDecodeError:
        return s.encode("utf-8", "surrogateescape").hex()


def walk(msg, depth, out):
    out.append("P %d %s" % (depth, msg.get_content_type()))
    ct = msg["content-type"]
    if ct is not None:
        for name, value in sorted(ct.params.items()):
            if name != "boundary":
                out.append("A %s %s" % (name, text(value)))
    cd = msg["content-disposition"]
    if cd is not None:
        out.append("N %s %s" % (cd.content_disposition, text(cd.params.get("filename"))))
    if msg.is_multipart():
        for sub in msg.get_payload():
            walk(sub, depth + 1, out)
        return
    payload = msg.get_payload(decode=True) or b""
    out.append("D " + (payload.hex() or "-"))


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        # From bytes, not from a binary file: the file reader's text layer would turn CR LF
        # into LF inside the payloads.
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    out = ["F"]
    for field in ("From", "Sender", "Reply-To", "To", "Cc"):
        value = msg[field]
        for a in getattr(value, "addresses", ()) if value is not None else ():
            out.append("H %s %s %s" % (field, text(a.display_name), text(a.addr_spec)))
    out.append("S " + text(msg["Subject"]))
    walk(msg, 0, out)
    sys.stdout.write("\n".join(out) + "\n")
