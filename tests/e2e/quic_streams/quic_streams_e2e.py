#!/usr/bin/env python3
"""SOCKS mode over -transport quic under a browser's kind of load, with the real programs.

nv-testserver serves QUIC on loopback, nv-client -mode socks -transport quic is the proxy, and a
small TCP target in this script sends each connection the bytes it asks for (or echoes them), so
every check is byte-exact. One case per run (--case):
- sequential: 110 SOCKS connections one after the other, each closed before the next; every one
  gets its bytes (a QUIC connection grants a limited number of streams and must keep granting).
- closed: 8 downloads, each read for 1000 bytes and then closed with the rest unread once the
  path is full; a new connection then gets its bytes (what the closed ones left behind must not
  keep the QUIC connection's flow control).
- paused: an echo connection, then 8 downloads whose readers never read; a new connection gets
  its bytes and the old echo still answers (paused streams must not hold up the others).
- concurrent: 100 downloads at once, then 1000 at once; all complete.
No client line may blame -server's address for a sign-in that timed out on a live connection.
"""
import os
import resource
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402

check = base.check
recv_exact = base.recv_exact
BLOB = os.urandom(8 << 20)
IO_TIMEOUT = 30


class Target:
    """TCP target. A connection sends b"G" + size + tag (8 bytes each, big-endian) and gets size
    bytes of BLOB (repeated as needed), or b"E" and gets back whatever it sends."""

    def __init__(self):
        self.lock = threading.Lock()
        self.written = {}  # tag -> bytes handed to the socket so far
        self.finished = set()
        self.port = base.serve_tcp(self._serve, 4096).getsockname()[1]

    def _serve(self, c):
        try:
            kind = recv_exact(c, 1)
            if kind == b"E":
                base.echo(c)
                return
            size, tag = struct.unpack(">QQ", recv_exact(c, 16))
            sent = 0
            while sent < size:
                off = sent % len(BLOB)
                n = c.send(BLOB[off:off + min(size - sent, len(BLOB) - off, 65536)])
                sent += n
                with self.lock:
                    self.written[tag] = sent
            with self.lock:
                self.finished.add(tag)
        except OSError:
            pass
        finally:
            c.close()

    def progress(self, tag):
        with self.lock:
            return self.written.get(tag, 0), tag in self.finished


def expected(size):
    reps = BLOB * (size // len(BLOB) + 1)
    return reps[:size]


def socks_connect(socks, port, rcvbuf=None):
    return base.socks_connect(socks, port, IO_TIMEOUT, rcvbuf)


def download(socks, port, size, tag, rcvbuf=None):
    """Asks for size bytes; returns the open socket (nothing read yet)."""
    s = socks_connect(socks, port, rcvbuf)
    s.sendall(b"G" + struct.pack(">QQ", size, tag))
    return s


def fetch(socks, port, size, tag):
    """A whole download; None when it matched byte for byte, else what went wrong."""
    # Where it failed tells a refused set-up from a transfer cut part way.
    got = bytearray()
    at = "SOCKS set-up"
    try:
        s = download(socks, port, size, tag)
        at = "transfer"
        try:
            while len(got) < size:
                b = s.recv(size - len(got))
                if not b:
                    raise OSError("end of stream")
                got += b
        finally:
            s.close()
        return None if got == expected(size) else "bytes differ"
    except OSError as e:
        return f"{at}: {type(e).__name__}: {e} after {len(got)} of {size} bytes"


def wait_path_full(target, tag, limit=15.0):
    """Waits until the target has sent everything or has been held up for half a second (the
    whole path is full): progress is what is watched, not a fixed time."""
    end = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while time.monotonic() < end:
        n, done = target.progress(tag)
        if done:
            return n
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since > 0.5 and n > 0:
            return n
        time.sleep(0.02)
    return target.progress(tag)[0]


def start(env, tmp):
    pki = os.path.join(tmp, "pki")
    os.makedirs(pki, exist_ok=True)
    srv, addrs = env.testserver_n(1, "-listen", "", "-tls-gen-dir", pki, "-quic-listen",
                                  "127.0.0.1:0")
    cl, socks, line = env.client(addrs["quic"], "-transport", "quic")
    check(line is not None and "transport=*transport.QUIC" in line, f"client up: {line!r}")
    return srv, cl, socks


def no_address_blame(cl):
    bad = [l for l in cl.lines if "is -server the tunnel server's address" in l]
    check(not bad, f"no line blames -server's address: {bad[:3]}")


def case_sequential(env, tmp, target):
    srv, cl, socks = start(env, tmp)
    failed = []
    for i in range(110):
        err = fetch(socks, target.port, 10000 + i, 1000 + i)
        if err:
            failed.append((i + 1, err))
    check(not failed, f"110 sequential connections byte-exact; failed: {failed[:5]} "
                      f"({len(failed)} in all)")
    no_address_blame(cl)


def case_closed(env, tmp, target):
    srv, cl, socks = start(env, tmp)
    for i in range(8):
        tag = 2000 + i
        try:
            s = download(socks, target.port, 64 << 20, tag)
            head = recv_exact(s, 1000)
            check(head == BLOB[:1000], f"download {i + 1}: first 1000 bytes")
            wait_path_full(target, tag)
            s.close()
        except OSError as e:
            check(False, f"download {i + 1} to be closed unread: {e}")
    err = fetch(socks, target.port, 3 << 20, 2100)
    check(err is None, f"after 8 downloads closed with unread data, a new one: {err}")
    no_address_blame(cl)


def case_paused(env, tmp, target):
    srv, cl, socks = start(env, tmp)
    try:
        echo = socks_connect(socks, target.port)
        echo.sendall(b"E" + b"first")
        check(recv_exact(echo, 5) == b"first", "echo before the paused readers")
    except OSError as e:
        check(False, f"echo connection: {e}")
        return
    paused = []
    for i in range(8):
        tag = 3000 + i
        try:
            paused.append(download(socks, target.port, 64 << 20, tag, rcvbuf=4096))
        except OSError as e:
            check(False, f"paused download {i + 1}: {e}")
    for i in range(len(paused)):
        wait_path_full(target, 3000 + i)
    err = fetch(socks, target.port, 3 << 20, 3100)
    check(err is None, f"a new connection beside 8 paused readers: {err}")
    try:
        echo.sendall(b"second")
        check(recv_exact(echo, 6) == b"second", "the old echo still answers")
    except OSError as e:
        check(False, f"the old echo still answers: {e}")
    for s in paused:
        s.close()
    echo.close()
    no_address_blame(cl)


def concurrent(socks, port, n, size, base_tag):
    results = [None] * n

    def one(i):
        results[i] = fetch(socks, port, size, base_tag + i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [(i, r) for i, r in enumerate(results) if r]


def case_concurrent(env, tmp, target):
    srv, cl, socks = start(env, tmp)
    failed = concurrent(socks, target.port, 100, 1 << 20, 10000)
    check(not failed, f"100 concurrent 1 MiB downloads byte-exact; failed {len(failed)}: "
                      f"{failed[:5]}")
    failed = concurrent(socks, target.port, 1000, 32 << 10, 20000)
    check(not failed, f"1000 concurrent 32 KiB downloads byte-exact; failed {len(failed)}: "
                      f"{failed[:5]}")
    no_address_blame(cl)


CASES = {"sequential": case_sequential, "closed": case_closed, "paused": case_paused,
         "concurrent": case_concurrent}


def main():
    args = sys.argv[1:]
    i = args.index("--case")
    name = args[i + 1]
    del sys.argv[i + 1:i + 3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threading.stack_size(256 << 10)
    target = Target()
    return base.run_main(lambda env, tmp: CASES[name](env, tmp, target),
                         f"nv-quic-{name}-e2e-", ())


if __name__ == "__main__":
    sys.exit(main())
