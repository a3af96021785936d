#!/usr/bin/python3
"""Prints what Python's email package reads from a message file: one line per address of each
named field ("A <field> <address>", groups flattened, empty addresses left out) and the decoded
subject ("S <text>"). The Sieve address and header tests are checked against these lines."""
import sys
from email import message_from_binary_file, policy
from email.utils import getaddresses

with open(sys.argv[1], 'rb') as f:
    msg = message_from_binary_file(f, policy=policy.compat32)
for field in sys.argv[2:]:
    values = msg.get_all(field) or []
    for _name, addr in getaddresses(values):
        if addr:
            print('A', field.lower(), addr)
subject = message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)['subject']
if subject is not None:
    print('S', str(subject))
