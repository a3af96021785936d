"""Reads a queue message file and prints what a reader takes from it, as JSON.

The file: message-level tag lines up to the return-address line (tag m, e, a or o); per
recipient its tag lines, then its address (an untagged line; a line that begins with a double
quote or is shorter than two bytes is never a tag line); a separator line (0x01, a byte below
0x03, the boundary marker) ends the recipients; the header up to the empty line; the body up to
the line equal to the separator; then reason records (a time line, reason lines up to the
reason boundary: the separator with its second byte made 0x01). Every line ends in CR LF.
Refuses a file without its separators."""
import json
import sys

RETURN_TAGS = {"m": 0, "e": 1, "a": 2, "o": 3}
RESET_EACH = ("h", "(", ")")


def is_tag(line):
    return len(line) >= 2 and line[1:2] == b";" and line[:1] != b'"'


def is_separator(line):
    return len(line) >= 2 and line[0] == 1 and line[1] < 3 and not is_tag(line)


def read(path):
    data = open(path, "rb").read()
    if not data.endswith(b"\r\n"):
        raise SystemExit("truncated file")
    lines = data[:-2].split(b"\r\n")
    pos = 0
    message = {}
    while True:
        line = lines[pos]
        pos += 1
        if not is_tag(line):
            raise SystemExit("untagged line before the return address")
        tag, value = line[:1].decode().lower(), line[2:].decode("latin-1")
        if tag in RETURN_TAGS:
            message["return"] = value
            message["submit_type"] = RETURN_TAGS[tag]
            break
        message[tag] = value
    recipients, current = [], {}
    separator = None
    while separator is None:
        line = lines[pos]
        pos += 1
        if is_separator(line):
            separator = line
        elif is_tag(line):
            current[line[:1].decode().lower()] = line[2:].decode("latin-1")
        else:
            rec = dict(current)
            rec["address"] = line.decode("latin-1")
            recipients.append(rec)
            for t in RESET_EACH:
                current.pop(t, None)
    header = []
    while lines[pos] != b"":
        header.append(lines[pos].decode("latin-1"))
        pos += 1
    pos += 1
    body = []
    while lines[pos] != separator:
        body.append(lines[pos].decode("latin-1"))
        pos += 1
    pos += 1
    reasons = []
    reason_boundary = separator[:1] + b"\x01" + separator[2:]
    while pos < len(lines):
        when = lines[pos].decode("latin-1")
        pos += 1
        why = []
        while lines[pos] != reason_boundary:
            if lines[pos]:
                why.append(lines[pos].decode("latin-1"))
            pos += 1
        pos += 1
        reasons.append([when, "\n".join(why)])
    return {"message": message, "recipients": recipients, "marker": separator[2:].decode("latin-1"),
            "header": header, "body": body, "reasons": reasons}


print(json.dumps(read(sys.argv[1]), sort_keys=True))
