"""Prints the envelope of a queue message file, one item per line, for comparing two copies:
"message " and the message-level tags as JSON (without the file's own name "l" and its
creation time "t"), then per recipient "rcpt ", its address, a blank and its tags as JSON (the
values in force for it, the address itself left out).

usage: queue_envelope.py FILE"""
import contextlib
import io
import json
import os
import runpy

OWN_TAGS = ("l", "t")

# The reader prints the file as JSON when it runs.
reader = os.path.join(os.path.dirname(os.path.abspath(__file__)), "queue_file_reader.py")
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    runpy.run_path(reader)
content = json.loads(printed.getvalue())
message = {k: v for k, v in content["message"].items() if k not in OWN_TAGS}
print("message " + json.dumps(message, sort_keys=True))
for rec in content["recipients"]:
    tags = {k: v for k, v in rec.items() if k != "address"}
    print("rcpt " + rec["address"] + " " + json.dumps(tags, sort_keys=True))
