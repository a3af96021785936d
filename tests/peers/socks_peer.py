#!/usr/bin/env python3
"""A scripted SOCKS 5 server for the client tests, on 127.0.0.1.

Usage: socks_peer.py PORT MODE RECORD

Writes RECORD.ready once listening. For every connection that sends a greeting it appends one
line to RECORD: the hex of the greeting, a blank, the hex of the request (empty when none
came). MODE chooses the answers:
  ok        method 0, then a success reply (address type 1), then closes
  v4method  method reply with version 4
  password  chooses method 2 (user name and password) without checking anything
  short     method 0, then a CONNECT reply of 9 bytes
Every mode but "ok" closes the connection right after its last answer.
  v4reply   method 0, then a reply with version 4
  code1     method 0, then reply code 1 (general failure)
  type3     method 0, then a reply with address type 3
"""
import socket
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_request(conn):
    head = read_exact(conn, 4)
    if head is None:
        return b""
    atyp = head[3]
    if atyp == 1:
        rest = read_exact(conn, 6)
    elif atyp == 4:
        rest = read_exact(conn, 18)
    elif atyp == 3:
        length = read_exact(conn, 1)
        rest = length + (read_exact(conn, length[0] + 2) or b"") if length else b""
    else:
        rest = b""
    return head + (rest or b"")


REPLIES = {
    "ok": b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x19",
    "short": b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00",
    "v4reply": b"\x04\x00\x00\x01\x7f\x00\x00\x01\x00\x19",
    "code1": b"\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00",
    "type3": b"\x05\x00\x00\x03\x01a\x00\x19\x00\x00",
}


def main():
    port, mode, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    open(record + ".ready", "w").close()
    while True:
        conn, _ = srv.accept()
        with conn:
            head = read_exact(conn, 2)
            if head is None:
                continue
            greeting = head + (read_exact(conn, head[1]) or b"")
            request = b""
            if mode == "v4method":
                conn.sendall(b"\x04\x00")
            elif mode == "password":
                conn.sendall(b"\x05\x02")
            else:
                conn.sendall(b"\x05\x00")
                request = read_request(conn)
                conn.sendall(REPLIES[mode])
            with open(record, "a") as f:
                f.write(greeting.hex() + " " + request.hex() + "\n")
            if mode != "ok":
                continue  # closes at once: a short reply ends there
            try:
                conn.recv(1)
            except OSError:
                pass


if __name__ == "__main__":
    main()
