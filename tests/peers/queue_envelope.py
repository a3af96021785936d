"""Prints the envelope of a queue message file, one item per line, for comparing two copies:
"message " and the message-level tags as JSON (without the file's own name "l" and its
creation time "t"), then per recipient "rcpt ", its address, a blank and its tags as JSON (the
values in force for it, the address itself left out).

usage: queue_envelope.py FILE"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_file_reader import read  # noqa: E402

OWN_TAGS = ("l", "t")

content = read(sys.argv[1])
message = {k: v for k, v in content["message"].items() if k not in OWN_TAGS}
print("message " + json.dumps(message, sort_keys=True))
for rec in content["recipients"]:
    tags = {k: v for k, v in rec.items() if k != "address"}
    print("rcpt " + rec["address"] + " " + json.dumps(tags, sort_keys=True))
