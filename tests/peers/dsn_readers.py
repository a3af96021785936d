#!/usr/bin/python3
"""Reads the message of one notification queue file as two outside readers do: Python's email
package (policy default) and flufl.bounce, the bounce reader of mailing-list software.

Arguments: [--parts] [--perl] the queue file. Output, one item a line:
  defects <n>          defects of every part and every header field (policy default)
  group <n> <field>: <value>   the fields of each per-recipient group of the
                               message/delivery-status part, as the email package gives them
  permanent <address>  what flufl.bounce reads as failed for good
  temporary <address>  what flufl.bounce reads as delayed
With --parts, after the defects: for each part of the report
  part <n> <type> charset=<charset> cte=<transfer encoding> <bytes> defects=<names>
where a missing parameter or field is "-", <bytes> is "8bit" when the part's raw text holds
a byte of 128 or above, else "7bit", and <names> are the classes of the defects found in the
part (an enclosed message's included), "-" for none.
With --perl, last: what Perl's Mail::DeliveryStatus::BounceParser reads (bounce_parser.pl).
The exit status is 2 when flufl.bounce is not installed (the caller skips)."""
import os
import subprocess
import sys
from email import message_from_bytes, policy

try:
    from flufl.bounce import all_failures
except ImportError:
    sys.exit(2)

args = sys.argv[1:]
parts = "--parts" in args
perl = "--perl" in args
path = [a for a in args if not a.startswith("--")][0]
data = open(path, "rb").read()
lines = data.split(b"\r\n")
start = next(i for i, l in enumerate(lines) if l[:2] == b"\x01\x02")
end = lines.index(lines[start], start + 1)
text = b"\r\n".join(lines[start + 1:end]) + b"\r\n"

msg = message_from_bytes(text, policy=policy.default)
defects = 0
for part in msg.walk():
    defects += len(part.defects)
    for name, value in part.items():
        defects += len(getattr(value, "defects", ()))
print("defects", defects)
if parts:
    # The raw bytes of each part lie between the report's boundary lines.
    raw = text.split(b"\r\n--" + msg.get_boundary().encode("ascii"))[1:]
    for n, part in enumerate(msg.get_payload(), 1):
        found = []
        for inner in part.walk():
            found += [type(d).__name__ for d in inner.defects]
            for name, value in inner.items():
                found += [type(d).__name__ for d in getattr(value, "defects", ())]
        print("part", n, part.get_content_type(),
              "charset=%s" % (part.get_param("charset") or "-"),
              "cte=%s" % (part.get("content-transfer-encoding") or "-"),
              "8bit" if any(b >= 128 for b in raw[n - 1]) else "7bit",
              "defects=%s" % (",".join(found) or "-"))
n = 0
for part in msg.walk():
    if part.get_content_type() == "message/delivery-status":
        for block in part.get_payload()[1:]:
            n += 1
            for name, value in block.items():
                print("group", n, "%s: %s" % (name.lower(), value))

temporary, permanent = all_failures(message_from_bytes(text))
for a in sorted(permanent):
    print("permanent", a.decode("ascii"))
for a in sorted(temporary):
    print("temporary", a.decode("ascii"))
if perl:
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(["/usr/bin/perl", os.path.join(here, "bounce_parser.pl")], input=text,
                         capture_output=True)
    sys.stdout.write(out.stdout.decode("ascii", "backslashreplace"))
    if out.returncode != 0:
        print("perl failed", out.returncode, out.stderr.decode("ascii", "backslashreplace"))
