#!/usr/bin/env python3
"""A test double of the job controller: its TCP line protocol and its UDP wake-up datagram.

Usage: jbc_peer.py SECRET LOGFILE RULES.json

Prints "READY <tcp port> <udp port>" once listening on 127.0.0.1. Every line received (the
login included) is appended to LOGFILE before any answer, as "T <connection> <login> <hex of
the line without its LF>", where <login> is 1 or 0 for a login (whether its digest is
HMAC-MD5 keyed with SECRET over letter + pid + channel, checked with Python's hmac) and - for
other lines. Datagrams are decoded with struct and logged as "U <size> <nine integers>
<hex chancode> <hex start time> <hex strings>".

RULES.json is a list of rules; the first rule whose "match" is a prefix of the line (and
whose "times" are not used up; "login": true rules apply only to logins) answers it:
  "reply": text or list of texts sent in order ("{fN}" is field N of the line split at ':';
           "{L}" the login letter); "split": sizes of the first segments, sent apart;
  "delay": seconds before answering; "hold": wait for "release" on stdin first;
  "close": close the connection instead of answering.
A login without a rule is answered with its letter and " welcome" CR LF; a bad digest with
"N bad digest". Other lines without a rule get no answer.
Commands on stdin: "restart" closes every connection; "release" frees held answers. The
peer ends when stdin closes.
"""
import asyncio
import hashlib
import hmac
import json
import struct
import sys

SECRET = sys.argv[1].encode('latin-1')
LOG = open(sys.argv[2], 'a', buffering=1)
RULES = json.load(open(sys.argv[3]))
for r in RULES:
    r.setdefault('used', 0)

HEADER = struct.Struct('>9i32s23s')
writers = set()
release = None


def log(text):
    LOG.write(text + '\n')
    LOG.flush()


def find_rule(line, login):
    for r in RULES:
        if bool(r.get('login', False)) != login:
            continue
        if 'times' in r and r['used'] >= r['times']:
            continue
        if line.startswith(r.get('match', '')):
            r['used'] += 1
            return r
    return None


def expand(text, line):
    fields = line.split(':')
    out = text.replace('{L}', line[:1])
    for i in range(len(fields) - 1, -1, -1):
        out = out.replace('{f%d}' % i, fields[i])
    return out


async def answer(rule, line, writer):
    if rule.get('hold'):
        await release.wait()
    if rule.get('delay'):
        await asyncio.sleep(rule['delay'])
    if rule.get('close'):
        writer.close()
        return False
    replies = rule.get('reply', [])
    if isinstance(replies, str):
        replies = [replies]
    data = ''.join(expand(t, line) for t in replies).encode('latin-1')
    sizes = list(rule.get('split', []))
    while sizes and data:
        n = sizes.pop(0)
        writer.write(data[:n])
        await writer.drain()
        data = data[n:]
        await asyncio.sleep(0.05)
    if data:
        writer.write(data)
        await writer.drain()
    return True


counter = 0


async def session(reader, writer):
    global counter
    counter += 1
    conn = counter
    writers.add(writer)
    first = True
    try:
        while True:
            raw = await reader.readline()
            if not raw:
                break
            line = raw.decode('latin-1')
            if line.endswith('\n'):
                line = line[:-1]
            if first:
                parts = line.split(':')
                ok = False
                if len(parts) == 4 and parts[0] in ('h', 'H'):
                    msg = (parts[0] + parts[1] + parts[2]).encode('latin-1')
                    want = hmac.new(SECRET, msg, hashlib.md5).hexdigest()
                    ok = hmac.compare_digest(want, parts[3])
                log('T %d %d %s' % (conn, 1 if ok else 0, raw.rstrip(b'\n').hex() or '-'))
                rule = find_rule(line, True)
                if rule is None:
                    text = '{L} welcome\r\n' if ok else 'N bad digest\n'
                    rule = {'reply': text}
                first = False
            else:
                log('T %d - %s' % (conn, raw.rstrip(b'\n').hex() or '-'))
                rule = find_rule(line, False)
                if rule is None:
                    continue
            if not await answer(rule, line, writer):
                break
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writers.discard(writer)
        writer.close()


class Datagrams(asyncio.DatagramProtocol):
    def datagram_received(self, data, addr):
        if len(data) < HEADER.size:
            log('U %d short' % len(data))
            return
        f = HEADER.unpack_from(data)
        log('U %d %s %s %s %s' % (len(data), ' '.join(str(v) for v in f[:9]), f[9].hex(),
                                  f[10].hex(), data[HEADER.size:].hex() or '-'))


async def control():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        raw = await reader.readline()
        if not raw:
            return
        cmd = raw.decode().strip()
        if cmd == 'restart':
            for w in list(writers):
                w.close()
            writers.clear()
            await asyncio.sleep(0.05)
        elif cmd == 'release':
            release.set()
        print('OK ' + cmd, flush=True)


async def main():
    global release
    release = asyncio.Event()
    server = await asyncio.start_server(session, '127.0.0.1', 0)
    port = server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(Datagrams, local_addr=('127.0.0.1', 0))
    uport = transport.get_extra_info('sockname')[1]
    print('READY %d %d' % (port, uport), flush=True)
    await control()
    server.close()
    transport.close()


asyncio.run(main())
