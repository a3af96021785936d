#!/usr/bin/python3
"""A test connection dispatcher: the daemon's side of the worker link.

It listens on /tmp/.<instance>.dispatcher.socket, takes one worker link at a time and
speaks the link's packets: a 16-bit total length in host order, a command byte, the
payload; a descriptor may ride along (SCM_RIGHTS).

Driven by lines on standard input, reporting on standard output (flushed per line):
  send CODE [HEX]           a packet without a descriptor
  raw HEX                   bytes as they are (framing tests)
  incoming CODE INDEX       a fresh loopback TCP pair; the server side goes with the packet
                            (payload: the index), the client side is kept as client INDEX
  cwrite INDEX HEX          the client writes
  cread INDEX               prints "cdata INDEX HEX" with what the client received until
                            the peer closed, or quiet (2 s before any data, 0.3 s after) ("" when nothing came)
  fdwrite INDEX HEX         writes into the descriptor the worker passed back with INDEX
  fdread INDEX              as cread, on that descriptor
  tls INDEX HEX [CIPHERS]   the client runs TLS 1.2, writes (HEX "-": nothing), prints
                            "tlsdata INDEX HEX" with all it read until the end
  sclient CODE INDEX HEX [SUITE]
                            as incoming, but the client is "openssl s_client" (TLS 1.3, the
                            suite given, else its defaults) writing HEX; prints
                            "sdata INDEX HEX" with what it received once it has ended
  close                     closes the link
  quit
Command-line mode, for running real clients through a worker:
  test_dispatcher.py INSTANCE --service NAME --ports P[,P...] [--tls-ports P[,P...]]
listens on those loopback TCP ports as well (0: a free one) and hands every connection
to the first worker whose HELLO names the service (case aside) as INCOMING, or
INCOMING_TLS for a TLS port, with indexes from 1; connections before that worker wait.
It reports "listening PORT" per port, before "ready", and still reads commands.

Reports: "ready PATH" once listening; "link" when a worker connects; "pkt CODE LEN HEX FD"
for every packet (FD 1 when a descriptor came); "chk GOOD|BAD" for packets of code 99
(the concurrency check); "eof" when the link ends.
"""
import argparse
import os
import select
import subprocess
import socket
import struct
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("instance")
parser.add_argument("--service")
parser.add_argument("--ports", default="")
parser.add_argument("--tls-ports", default="")
args = parser.parse_args()
instance = args.instance
path = "/tmp/.%s.dispatcher.socket" % instance
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


try:
    os.unlink(path)
except FileNotFoundError:
    pass
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o600)
listener.listen(4)

link = None
clients = {}
passed = {}


def recv_exact(sock, n, fds):
    data = b""
    while len(data) < n:
        chunk, got, _flags, _addr = socket.recv_fds(sock, n - len(data), 4)
        fds.extend(got)
        if not chunk:
            return None
        data += chunk
    return data


def check(payload, fds):
    """Code 99: thread, seq, n, then n bytes of (thread*31+seq) & 255; a descriptor on every
    fifth packet, a pipe holding b"T<thread>S<seq>"."""
    if len(payload) < 12:
        return False
    t, s, n = struct.unpack("=iii", payload[:12])
    body = payload[12:]
    if len(body) != n or body != bytes([(t * 31 + s) & 255]) * n:
        return False
    if s % 5 == 0:
        if len(fds) != 1:
            return False
        mark = os.read(fds[0], 64)
        return mark == b"T%dS%d" % (t, s)
    return not fds


def reader(sock):
    while True:
        fds = []
        head = recv_exact(sock, 2, fds)
        if head is None:
            break
        (length,) = struct.unpack("=H", head)
        rest = recv_exact(sock, length - 2, fds) if length > 2 else b""
        if rest is None:
            break
        code, payload = rest[0], rest[1:]
        if code == 2:
            hello(sock, payload)
        if code == 99:
            say("chk " + ("GOOD" if check(payload, fds) else "BAD"))
            for fd in fds:
                os.close(fd)
            continue
        if fds and len(payload) >= 4:
            (index,) = struct.unpack("=i", payload[:4])
            passed[index] = fds[0]
            for fd in fds[1:]:
                os.close(fd)
        say("pkt %d %d %s %d" % (code, length, payload.hex(), 1 if fds else 0))
    say("eof")


# Command-line mode: the link that said HELLO for our service, and the connections that
# wait for it.
served_link = None
waiting = []
serve_lock = threading.Lock()
next_index = [1]


def hello(sock, payload):
    global served_link
    # HELLO: four reserved bytes, the pid, then the service name and the tag, each after
    # a length byte.
    if len(payload) < 9:
        return
    name = payload[9:9 + payload[8]].decode("ascii", "replace")
    if args.service is None or name.lower() != args.service.lower():
        return
    with serve_lock:
        served_link = sock
        pending = waiting[:]
        del waiting[:]
    for conn, code in pending:
        hand(conn, code)


def hand(conn, code):
    with serve_lock:
        index = next_index[0]
        next_index[0] += 1
        sock = served_link
    packet = struct.pack("=HB", 7, code) + struct.pack("=i", index)
    try:
        socket.send_fds(sock, [packet], [conn.fileno()])
        say("handed %d %d" % (code, index))
    except OSError as e:
        say("error hand %s" % e)
    conn.close()


def tcp_listener(port, code):
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", port))
    lst.listen(16)
    say("listening %d" % lst.getsockname()[1])

    def run():
        while True:
            conn, _ = lst.accept()
            with serve_lock:
                if served_link is None:
                    waiting.append((conn, code))
                    continue
            hand(conn, code)

    threading.Thread(target=run, daemon=True).start()


def read_quiet(fd):
    data = b""
    while True:
        r, _, _ = select.select([fd], [], [], 0.3 if data else 2.0)
        if not r:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def acceptor():
    global link
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        link = conn
        say("link")
        threading.Thread(target=reader, args=(conn,), daemon=True).start()


def send(code, payload=b"", fd=None):
    packet = struct.pack("=HB", len(payload) + 3, code) + payload
    if fd is None:
        link.sendall(packet)
    else:
        socket.send_fds(link, [packet], [fd])


for ports, code in ((args.ports, 34), (args.tls_ports, 40)):
    for p in filter(None, ports.split(",")):
        tcp_listener(int(p), code)
threading.Thread(target=acceptor, daemon=True).start()
say("ready " + path)

for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    cmd = words[0]
    try:
        if cmd == "send":
            send(int(words[1]), bytes.fromhex(words[2]) if len(words) > 2 else b"")
        elif cmd == "raw":
            link.sendall(bytes.fromhex(words[1]))
        elif cmd == "incoming":
            code, index = int(words[1]), int(words[2])
            lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            lst.bind(("127.0.0.1", 0))
            lst.listen(1)
            client = socket.create_connection(lst.getsockname())
            server, _ = lst.accept()
            lst.close()
            clients[index] = client
            send(code, struct.pack("=i", index), server.fileno())
            server.close()
            say("incoming %d" % index)
        elif cmd == "cwrite":
            clients[int(words[1])].sendall(bytes.fromhex(words[2]))
            say("cwritten %s" % words[1])
        elif cmd == "cread":
            data = read_quiet(clients[int(words[1])].fileno())
            say("cdata %s %s" % (words[1], data.hex()))
        elif cmd == "fdwrite":
            os.write(passed[int(words[1])], bytes.fromhex(words[2]))
            say("fdwritten %s" % words[1])
        elif cmd == "fdread":
            data = read_quiet(passed[int(words[1])])
            say("fddata %s %s" % (words[1], data.hex()))
        elif cmd == "tls":
            # tls INDEX HEX [CIPHERS]: the client speaks TLS 1.2 (the ciphers given, e.g. an
            # AES-128 suite) without checking the server, writes, and reads to the end.
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            if len(words) > 3:
                ctx.set_ciphers(words[3])
            clients[int(words[1])].settimeout(5)
            t = ctx.wrap_socket(clients[int(words[1])])
            if words[2] != "-":
                t.sendall(bytes.fromhex(words[2]))
            data = b""
            try:
                while True:
                    chunk = t.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except (ssl.SSLError, OSError):
                pass
            say("tlsdata %s %s" % (words[1], data.hex()))
        elif cmd == "sclient":
            code, index, data = int(words[1]), int(words[2]), words[3]
            lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            lst.bind(("127.0.0.1", 0))
            lst.listen(1)
            argv = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % lst.getsockname()[1],
                    "-quiet", "-tls1_3"]
            if len(words) > 4:
                argv += ["-ciphersuites", words[4]]
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            server, _ = lst.accept()
            lst.close()
            send(code, struct.pack("=i", index), server.fileno())
            server.close()

            def finish(proc=proc, index=index, data=data):
                try:
                    out, _ = proc.communicate(bytes.fromhex(data) if data != "-" else b"",
                                              timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, _ = proc.communicate()
                say("sdata %d %s" % (index, out.hex()))

            threading.Thread(target=finish, daemon=True).start()
        elif cmd == "close":
            link.shutdown(socket.SHUT_RDWR)
            link.close()
            say("closed")
        elif cmd == "quit":
            break
    except Exception as e:  # a failed step is reported, the peer goes on
        say("error %s %s" % (cmd, e))

listener.close()
try:
    os.unlink(path)
except FileNotFoundError:
    pass
