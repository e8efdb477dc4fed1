#!/usr/bin/env python3
"""Whole transfers through the tunnel when one end closes right after its last byte.

nv-testserver is the tunnel server and nv-client -mode socks the proxy, over the transport,
obfuscator and sequencing named on the command line. Behind the tunnel this script serves a source, which sends
a seeded pseudo-random stream of the length asked for and closes as soon as its last byte is
written, and a sink, which counts and hashes what it reads until the end of the stream.
- Downloads: each local reader takes the stream at a steady pace (a player, a slow link), so the
  end of the stream is still on its way through the tunnel well after the source has closed; it
  reads to the end of the stream and must get every byte, in order, and nothing more.
- Uploads: each local writer sends the stream and ends its sending side right after its last
  byte; the sink must read every byte, in order, before the end of the stream.
Every transfer is checked byte for byte; the test fails on the first run that loses bytes and
prints how many of each kind came through whole.

Also a measuring tool: --downloads, --uploads, --size, --parallel and --pace set the load.
"""
import argparse
import hashlib
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
sys.path.insert(0, os.path.join(HERE, "..", "transport_load"))
import socks_e2e as base  # noqa: E402
import transport_load_e2e as load  # noqa: E402  (stream_bytes, socks_connect, recv_exact)

check = base.check
TIMEOUT = 60  # one transfer, on a loaded machine


class Ends:
    """The source and the sink behind the tunnel, in this process."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.uploaded = {}  # seed -> (bytes read, sha256) once the sink read the end of stream
        self.source = self._serve(self._source)
        self.sink = self._serve(self._sink)

    def _serve(self, handler):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.bind(("127.0.0.1", 0))
        ls.listen(512)

        def accept():
            while True:
                c, _ = ls.accept()
                threading.Thread(target=handler, args=(c,), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()
        return ls.getsockname()[1]

    @staticmethod
    def _request(c):
        req = b""
        while not req.endswith(b"\n"):
            b = c.recv(1)
            if not b:
                raise OSError("no request")
            req += b
        return (int(x) for x in req.split())

    def _source(self, c):
        """Reads "seed length\\n", sends that many bytes of the seed's stream and closes."""
        with c:
            try:
                seed, n = self._request(c)
                c.sendall(load.stream_bytes(seed, 0, n))
            except OSError:
                pass

    def _sink(self, c):
        """Reads "seed\\n", then counts and hashes everything up to the end of the stream."""
        seed, got, h = None, 0, hashlib.sha256()
        with c:
            try:
                (seed,) = self._request(c)
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
                    got += len(b)
                    h.update(b)
            except OSError as e:
                got = f"{got} bytes, then {e}"
        if seed is not None:
            with self.cond:
                self.uploaded[seed] = (got, h.hexdigest())
                self.cond.notify_all()

    def upload_of(self, seed, timeout):
        with self.cond:
            self.cond.wait_for(lambda: seed in self.uploaded, timeout)
            return self.uploaded.get(seed)


def download(env, seed):
    """None when the stream came whole, else what went wrong."""
    size, pace = env.args.size, env.args.pace
    s = load.socks_connect(env.socks, env.ends.source)
    with s:
        s.settimeout(TIMEOUT)
        s.sendall(f"{seed} {size}\n".encode())
        got = bytearray()
        # A steady reader: `pace` bytes per second, in reads of at most 64 KiB.
        start = time.monotonic()
        while True:
            if pace:
                due = start + len(got) / pace
                if due > time.monotonic():
                    time.sleep(due - time.monotonic())
            b = s.recv(65536)
            if not b:
                break
            got += b
    if len(got) != size:
        return f"{len(got)} of {size} bytes"
    if bytes(got) != load.stream_bytes(seed, 0, size):
        return "bytes differ"
    return None


def upload(env, seed):
    size = env.args.size
    data = load.stream_bytes(seed, 0, size)
    s = load.socks_connect(env.socks, env.ends.sink)
    with s:
        s.settimeout(TIMEOUT)
        s.sendall(f"{seed}\n".encode() + data)
        s.shutdown(socket.SHUT_WR)
        # The proxy ends the stream once the tunnel has ended it.
        while s.recv(65536):
            pass
    got = env.ends.upload_of(seed, TIMEOUT)
    if got is None:
        return "the sink never saw the end of the stream"
    n, digest = got
    if n != size:
        return f"{n} of {size} bytes"
    if digest != hashlib.sha256(data).hexdigest():
        return "bytes differ"
    return None


def run_all(env, what, fn, count, first_seed):
    """Runs count transfers, env.args.parallel at a time; returns the failures."""
    failures = []
    lock = threading.Lock()
    seeds = list(range(first_seed, first_seed + count))

    def worker():
        while True:
            with lock:
                if not seeds:
                    return
                seed = seeds.pop(0)
            try:
                err = fn(env, seed)
            except OSError as e:
                err = str(e)
            if err:
                with lock:
                    failures.append(f"{what} {seed}: {err}")

    ts = [threading.Thread(target=worker) for _ in range(env.args.parallel)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return failures


def run(env, tmp):
    a = env.args
    env.ends = Ends()
    cl, env.socks = load.start(env, tmp, a.transport)
    if cl.p.poll() is not None:
        return
    name = f"-obfs {a.obfs}" + (" -replay-protect" if a.seq else "") + f" over {a.transport}"
    mb = a.size / (1 << 20)
    for what, fn, count, first in (("download", download, a.downloads, 1),
                                   ("upload", upload, a.uploads, 100_000)):
        if not count:
            continue
        t0 = time.monotonic()
        failures = run_all(env, what, fn, count, first)
        print(f"note {name}: {count - len(failures)}/{count} {what}s of {mb:g} MB whole "
              f"({time.monotonic() - t0:.1f} s)", flush=True)
        check(not failures, f"{name}: every {what} of {mb:g} MB arrives whole when its sender "
                            f"closes right after the last byte: {len(failures)} of {count} "
                            f"lost bytes {failures[:3]}")
    check(cl.p.poll() is None, "client still running")


class Env(base.Env):
    """Both programs get the obfuscator and sequencing under test, whatever the transport."""

    def testserver_n(self, n, *extra):
        a = self.args
        return super().testserver_n(n, *extra, "-obfs", a.obfs, *(["-seq"] if a.seq else []))

    def client(self, server, *extra):
        a = self.args
        return super().client(server, *extra, "-obfs", a.obfs,
                              *(["-replay-protect"] if a.seq else []))


def main():
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--obfs", default="noise")
    ap.add_argument("--seq", action="store_true")
    ap.add_argument("--transport", default="tcp", choices=load.TRANSPORTS)
    ap.add_argument("--downloads", type=int, default=24)
    ap.add_argument("--uploads", type=int, default=24)
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--pace", type=int, default=2 << 20, help="download bytes per second, 0 free")
    known, rest = ap.parse_known_args()
    sys.argv = [sys.argv[0], *rest]

    def run_with(env, tmp):
        env.args.__dict__.update(vars(known))
        run(env, tmp)
    return base.run_main(run_with, "nv-transfer-end-", ("openssl",), Env)


if __name__ == "__main__":
    sys.exit(main())
