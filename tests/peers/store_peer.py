"""An SMTP server on loopback that keeps what arrives as it arrived: aiosmtpd (which offers
8BITMIME) writes each message's text, the bytes after the dot-unstuffing, unchanged, to
DIR/NNNN.eml in the order of arrival (0001.eml, ...), and its MAIL parameters to
DIR/NNNN.mail. Prints "ready" once it listens.

usage: store_peer.py PORT DIR"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "%04d" % self.count)
        with open(base + ".mail", "w", encoding="utf-8") as f:
            f.write(" ".join(envelope.mail_options) + "\n")
        # Written under another name and renamed, so that a reader never sees half a message.
        with open(base + ".part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".part", base + ".eml")
        return "250 2.0.0 stored"


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    serve(Controller(Handler(directory), hostname="127.0.0.1", port=port, decode_data=False))


main()
