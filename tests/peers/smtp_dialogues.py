"""Client dialogues against the library's SMTP server on loopback, for the server tests.

  smtp_dialogues.py many PORT N            one message to N recipients with smtplib; prints
                                           the accepted count and the last refusal
  smtp_dialogues.py dsn PORT               a message with RET, ENVID, NOTIFY and ORCPT; "sent"
  smtp_dialogues.py starttls-rset PORT     raw socket: EHLO, then STARTTLS and RSET in one
                                           packet; TLS; EHLO; prints the first reply line read
                                           under TLS and the last line of that reply
Exit status 0 when the dialogue ran, 1 with the reason on stderr otherwise."""
import smtplib
import socket
import ssl
import sys

MESSAGE = "Subject: from smtplib\r\n\r\nbody line\r\n"


def many(port, n):
    s = smtplib.SMTP("127.0.0.1", port, timeout=10)
    s.ehlo("client.example")
    refused = s.sendmail("joe@local.example", ["r%d@x.test" % k for k in range(n)], MESSAGE)
    s.quit()
    last = sorted(refused.items())[-1][1] if refused else (0, b"")
    print(n - len(refused), last[0], last[1].decode())


def dsn(port):
    s = smtplib.SMTP("127.0.0.1", port, timeout=10)
    s.ehlo("client.example")
    s.sendmail("joe@local.example", ["a@x.test"], MESSAGE,
               mail_options=["RET=HDRS", "ENVID=env+2B1"],
               rcpt_options=["NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;a+40x.test"])
    s.quit()
    print("sent")


def read_reply(f):
    lines = []
    while True:
        line = f.readline().decode().rstrip("\r\n")
        if not line:
            raise SystemExit("connection closed")
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            return lines


def starttls_rset(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    f = sock.makefile("rb")
    read_reply(f)
    sock.sendall(b"EHLO client.example\r\n")
    read_reply(f)
    sock.sendall(b"STARTTLS\r\nRSET\r\n")
    go = read_reply(f)
    if not go[0].startswith("220"):
        raise SystemExit("no 220: %r" % go)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    tls = ctx.wrap_socket(sock)
    tf = tls.makefile("rb")
    tls.sendall(b"EHLO client.example\r\n")
    reply = read_reply(tf)
    tls.sendall(b"QUIT\r\n")
    read_reply(tf)
    print(reply[0])
    print(reply[-1])


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "many":
        many(port, int(sys.argv[3]))
    elif what == "dsn":
        dsn(port)
    elif what == "starttls-rset":
        starttls_rset(port)
    else:
        raise SystemExit("unknown dialogue " + what)


main()
