#!/usr/bin/python3
"""Writes the messages of the decode tests into DIR, made and read by Python's email package.

  plain.eml   a text/plain message of three lines
  mixed.eml   multipart/mixed: a text part and a base64 image/png part
  text.txt    the text part's lines as get_content() gives them
  image.bin   the image part's bytes as get_payload(decode=True) gives them
"""
import email.policy
import random
import sys
from email.message import EmailMessage

out = sys.argv[1]
policy = email.policy.SMTP.clone(linesep="\n")

plain = EmailMessage(policy=policy)
plain["From"] = "amy@local.example"
plain["To"] = "bob@relay.example"
plain["Subject"] = "plain"
plain.set_content("first line\nsecond line\n\nlast line\n", cte="7bit")
with open(out + "/plain.eml", "wb") as f:
    f.write(plain.as_bytes())

rng = random.Random(1154)
image = bytes(rng.randrange(256) for _ in range(5000))
text = "Here is the picture.\nWith two lines.\n"
mixed = EmailMessage(policy=policy)
mixed["From"] = "amy@local.example"
mixed["To"] = "bob@relay.example"
mixed["Subject"] = "mixed"
mixed.set_content(text, cte="7bit")
mixed.add_attachment(image, maintype="image", subtype="png", filename="p.png")
with open(out + "/mixed.eml", "wb") as f:
    f.write(mixed.as_bytes())

parsed = email.message_from_bytes(mixed.as_bytes(), policy=email.policy.default)
parts = list(parsed.iter_parts())
with open(out + "/text.txt", "w") as f:
    f.write(parts[0].get_content())
with open(out + "/image.bin", "wb") as f:
    f.write(parts[1].get_payload(decode=True))
