"""An SMTP server on loopback that keeps every message's DATA bytes as they arrived (after the
transparency dots are removed): aiosmtpd, which also refuses a DATA line over 1,001 bytes with
its line ends. With --7bit it does not offer 8BITMIME. RCPT replies may be given per address;
every other recipient is accepted.

usage: capture_peer.py PORT DIR [--7bit] [ADDRESS=REPLY...]
Message n (from 1) is written to DIR/n.eml, its envelope to DIR/n.env: "MAIL <sender> <options>",
then one "RCPT <address>" line per accepted recipient. Prints "ready" once it listens."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, directory, replies):
        self.directory = directory
        self.replies = replies
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.replies.get(address.lower(), "250 2.1.5 OK")
        if reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        lines = ["MAIL " + envelope.mail_from + " " + " ".join(envelope.mail_options)]
        lines += ["RCPT " + r for r in envelope.rcpt_tos]
        # The text first, then the envelope: a test that sees the envelope finds the text whole.
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        with open(base + ".env.tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".env.tmp", base + ".env")
        return "250 2.0.0 kept"


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    seven_bit = False
    replies = {}
    for arg in sys.argv[3:]:
        if arg == "--7bit":
            seven_bit = True
            continue
        address, reply = arg.split("=", 1)
        replies[address.lower()] = reply
    # aiosmtpd offers 8BITMIME only when it leaves the data undecoded; decoded or not, the raw
    # bytes stay in original_content.
    serve(Controller(Handler(directory, replies), hostname="127.0.0.1", port=port, decode_data=seven_bit))


main()
