#!/usr/bin/env python3
"""A client that asks an SMTP server for its queued mail with TURN, then serves it.

Usage: turn_client.py PORT USER PASSWORD

Connects to 127.0.0.1:PORT, sends EHLO, AUTH PLAIN with USER and PASSWORD (skipped when USER
is "-") and TURN, printing each reply as "<command> <reply lines joined by |>". When TURN is
accepted (250) the same socket is handed to aiosmtpd (loop.connect_accepted_socket), which
greets the other side and receives what it delivers; when the other side closes, one JSON line
per received message is printed: {"from": ..., "to": [...], "data": ...}, then "END".
"""
import asyncio
import base64
import json
import socket
import sys

from aiosmtpd.smtp import SMTP

PORT, USER, PASSWORD = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def reply(sock):
    lines = []
    buf = b''
    while True:
        while b'\n' not in buf:
            chunk = sock.recv(1)
            if not chunk:
                return '|'.join(lines + [buf.decode('latin-1')])
            buf += chunk
        line, buf = buf.split(b'\n', 1)
        text = line.rstrip(b'\r').decode('latin-1')
        lines.append(text)
        if len(text) < 4 or text[3] != '-':
            return '|'.join(lines)


def command(sock, name, text):
    sock.sendall(text.encode('latin-1') + b'\r\n')
    r = reply(sock)
    print(name, r, flush=True)
    return r


class Recorder:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append({'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                              'data': envelope.content.decode('latin-1')})
        return '250 2.0.0 recorded'


class Serving(SMTP):
    def __init__(self, handler, done):
        super().__init__(handler, hostname='peer.test')
        self.done = done

    def connection_lost(self, error):
        super().connection_lost(error)
        if not self.done.done():
            self.done.set_result(True)


async def serve(sock):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    handler = Recorder()
    await loop.connect_accepted_socket(lambda: Serving(handler, done), sock)
    await asyncio.wait_for(done, 20)
    return handler.messages


def main():
    sock = socket.create_connection(('127.0.0.1', PORT), timeout=10)
    print('greeting', reply(sock), flush=True)
    command(sock, 'ehlo', 'EHLO turn.client.test')
    if USER != '-':
        token = base64.b64encode(b'\0' + USER.encode() + b'\0' + PASSWORD.encode()).decode()
        command(sock, 'auth', 'AUTH PLAIN ' + token)
    if not command(sock, 'turn', 'TURN').startswith('250'):
        command(sock, 'quit', 'QUIT')
        print('END', flush=True)
        return
    sock.setblocking(False)
    for m in asyncio.run(serve(sock)):
        print(json.dumps(m, sort_keys=True), flush=True)
    print('END', flush=True)


main()
