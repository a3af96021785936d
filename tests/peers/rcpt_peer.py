"""An SMTP server on loopback for the client tests: aiosmtpd whose RCPT replies are given per
address on the command line; every other recipient is accepted. The key DATA gives the reply
to the message text (else 250).

usage: rcpt_peer.py PORT LOG_FILE [ADDRESS=REPLY...] [DATA=REPLY]
Each transaction is appended to LOG_FILE: "MAIL " and the sender as aiosmtpd parsed it (the
null sender stays "<>"), one "RCPT ADDRESS REPLY" line per recipient, and "DATA" with the
accepted recipients when the text arrived. Prints "ready" once it listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, replies, path):
        self.replies = replies
        self.path = path

    def log(self, line):
        with open(self.path, "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(line + "\n")

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        self.log("MAIL " + address)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.replies.get(address.lower(), "250 2.1.5 OK")
        self.log("RCPT " + address + " " + reply)
        if reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_DATA(self, server, session, envelope):
        reply = self.replies.get("data", "250 2.0.0 queued")
        self.log("DATA " + " ".join(envelope.rcpt_tos) + " " + reply)
        return reply


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    replies = {}
    for arg in sys.argv[3:]:
        address, reply = arg.split("=", 1)
        replies[address.lower()] = reply
    serve(Controller(Handler(replies, path), hostname="127.0.0.1", port=port))


main()
