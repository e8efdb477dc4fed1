#!/usr/bin/env python3
"""A tunnel server that stops reading holds no thread of nv-client, and loses nothing.

nv-testserver is the tunnel server (over tcp, or TLS: --case) and nv-client the SOCKS proxy;
this script is both the local clients and the destination behind the tunnel. The destination takes every connection but reads
nothing, so the server stops reading the tunnel, the tunnel's window fills, and the clients keep
sending until nv-client stops reading them too. With every connection stalled that way, the
proxy holds no thread per connection (its thread count, from the kernel's list). Then the
destination reads again, each client sends some more and ends, and every byte arrives intact
and in order on each connection.
"""
import hashlib
import os
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402

check = base.check

CONNS = 200
# Threads the proxy may have beyond its idle start: the watch, a carrier's reader, a worker or
# two between tasks. Far fewer than one per connection.
SLACK = 8
BOUND = 120          # seconds for each phase (stalling, settling, delivering)
QUIET = 2.0          # a client that could send nothing for this long has stalled
MOST = 64 << 20      # bytes a client sends at most while waiting for the stall
MORE = 256 << 10     # bytes each client sends once the destination reads again
CHUNK = 64 << 10
PATTERN = os.urandom(1 << 20)


class Sender:
    """One local client: sends a stream of its own (its index, then the pattern from an offset
    of its own), hashing what the socket took."""

    def __init__(self, i, sock):
        self.i = i
        self.sock = sock
        self.sent = 0
        self.hash = hashlib.sha256()
        self.head = struct.pack(">I", i)
        self.pos = (i * 7919) % len(PATTERN)
        self.last = time.monotonic()
        self.limit = MOST
        self.ended = False

    def chunk(self):
        if self.head:
            return self.head
        n = min(CHUNK, len(PATTERN) - self.pos, self.limit - self.sent)
        return PATTERN[self.pos:self.pos + n]

    def send_some(self):
        """Sends what the socket takes now; False when it took nothing."""
        moved = False
        while self.sent < self.limit:
            data = self.chunk()
            try:
                n = self.sock.send(data)
            except BlockingIOError:
                break
            self.hash.update(data[:n])
            self.sent += n
            moved = True
            if self.head:
                self.head = self.head[n:]
            else:
                self.pos = (self.pos + n) % len(PATTERN)
        if moved:
            self.last = time.monotonic()
        return moved


def pump(senders, until, bound):
    """Sends on every sender's socket as it takes data, until until() holds or bound seconds
    passed; whether until() held."""
    sel = selectors.DefaultSelector()
    for s in senders:
        sel.register(s.sock, selectors.EVENT_WRITE, s)
    end = time.monotonic() + bound
    try:
        while not until():
            if time.monotonic() > end:
                return False
            for key, _ in sel.select(timeout=0.2):
                key.data.send_some()
        return True
    finally:
        sel.close()


class Destination:
    """Takes every connection and reads nothing until go is set; then reads each to its end and
    records (bytes, sha256) under the index the stream starts with."""

    def __init__(self):
        self.go = threading.Event()
        self.got = {}
        self.cond = threading.Condition()
        self.ls = base.serve_tcp(self.handle, 512)
        self.port = self.ls.getsockname()[1]

    def handle(self, c):
        with c:
            self.go.wait()
            h = hashlib.sha256()
            head = b""
            n = 0
            try:
                while True:
                    b = c.recv(1 << 20)
                    if not b:
                        break
                    if len(head) < 4:
                        head += b[:4 - len(head)]
                    h.update(b)
                    n += len(b)
            except OSError:
                pass
        key = struct.unpack(">I", head)[0] if len(head) == 4 else -1
        with self.cond:
            self.got[key] = (n, h.hexdigest())
            self.cond.notify_all()

    def wait_all(self, n, bound):
        with self.cond:
            return self.cond.wait_for(lambda: len(self.got) >= n, timeout=bound)


def run(env, tmp):
    # This process holds both ends of every connection: room for them.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4 * CONNS + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * CONNS + 256), hard))
    dest = Destination()
    if env.case == "tls":
        pki = os.path.join(tmp, "pki")
        os.makedirs(pki)
        _, addrs = env.testserver_n(1, "-listen", "", "-tls-listen", "127.0.0.1:0",
                                    "-tls-gen-dir", pki)
        cl, proxy, line = env.client(addrs["tls"], "-tls", "-tls-skip-verify")
    else:
        _, addrs = env.testserver("-listen", "127.0.0.1:0")
        cl, proxy, line = env.client(addrs["tcp"])
    check(line is not None, "proxy listening")
    if line is None:
        return
    pid = cl.p.pid
    start = base.thread_count(pid)

    senders = []
    try:
        for i in range(CONNS):
            s = base.socks_connect(proxy, dest.port, 60)
            # What the stall takes to reach is mostly kernel buffers: this end's are kept small.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 << 10)
            s.setblocking(False)
            senders.append(Sender(i, s))
    except OSError as e:
        check(False, f"connection {len(senders) + 1}: {e}")
        return

    def stalled():
        now = time.monotonic()
        return all(now - s.last >= QUIET and s.sent > 0 for s in senders)
    check(pump(senders, stalled, BOUND),
          f"every client stalls once the server stops reading "
          f"({sum(1 for s in senders if s.sent >= MOST)} reached {MOST} bytes)")
    print(f"info stalled after {sum(s.sent for s in senders) >> 20} MiB in all", flush=True)
    n = base.settle_threads(pid, start + SLACK, BOUND)
    check(n <= start + SLACK,
          f"{CONNS} connections stalled on a server that reads nothing hold no thread "
          f"({start} threads before, {n} now)")

    dest.go.set()
    for s in senders:
        s.limit = s.sent + MORE
    check(pump(senders, lambda: all(s.sent >= s.limit for s in senders), BOUND),
          "every client sends the rest once the server reads again")
    for s in senders:
        s.sock.shutdown(socket.SHUT_WR)
    check(dest.wait_all(CONNS, BOUND),
          f"every connection ends at the destination ({len(dest.got)} of {CONNS})")
    bad = [s.i for s in senders if dest.got.get(s.i) != (s.sent, s.hash.hexdigest())]
    check(not bad, f"every byte arrives intact and in order: {len(bad)} connections differ "
                   f"(first {bad[:5]})")
    check(cl.p.poll() is None, "client still running")
    for s in senders:
        s.sock.close()


def main():
    import argparse
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--case", required=True, choices=("tcp", "tls"))
    known, rest = ap.parse_known_args()
    sys.argv = [sys.argv[0], *rest]

    def run_case(env, tmp):
        env.case = known.case
        run(env, tmp)
    return base.run_main(run_case, f"nv-stalled-{known.case}-", ())


if __name__ == "__main__":
    sys.exit(main())
