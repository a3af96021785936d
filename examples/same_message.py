#!/usr/bin/python3
"""same_message.py SENT DUMP_DIRECTORY: the message smtp-sink dumped equals the one sent.

smtp-sink puts its own X-Client-*, X-Helo-Args, X-Mail-Args and X-Rcpt-Args fields before the
message and a line break after it; the road adds Received fields. Those aside, the header fields (names and values; the
road writes them in its own order and spelling of names) and the body must be the same. Prints the differences and exits 1 when they are not."""
import email
import email.policy
import os
import sys

SINK_FIELDS = {"x-client-addr", "x-client-proto", "x-helo-args", "x-mail-args", "x-rcpt-args"}
ROAD_FIELDS = {"received"}


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def main():
    sent_path, dump_dir = sys.argv[1], sys.argv[2]
    with open(sent_path, "rb") as f:
        # swaks ends the data with a line break of its own
        sent = parse(f.read().replace(b"\r\n", b"\n") + b"\n")
    dumps = sorted(os.listdir(dump_dir))
    if len(dumps) != 1:
        print(f"same_message: {len(dumps)} dump files, not one", file=sys.stderr)
        return 1
    with open(os.path.join(dump_dir, dumps[0]), "rb") as f:
        dump = f.read().replace(b"\r\n", b"\n")
    # smtp-sink ends its dump with a line break of its own
    got = parse(dump[:-1] if dump.endswith(b"\n") else dump)
    fields = sorted((k.lower(), v) for k, v in got.items() if k.lower() not in SINK_FIELDS | ROAD_FIELDS)
    problems = []
    if fields != sorted((k.lower(), v) for k, v in sent.items()):
        problems.append(f"header fields differ:\n  sent {list(sent.items())}\n  got  {fields}")
    if got.get_payload() != sent.get_payload():
        problems.append(f"bodies differ:\n  sent {sent.get_payload()!r}\n  got  {got.get_payload()!r}")
    for p in problems:
        print("same_message: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
