#!/usr/bin/python3
"""AppleSingle and AppleDouble files as RFC 1740 lays them out, written and read back
independently of the library's converter.

  applefile.py write OUT MAGIC ID=HEX ...   writes a file with these entries, in this order,
                                            version 0x00020000, data right after the directory
  applefile.py read FILE                    prints "magic version" and then "id hexdata" per
                                            entry, in directory order
"""
import struct
import sys


def write(out, magic, entries):
    head = struct.pack(">II16sH", magic, 0x00020000, b"", len(entries))
    at = len(head) + 12 * len(entries)
    directory, body = b"", b""
    for entry_id, data in entries:
        directory += struct.pack(">III", entry_id, at, len(data))
        body += data
        at += len(data)
    with open(out, "wb") as f:
        f.write(head + directory + body)


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    magic, version, _, count = struct.unpack(">II16sH", raw[:26])
    print("%08x %08x" % (magic, version))
    for i in range(count):
        entry_id, offset, length = struct.unpack(">III", raw[26 + 12 * i:38 + 12 * i])
        data = raw[offset:offset + length]
        if len(data) != length:
            sys.exit("entry %d runs past the end of the file" % entry_id)
        print("%d %s" % (entry_id, data.hex() or "-"))


if sys.argv[1] == "write":
    pairs = []
    for arg in sys.argv[4:]:
        k, _, v = arg.partition("=")
        pairs.append((int(k), bytes.fromhex(v)))
    write(sys.argv[2], int(sys.argv[3], 16), pairs)
else:
    read(sys.argv[2])
