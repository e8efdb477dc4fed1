#!/usr/bin/env python3
"""One transport under an ordinary user's load, end to end with the real programs on loopback.

nv-testserver is the tunnel server and nv-client -mode socks the proxy, over the transport named
by --transport. Behind the tunnel, this script serves three destinations of its own: an echo, a
source that sends a seeded pseudo-random stream of the length asked for, and a sink that accepts
and never reads. Every byte that comes back is compared with what was sent. Steps:
- 1000 SOCKS connections one after the other, each echoing a few bytes;
- 100 downloads at once, byte-exact;
- 8 downloads whose readers never read (receive buffer 4096) stay open while an older
  connection and a new one both answer within a few seconds;
- 8 downloads closed one at a time with data still unread, then a new connection answers;
- 100 uploads into the sink, each written until the tunnel takes no more and then reset by the
  local side: nv-client's threads and descriptors come back to their figure from before the
  load within 15 s.
"""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reality"))
import socks_e2e as base  # noqa: E402  (processes, environment and check helpers)

check = base.check
recv_exact = base.recv_exact

TRANSPORTS = ("tcp", "tls", "ws", "http2", "quic", "quic+tcp", "mux", "reality")
# How long one answer may take while other streams are stalled: "a few seconds", with room for a
# loaded machine.
ANSWER_TIMEOUT = 10
# What each paused or abandoned download holds in flight before the next step: together more
# than any one connection's window, so a transport that lets them starve the rest is seen.
STUCK_BYTES = 2 * 1024 * 1024
IDLE_TIMEOUT = 15
# A thread or descriptor the client may take for good during the load (a carrier replaced, a
# pool that grew by one) is not a leak of the hundred connections.
IDLE_SLACK = 2


def stream_bytes(seed, offset, n):
    """Bytes [offset, offset+n) of the source's stream for seed (made in 64 KiB blocks)."""
    out = bytearray()
    block = offset // 65536
    skip = offset % 65536
    while len(out) < n + skip:
        out += random.Random(seed * 1_000_003 + block).randbytes(65536)
        block += 1
    return bytes(out[skip:skip + n])


class Destinations:
    """The servers behind the tunnel, in this process."""

    def __init__(self):
        self.sent = {}  # source: seed -> bytes sent so far
        self.lock = threading.Lock()
        self.held = []  # sink sockets, kept open and unread
        self.echo = self._serve(base.echo)
        self.source = self._serve(self._source)
        self.sink = self._serve(self._sink, rcvbuf=4096)

    @staticmethod
    def _serve(handler, rcvbuf=None):
        return base.serve_tcp(handler, 512, rcvbuf).getsockname()[1]

    def _source(self, c):
        """Reads "seed length\\n", then sends that many bytes of the seed's stream."""
        with c:
            try:
                req = b""
                while not req.endswith(b"\n"):
                    b = c.recv(64)
                    if not b:
                        return
                    req += b
                seed, n = (int(x) for x in req.split())
                off = 0
                while off < n:
                    chunk = stream_bytes(seed, off, min(65536, n - off))
                    c.sendall(chunk)
                    off += len(chunk)
                    with self.lock:
                        self.sent[seed] = off
            except OSError:
                pass

    def _sink(self, c):
        with self.lock:
            self.held.append(c)

    def sent_of(self, seed):
        with self.lock:
            return self.sent.get(seed, 0)


def socks_connect(socks, port, rcvbuf=None, timeout=ANSWER_TIMEOUT):
    """A connection through the SOCKS proxy to 127.0.0.1:port, after the proxy's success reply."""
    host, sport = socks.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect((host, int(sport)))
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        got = recv_exact(s, 12)
        if got != b"\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00":
            raise OSError(f"SOCKS replies {got.hex()}")
        return s
    except BaseException:
        s.close()
        raise


def reset(s):
    """Closes with a reset, as a program that gives up on a connection does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def echo_once(s, what):
    msg = os.urandom(64)
    try:
        s.sendall(msg)
        got = recv_exact(s, len(msg))
    except OSError as e:
        check(False, f"{what}: echo: {e}")
        return False
    check(got == msg, f"{what}: echo byte-exact")
    return got == msg


def new_echo(env, what):
    try:
        s = socks_connect(env.socks, env.dest.echo)
    except OSError as e:
        check(False, f"{what}: SOCKS reply: {e}")
        return False
    with s:
        return echo_once(s, what)


def download(socks, port, seed, n, rcvbuf=None):
    s = socks_connect(socks, port, rcvbuf)
    s.sendall(f"{seed} {n}\n".encode())
    return s


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def wait_stuck(dest, seeds, timeout=30):
    """Waits until each of the source's streams for seeds has sent STUCK_BYTES, or has stopped
    moving (the path holds less than that): the load is in place, not a moment in time."""
    end = time.monotonic() + timeout
    last, still = None, 0
    while time.monotonic() < end:
        now = [dest.sent_of(s) for s in seeds]
        if all(n >= STUCK_BYTES for n in now):
            break
        still = still + 1 if now == last else 0
        if still >= 20:  # a second without a byte on any of them
            break
        last = now
        time.sleep(0.05)
    return [dest.sent_of(s) for s in seeds]


def counts(pid):
    return base.thread_count(pid), base.fd_count(pid)


def fd_kinds(pid):
    """What the process's descriptors are, counted by kind (socket, anon_inode:[timerfd], ...)."""
    kinds = {}
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            kind = target.split("[")[0] if target.startswith("socket:") else target
            kinds[kind] = kinds.get(kind, 0) + 1
    except OSError as e:
        return str(e)
    return kinds


# --- the steps ---------------------------------------------------------------------------------

def sequential(env, n=1000):
    failed = []
    for i in range(n):
        try:
            with socks_connect(env.socks, env.dest.echo) as s:
                msg = i.to_bytes(4, "big") + os.urandom(12)
                s.sendall(msg)
                if recv_exact(s, len(msg)) != msg:
                    failed.append(f"#{i}: echo differs")
        except OSError as e:
            failed.append(f"#{i}: {e}")
        if len(failed) >= 5:
            break
    check(not failed, f"{n} sequential connections each echo byte-exact: {failed[:5]}")


def concurrent(env, n=100, size=1024 * 1024):
    errors = []
    lock = threading.Lock()

    def one(seed):
        # Where a download failed tells a refused set-up from a transfer cut part way.
        got = bytearray()
        at = "SOCKS set-up"
        try:
            with download(env.socks, env.dest.source, seed, size, None) as s:
                at = "transfer"
                s.settimeout(120)
                while len(got) < size:
                    b = s.recv(size - len(got))
                    if not b:
                        raise OSError("end of stream")
                    got += b
            if got != stream_bytes(seed, 0, size):
                raise OSError("bytes differ")
        except OSError as e:
            with lock:
                errors.append(f"download {seed}: {at}: {e} after {len(got)} of {size} bytes")

    ts = [threading.Thread(target=one, args=(1000 + i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    check(not errors, f"{n} downloads at once, each byte-exact: {len(errors)} failed {errors[:3]}")


def paused_readers(env, k=8):
    try:
        old = socks_connect(env.socks, env.dest.echo)
    except OSError as e:
        check(False, f"paused readers: old connection: {e}")
        return
    with old:
        echo_once(old, "paused readers: old connection before")
        paused = []
        try:
            for i in range(k):
                paused.append(download(env.socks, env.dest.source, 2000 + i, 1 << 30, 4096))
        except OSError as e:
            check(False, f"paused readers: opening reader {len(paused)}: {e}")
        # Each paused stream holds its share in flight before the others are tried.
        held = wait_stuck(env.dest, [2000 + i for i in range(len(paused))])
        print(f"note paused readers hold {held} bytes in flight", flush=True)
        new_echo(env, f"paused readers: a new connection beside {len(paused)} paused ones")
        old.settimeout(ANSWER_TIMEOUT)
        echo_once(old, f"paused readers: the old connection beside {len(paused)} paused ones")
        for s in paused:
            reset(s)


def closed_unread(env, k=8):
    for i in range(k):
        seed = 3000 + i
        try:
            s = download(env.socks, env.dest.source, seed, 1 << 30)
        except OSError as e:
            check(False, f"closed unread: download {i}: {e}")
            continue
        with s:
            try:
                got = recv_exact(s, 1000)
            except OSError as e:
                check(False, f"closed unread: download {i}: first 1000 bytes: {e}")
                continue
            check(got == stream_bytes(seed, 0, 1000), f"closed unread: download {i} byte-exact")
            # The rest of the stream is on its way (buffered in the tunnel) when it is closed.
            wait_stuck(env.dest, [seed])
    new_echo(env, f"closed unread: a new connection after {k} downloads closed unread")


def abandoned_uploads(env, idle, n=100):
    errors = []
    lock = threading.Lock()
    socks_ = []

    def one(i):
        try:
            s = socks_connect(env.socks, env.dest.sink)
        except OSError as e:
            with lock:
                errors.append(f"upload {i}: {e}")
            return
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
        # Written as fast as it takes data, until it takes none for a while.
        s.settimeout(1)
        chunk = os.urandom(65536)
        total = 0
        try:
            while total < 256 * 1024 * 1024:
                total += s.send(chunk)
        except socket.timeout:
            pass
        except OSError as e:
            with lock:
                errors.append(f"upload {i}: after {total} bytes: {e}")
        with lock:
            socks_.append(s)

    ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    check(not errors, f"{n} uploads into a sink that never reads: {errors[:3]}")
    busy = counts(env.pid)
    for s in socks_:
        reset(s)
    back = wait_for(lambda: counts(env.pid)[0] <= idle[0] + IDLE_SLACK and
                    counts(env.pid)[1] <= idle[1] + IDLE_SLACK, IDLE_TIMEOUT)
    now = counts(env.pid)
    check(back, f"after {n} abandoned uploads, threads and descriptors back to idle within "
                f"{IDLE_TIMEOUT} s: idle {idle}, under load {busy}, now {now}"
                + ("" if back else f"; open: {fd_kinds(env.pid)}"))
    new_echo(env, "a new connection after the abandoned uploads")


# --- servers and clients per transport ---------------------------------------------------------

def start(env, tmp, transport):
    """Starts nv-testserver and nv-client for the transport; returns the SOCKS address."""
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    if transport == "tcp":
        _, addrs = env.testserver_n(1, "-listen", "127.0.0.1:0")
        server, extra = addrs["tcp"], ["-transport", "tcp"]
    elif transport == "tls":
        _, addrs = env.testserver_n(1, "-listen", "", "-tls-listen", "127.0.0.1:0",
                                    "-tls-gen-dir", pki)
        server, extra = addrs["tls"], ["-transport", "tcp", "-tls", "-tls-skip-verify"]
    elif transport == "ws":
        _, addrs = env.testserver_n(1, "-listen", "", "-ws-listen", "127.0.0.1:0")
        server, extra = addrs["ws"], ["-transport", "ws"]
    elif transport == "http2":
        _, addrs = env.testserver_n(1, "-listen", "", "-h2-listen", "127.0.0.1:0",
                                    "-tls-gen-dir", pki)
        pin = base.spki_pin(os.path.join(pki, "server.pem"))
        server, extra = addrs["h2"], ["-transport", "http2", "-server-pins", pin]
    elif transport == "quic":
        _, addrs = env.testserver_n(1, "-listen", "", "-tls-gen-dir", pki, "-quic-listen",
                                    "127.0.0.1:0")
        server, extra = addrs["quic"], ["-transport", "quic"]
    elif transport == "quic+tcp":
        port = base.free_port()
        _, addrs = env.testserver_n(2, "-listen", f"127.0.0.1:{port}", "-tls-gen-dir", pki,
                                    "-quic-listen", f"127.0.0.1:{port}")
        server, extra = f"127.0.0.1:{port}", ["-transport", "quic+tcp"]
    elif transport == "mux":
        _, addrs = env.testserver_n(1, "-listen", "127.0.0.1:0", "-mux")
        server, extra = addrs["mux+tcp"], ["-transport", "tcp", "-mux"]
    elif transport == "reality":
        import reality_e2e as rb
        priv, pub = rb.x25519_pair(tmp, "server")
        _, addrs = env.testserver_n(1, "-listen", "", "-reality-listen", "127.0.0.1:0",
                                    "-reality-private-key", priv, "-reality-short-ids",
                                    rb.SHORT_ID, "-reality-server-names", rb.SNI)
        server, extra = addrs["reality"], rb.reality_args(pub)
    else:
        raise SystemExit(f"unknown transport {transport}")
    cl, socks, line = env.client(server, *extra)
    check(line is not None, f"{transport}: client listening: {line!r}")
    return cl, socks


def run(env, tmp):
    env.dest = Destinations()
    cl, env.socks = start(env, tmp, env.args.transport)
    if cl.p.poll() is not None:
        return
    env.pid = cl.p.pid
    # The figure to come back to: the client after its first connection, idle.
    new_echo(env, "first connection")
    idle = counts(env.pid)
    for step in (sequential, concurrent, paused_readers, closed_unread):
        step(env)
    abandoned_uploads(env, idle)
    check(cl.p.poll() is None, "client still running")
    if env.args.transport == "quic+tcp":
        # With the server's UDP port open, QUIC carries all of it: a fallback to TCP would
        # hide a QUIC connection that stopped opening streams.
        fb = [l for l in cl.lines if "falling back to secondary" in l]
        check(not fb, f"quic+tcp: no dial fell back to TCP ({len(fb)} did: {fb[:1]})")


class Env(base.Env):
    pass


def main():
    import argparse
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--transport", required=True, choices=TRANSPORTS)
    known, rest = ap.parse_known_args()
    sys.argv = [sys.argv[0], *rest]

    def run_row(env, tmp):
        env.args.transport = known.transport
        run(env, tmp)
    return base.run_main(run_row, f"nv-load-{known.transport.replace('+', '-')}-",
                         ("openssl",), Env)


if __name__ == "__main__":
    sys.exit(main())
