"""An ESMTP server on loopback for the road tests (aiosmtpd) that keeps each message's DATA as
it came: the bytes after the transparency dots are removed, CR LF line ends kept.

usage: capture_peer.py PORT DIRECTORY
Each accepted message is written to DIRECTORY/message-N.eml (N from 1, in the order of
arrival). Prints "ready" once it listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller  # noqa: E402


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = os.path.join(self.directory, "message-%d.eml" % self.count)
        with open(name + ".part", "wb") as f:
            f.write(envelope.original_content or b"")
        os.rename(name + ".part", name)
        return "250 2.0.0 kept"


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    serve(Controller(Handler(directory), hostname="127.0.0.1", port=port))


main()
