#!/usr/bin/python3
"""Answers codec questions with Debian's Python standard library.

Each input line is "<op> <hex data>" ("-" for empty data); each output line is the hex of the
answer ("-" for empty). Ops:
  b64e  base64.b64encode          b64d  binascii.a2b_base64 (any line breaks allowed)
  b32e  base64.b32encode with the digits 2-7 written 0-5 and the pad "=" written "6"
  b32d  the inverse mapping, then base64.b32decode
  b16e  base64.b16encode          qpd   quopri.decodestring
  qph   binascii.a2b_qp(header=True)
  a85e  base64.a85encode          a85d  base64.a85decode
  crch  binascii.crc_hqx(data, 0) as two bytes, high first
"""
import base64
import binascii
import quopri
import sys

TO_OURS = bytes.maketrans(b"234567=", b"0123456")
FROM_OURS = bytes.maketrans(b"0123456", b"234567=")

OPS = {
    "b64e": base64.b64encode,
    "b64d": binascii.a2b_base64,
    "b32e": lambda d: base64.b32encode(d).translate(TO_OURS),
    "b32d": lambda d: base64.b32decode(d.translate(FROM_OURS)),
    "b16e": base64.b16encode,
    "qpd": quopri.decodestring,
    "qph": lambda d: binascii.a2b_qp(d, header=True),
    "a85e": base64.a85encode,
    "a85d": base64.a85decode,
    "crch": lambda d: binascii.crc_hqx(d, 0).to_bytes(2, "big"),
}

out = sys.stdout
for line in sys.stdin:
    op, _, data = line.strip().partition(" ")
    raw = b"" if data == "-" else bytes.fromhex(data)
    res = OPS[op](raw)
    out.write((res.hex() or "-") + "\n")
