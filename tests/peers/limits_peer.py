"""An ESMTP server on loopback for the client tests that keeps a recipient limit and an error
limit with the reply sequences of Postfix's smtpd (a full Postfix smtpd needs its master daemon,
its address resolver and its queue manager, so it cannot run as a private test peer).

usage: limits_peer.py PORT LOG_FILE RCPT_LIMIT OVERSHOOT_LIMIT HARD_ERROR_LIMIT

As smtpd does (smtpd_recipient_limit, smtpd_recipient_overshoot_limit, smtpd_hard_error_limit;
the stock values are 1000, 1000 and 20; smtpd_error_sleep_time is taken as 0):
- a recipient whose local part ends in "-unknown" is refused with "550 5.1.1 <address>:
  Recipient address rejected: User unknown in local recipient table";
- once RCPT_LIMIT recipients of the transaction are accepted, every further RCPT is answered
  "452 4.5.3 Error: too many recipients"; the first OVERSHOOT_LIMIT of them are not errors;
- every refused command counts as an error of the session, and before reading a command of a
  session with HARD_ERROR_LIMIT errors the server answers "421 4.7.0 far.test Error: too many
  errors" and closes the connection (pipelined commands after it are never read).
Log lines (appended to LOG_FILE): "SESSION" per connection, "MAIL <sender>", "RCPT <the
command's arguments> <reply code>", and per accepted message "DELIVERED <sender> <recipient
arguments>" for each of its recipients. Prints "ready" once it listens."""
import asyncio
import sys

HOST = "far.test"


class Session:
    def __init__(self, reader, writer, args):
        self.reader, self.writer = reader, writer
        self.log_path, self.rcpt_limit, self.overshoot_limit, self.hard_limit = args
        self.errors = 0
        self.reset()

    def reset(self):
        self.sender = None
        self.recipients = []
        self.overshoot = 0

    def log(self, line):
        with open(self.log_path, "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(line + "\n")

    async def reply(self, text):
        self.writer.write(text.encode() + b"\r\n")
        await self.writer.drain()

    async def refuse(self, text):
        self.errors += 1
        await self.reply(text)

    async def rcpt(self, arguments):
        if self.sender is None:
            return await self.refuse("503 5.5.1 Error: need MAIL command")
        if self.rcpt_limit and len(self.recipients) >= self.rcpt_limit:
            self.log("RCPT " + arguments + " 452")
            await self.refuse("452 4.5.3 Error: too many recipients")
            if self.overshoot < self.overshoot_limit:
                self.errors -= 1
            self.overshoot += 1
            return
        address = arguments.split(" ", 1)[0][3:]
        if address.split("@", 1)[0].lower().endswith("-unknown"):
            self.log("RCPT " + arguments + " 550")
            return await self.refuse(
                "550 5.1.1 " + address + ": Recipient address rejected: User unknown in local recipient table")
        self.log("RCPT " + arguments + " 250")
        self.recipients.append(arguments[3:])
        await self.reply("250 2.1.5 Ok")

    async def data(self):
        if not self.recipients:
            return await self.refuse("554 5.5.1 Error: no valid recipients")
        await self.reply("354 End data with <CR><LF>.<CR><LF>")
        while True:
            line = await self.reader.readline()
            if not line or line.rstrip(b"\r\n") == b".":
                break
        for r in self.recipients:
            self.log("DELIVERED " + self.sender + " " + r)
        self.reset()
        await self.reply("250 2.0.0 Ok: queued as 4AbCdEf")

    async def run(self):
        self.log("SESSION")
        await self.reply("220 " + HOST + " ESMTP")
        while True:
            if self.errors >= self.hard_limit:
                await self.reply("421 4.7.0 " + HOST + " Error: too many errors")
                return
            raw = await self.reader.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "surrogateescape").rstrip("\r\n")
            verb, _, rest = line.partition(" ")
            verb = verb.upper()
            if verb == "EHLO":
                await self.reply("250-" + HOST + "\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
                                 "250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 DSN")
            elif verb == "HELO":
                await self.reply("250 " + HOST)
            elif verb == "MAIL":
                self.reset()
                self.sender = rest[5:]
                self.log("MAIL " + self.sender)
                await self.reply("250 2.1.0 Ok")
            elif verb == "RCPT":
                await self.rcpt(rest)
            elif verb == "DATA":
                await self.data()
            elif verb == "RSET":
                self.reset()
                await self.reply("250 2.0.0 Ok")
            elif verb == "NOOP":
                await self.reply("250 2.0.0 Ok")
            elif verb == "QUIT":
                await self.reply("221 2.0.0 Bye")
                return
            else:
                await self.refuse("502 5.5.2 Error: command not recognized")


async def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    args = (path, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))

    async def serve(reader, writer):
        try:
            await Session(reader, writer, args).run()
        except ConnectionError:
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
