#!/usr/bin/env python3
"""Many streams at once through nv-client: plain tcp (one tunnel connection per SOCKS
connection) against -mux (every SOCKS connection a stream of one multiplexed carrier).

N SOCKS connections share TOTAL bytes (each downloads TOTAL/N, or uploads it with -up), all at
once; the rate is TOTAL over the time from the first request to the last byte. Beside it, the
CPU time nv-client and nv-testserver spent (from /proc, user + system) per GB moved. Paths run
in turn, round by round; each cell prints the median over the rounds.

Usage: mux_streams.py --client build/client/nvclient/nv-client
                      --server build/testing/nv-testserver/nv-testserver
                      [--mib 1024] [--streams 1,10,100] [--rounds 3] [--up]
"""
import argparse
import os
import socket
import statistics
import struct
import sys
import threading
import time

# The end-to-end tests' helpers: the test server and the client as they start them, a loopback
# server and a SOCKS5 connection.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e", "socks"))
from socks_e2e import Env, recv_exact, serve_tcp, socks_connect  # noqa: E402

CHUNK = 1 << 20
TICK = os.sysconf("SC_CLK_TCK")


class Target:
    """D<len>: sends len bytes and closes. U<len>: reads len bytes, answers one byte."""

    def __init__(self):
        self.data = memoryview(os.urandom(CHUNK))
        self.port = serve_tcp(self._serve, 1024).getsockname()[1]

    def _serve(self, c):
        with c:
            head = recv_exact(c, 9)
            n = struct.unpack(">Q", head[1:])[0]
            if head[:1] == b"D":
                while n > 0:
                    k = min(n, CHUNK)
                    c.sendall(self.data[:k])
                    n -= k
                c.shutdown(socket.SHUT_WR)
                c.recv(1)
            else:
                buf = bytearray(CHUNK)
                while n > 0:
                    k = c.recv_into(buf, min(n, CHUNK))
                    if k == 0:
                        return
                    n -= k
                c.sendall(b"k")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def transfer(proxy, port, n, total, up):
    each = total // n
    errors = []
    conns = [socks_connect(proxy, port, 120) for _ in range(n)]
    go = threading.Barrier(n + 1)

    def one(s):
        try:
            go.wait()
            if up:
                s.sendall(b"U" + struct.pack(">Q", each))
                data = memoryview(bytearray(CHUNK))
                left = each
                while left > 0:
                    k = min(left, CHUNK)
                    s.sendall(data[:k])
                    left -= k
                recv_exact(s, 1)
            else:
                s.sendall(b"D" + struct.pack(">Q", each))
                buf = bytearray(CHUNK)
                got = 0
                while got < each:
                    k = s.recv_into(buf)
                    if k == 0:
                        break
                    got += k
                if got != each:
                    errors.append(f"{got} of {each}")
        except OSError as e:
            errors.append(str(e))
        finally:
            s.close()

    ts = [threading.Thread(target=one, args=(s,)) for s in conns]
    for t in ts:
        t.start()
    go.wait()
    t0 = time.monotonic()
    for t in ts:
        t.join()
    dt = time.monotonic() - t0
    if errors:
        raise RuntimeError(f"{len(errors)} transfers failed: {errors[:3]}")
    return each * n / dt / 1e6, each * n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--streams", default="1,10,100")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--up", action="store_true")
    ap.add_argument("--only", default="tcp,mux")
    a = ap.parse_args()
    env = Env(a, None)
    target = Target()
    paths = {}
    total = a.mib << 20
    results = {}
    try:
        for name in a.only.split(","):
            extra = ["-mux"] if name == "mux" else []
            srv, addrs = env.testserver_n(1, "-listen", "127.0.0.1:0", "-quiet", *extra)
            cl, socks, line = env.client(next(iter(addrs.values())), *extra)
            if line is None:
                raise RuntimeError(f"{name}: nv-client did not start\n{cl.dump()}")
            paths[name] = (socks, cl.p.pid, srv.p.pid)
        for n in [int(x) for x in a.streams.split(",")]:
            for _ in range(a.rounds):
                for name, (proxy, cpid, spid) in paths.items():
                    c0 = cpu_seconds(cpid) + cpu_seconds(spid)
                    rate, moved = transfer(proxy, target.port, n, total, a.up)
                    c1 = cpu_seconds(cpid) + cpu_seconds(spid)
                    results.setdefault((name, n), []).append((rate, (c1 - c0) / (moved / 1e9)))
        print(f"{'path':6} {'N':>5} {'MB/s':>8} {'CPU s/GB':>9}   ({'up' if a.up else 'down'}, "
              f"{a.mib} MiB shared, median of {a.rounds})")
        for (name, n), rs in results.items():
            print(f"{name:6} {n:5} {statistics.median(r for r, _ in rs):8.0f} "
                  f"{statistics.median(c for _, c in rs):9.2f}")
        if "tcp" in paths and "mux" in paths:
            for n in sorted({n for _, n in results}):
                t, m = results[("tcp", n)], results[("mux", n)]
                print(f"mux/tcp N={n}: rate {statistics.median(r for r, _ in m) / statistics.median(r for r, _ in t):.2f}, "
                      f"CPU per GB {statistics.median(c for _, c in m) / statistics.median(c for _, c in t):.2f}")
    finally:
        env.stop_all()


if __name__ == "__main__":
    sys.exit(main())
