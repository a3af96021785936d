"""An LMTP server on loopback for the client tests: aiosmtpd's LMTP class whose end-of-data
reply holds one line per recipient, taken in turn from the replies given on the command line.

usage: lmtp_peer.py PORT MESSAGES_FILE REPLY [REPLY...]
Each accepted message is appended to MESSAGES_FILE (its recipients, then its text). Prints
"ready" once it listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller
from aiosmtpd.lmtp import LMTP


class Handler:
    def __init__(self, replies, path):
        self.replies = replies
        self.path = path

    async def handle_DATA(self, server, session, envelope):
        with open(self.path, "ab") as f:
            f.write(("RCPT " + " ".join(envelope.rcpt_tos) + "\n").encode())
            f.write(envelope.original_content or b"")
        lines = [self.replies[i % len(self.replies)] for i in range(len(envelope.rcpt_tos))]
        return "\r\n".join(lines)


class LmtpController(Controller):
    def factory(self):
        return LMTP(self.handler)


def main():
    port, path, replies = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    serve(LmtpController(Handler(replies, path), hostname="127.0.0.1", port=port))


main()
