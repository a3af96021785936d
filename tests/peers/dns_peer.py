#!/usr/bin/env python3
"""A DNS server on 127.0.0.1 (UDP) that answers every query with one response code.

Usage: dns_peer.py PORT RCODE READYFILE

Each answer copies the query's id and question, sets QR and RA, and carries RCODE with no
records. READYFILE is written once the socket is bound.
"""
import socket
import sys


def main():
    port, rcode, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    open(ready, "w").close()
    while True:
        query, peer = s.recvfrom(4096)
        if len(query) < 12:
            continue
        flags = 0x8080 | (query[2] & 0x01) << 8 | rcode
        answer = query[:2] + flags.to_bytes(2, "big") + query[4:6] + b"\0\0\0\0\0\0" + query[12:]
        s.sendto(answer, peer)


if __name__ == "__main__":
    main()
