"""An SMTP server on loopback that takes only 7-bit mail: aiosmtpd with 8BITMIME left out of
its EHLO reply. Each message's DATA bytes are kept exactly as they came (dot-stuffing undone,
nothing decoded), one file per message in DIRECTORY (1.eml, 2.eml, ...), beside N.mail with
the MAIL parameters the client gave.

usage: seven_bit_peer.py PORT DIRECTORY
Prints "ready" once it listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if r[4:].upper() != "8BITMIME"]

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".mail", "w", encoding="utf-8") as f:
            f.write(" ".join(envelope.mail_options) + "\n")
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content or b"")
        os.rename(base + ".tmp", base + ".eml")
        return "250 2.0.0 kept"


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    serve(Controller(Handler(directory), hostname="127.0.0.1", port=port))


main()
