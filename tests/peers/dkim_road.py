"""DKIM signing and verifying for the road tests, with dkimpy and a key of the test's own: no
DNS is asked, the key record is answered from the test's directory.

usage:
  dkim_road.py sign DIR CANON FILE...  signs each FILE (CRLF lines; the selector "road" of
      shop.example) with c=CANON/CANON (relaxed or simple), or c=CANON when it names both
      (relaxed/simple), over the fields a mail program signs that are present; a message with an Authentication-Results field of
      lists.example is ARC-sealed by lists.example first. Writes FILE.signed. The key is made
      in DIR on first use (DIR/dkim.key, DIR/dkim.txt: the TXT record).
  dkim_road.py verify DIR FILE...      one line per FILE: "FILE c=CANON dkim=pass|fail",
      then " arc=pass|fail" when the message carries an ARC set.
  dkim_road.py send PORT FILE...       sends each FILE in one SMTP session to 127.0.0.1:PORT,
      from amy@local.example to bob@relay.example, with BODY=8BITMIME when it has 8-bit
      bytes; prints "sent FILE" for each accepted one.
"""
import os
import re
import smtplib
import sys

import dkim
from Cryptodome.PublicKey import RSA

SELECTOR = b"road"
DOMAIN = b"shop.example"
ARC_DOMAIN = b"lists.example"
SIGNED = [b"from", b"to", b"cc", b"subject", b"date", b"message-id", b"mime-version", b"content-type",
          b"content-transfer-encoding", b"reply-to", b"references", b"in-reply-to", b"sender",
          b"list-id", b"list-unsubscribe", b"list-post", b"list-help", b"list-archive"]


def key(directory):
    path = os.path.join(directory, "dkim.key")
    if not os.path.exists(path):
        k = RSA.generate(1024)
        with open(path, "wb") as f:
            f.write(k.export_key("PEM"))
        public = k.publickey().export_key("DER")
        import base64
        with open(os.path.join(directory, "dkim.txt"), "wb") as f:
            f.write(b"v=DKIM1; k=rsa; p=" + base64.b64encode(public))
    with open(path, "rb") as f:
        return f.read()


def dns_of(directory):
    with open(os.path.join(directory, "dkim.txt"), "rb") as f:
        record = f.read()
    names = {SELECTOR + b"._domainkey." + DOMAIN + b".", SELECTOR + b"._domainkey." + ARC_DOMAIN + b"."}

    def answer(name, timeout=5):
        name = name if isinstance(name, bytes) else name.encode()
        if not name.endswith(b"."):
            name += b"."
        return record if name in names else None
    return answer


def field_names(message):
    head = message.split(b"\r\n\r\n", 1)[0]
    return {m.group(1).lower() for m in re.finditer(rb"^([^:\s]+):", head, re.M)}


def sign(directory, canon, files):
    private = key(directory)
    header, _, body = canon.partition("/")
    c = (header.encode(), (body or header).encode())
    for name in files:
        with open(name, "rb") as f:
            message = f.read()
        present = field_names(message)
        if b"authentication-results" in present:
            arc = dkim.arc_sign(message, SELECTOR, ARC_DOMAIN, private, ARC_DOMAIN,
                                include_headers=[h for h in SIGNED if h in present])
            message = b"".join(arc) + message
        signature = dkim.sign(message, SELECTOR, DOMAIN, private, canonicalize=c,
                              include_headers=[h for h in SIGNED if h in present])
        with open(name + ".signed", "wb") as f:
            f.write(signature + message)


def verify(directory, files):
    answer = dns_of(directory)
    for name in files:
        with open(name, "rb") as f:
            message = f.read()
        m = re.search(rb"^DKIM-Signature:.*?\bc=([a-z]+)", message, re.M | re.I | re.S)
        canon = m.group(1).decode() if m else "none"
        line = "%s c=%s dkim=%s" % (name, canon, "pass" if dkim.verify(message, dnsfunc=answer) else "fail")
        if re.search(rb"^ARC-Seal:", message, re.M | re.I):
            cv, _, _ = dkim.arc_verify(message, dnsfunc=answer)
            line += " arc=%s" % ("pass" if cv == dkim.CV_Pass else "fail")
        print(line, flush=True)


def send(port, files):
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example") as s:
        for name in files:
            with open(name, "rb") as f:
                message = f.read()
            options = ["BODY=8BITMIME"] if any(b > 127 for b in message) else []
            s.sendmail("amy@local.example", ["bob@relay.example"], message, mail_options=options)
            print("sent " + name, flush=True)


def main():
    command = sys.argv[1]
    if command == "sign":
        sign(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif command == "verify":
        verify(sys.argv[2], sys.argv[3:])
    elif command == "send":
        send(int(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit("unknown command " + command)


main()
