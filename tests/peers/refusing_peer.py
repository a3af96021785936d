"""An ESMTP server on loopback for the client tests (aiosmtpd) that refuses some recipients.

usage: refusing_peer.py PORT MESSAGES_FILE
RCPT is answered "550 5.1.1 no such user" for every address whose local part starts with
"no", and accepted otherwise; each accepted message is appended to MESSAGES_FILE with its
recipients. Prints "ready" once it listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller  # noqa: E402


class Handler:
    def __init__(self, path):
        self.path = path

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("no"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 ok"

    async def handle_DATA(self, server, session, envelope):
        with open(self.path, "ab") as f:
            f.write(("RCPT " + " ".join(envelope.rcpt_tos) + "\n").encode())
            f.write(envelope.original_content or b"")
        return "250 2.0.0 accepted"


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    serve(Controller(Handler(path), hostname="127.0.0.1", port=port))


main()
