"""An ESMTP server with STARTTLS on loopback for the client tests (aiosmtpd).

usage: tls_peer.py PORT CERTIFICATE KEY MESSAGES_FILE [USER PASSWORD]
Offers STARTTLS with the certificate; each accepted message is appended to MESSAGES_FILE with
its recipients and whether the session ran TLS. With USER and PASSWORD it also offers AUTH
(PLAIN and LOGIN, after STARTTLS only) and accepts that one login; each attempt is appended as
"AUTH mechanism login ok|bad". Prints "ready" once it listens."""
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aio_serve import serve  # noqa: E402
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, path):
        self.path = path

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        with open(self.path, "ab") as f:
            f.write(("EHLO tls=%s\n" % (session.ssl is not None)).encode())
        return responses

    async def handle_DATA(self, server, session, envelope):
        with open(self.path, "ab") as f:
            f.write(("RCPT %s tls=%s\n" % (" ".join(envelope.rcpt_tos), session.ssl is not None)).encode())
            f.write(envelope.original_content or b"")
        return "250 2.0.0 accepted"


class Authenticator:
    def __init__(self, path, user, password):
        self.path, self.user, self.password = path, user.encode(), password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == self.user and \
            auth_data.password == self.password
        login = auth_data.login.decode(errors="replace") if isinstance(auth_data, LoginPassword) else "?"
        with open(self.path, "ab") as f:
            f.write(("AUTH %s %s %s\n" % (mechanism, login, "ok" if ok else "bad")).encode())
        return AuthResult(success=ok, handled=False)


def main():
    port, cert, key, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    extra = {}
    if len(sys.argv) > 6:
        extra = {"authenticator": Authenticator(path, sys.argv[5], sys.argv[6]), "auth_require_tls": True}
    serve(Controller(Handler(path), hostname="127.0.0.1", port=port, tls_context=context, **extra))


main()
