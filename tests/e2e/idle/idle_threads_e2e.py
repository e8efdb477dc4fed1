#!/usr/bin/env python3
"""Idle connections hold no thread of nv-client, over every stream transport.

nv-testserver is the tunnel server and nv-client -mode socks the proxy; this script is the
SOCKS client and the echo server behind the tunnel. For each transport (tcp, ws, -mux over tcp
and over ws, quic) it opens many SOCKS connections, moves one byte each way on each, and then, with
all of them idle, counts the threads of nv-client from the kernel's list. A connection that
waits for input keeps no thread of its own; one that gets input again takes one up and answers.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402  (Proc, Env, helpers)

check = base.check

CONNS = 48
# Threads the proxy may have beyond its idle start (the multiplexer's session reader and
# keep-alive, the process-wide watcher, a thread or two between work and exit): far fewer
# than one per connection.
SLACK = 8
SETTLE = 30  # seconds an idle proxy gets to give its connections' threads back


def echo_round(conns, byte):
    ok = 0
    for s in conns:
        try:
            s.sendall(byte)
            if base.recv_exact(s, 1) == byte:
                ok += 1
        except OSError:
            pass
    return ok


def settle(pid, limit):
    """The proxy's thread count once it is at most limit, else the last count seen."""
    end = time.monotonic() + SETTLE
    n = base.thread_count(pid)
    while n > limit and time.monotonic() < end:
        time.sleep(0.1)
        n = base.thread_count(pid)
    return n


def run(env, tmp):
    echo_port = base.serve_tcp(base.echo, 256).getsockname()[1]
    os.makedirs(os.path.join(tmp, "pki"), exist_ok=True)
    cases = [
        ("tcp", ["-listen", "127.0.0.1:0"], []),
        ("ws", ["-listen", "", "-ws-listen", "127.0.0.1:0"], ["-transport", "ws"]),
        ("mux over tcp", ["-listen", "127.0.0.1:0", "-mux"], ["-mux"]),
        ("mux over ws", ["-listen", "", "-ws-listen", "127.0.0.1:0", "-mux"],
         ["-transport", "ws", "-mux"]),
        # One engine thread for the QUIC connection, none per stream.
        ("quic", ["-listen", "", "-tls-gen-dir", os.path.join(tmp, "pki"), "-quic-listen",
                  "127.0.0.1:0"], ["-transport", "quic"]),
    ]
    for name, sargs, cargs in cases:
        srv, addrs = env.testserver_n(1, *sargs)
        cl, proxy, line = env.client(list(addrs.values())[0], *cargs)
        check(line is not None, f"{name}: proxy listening ({line!r})")
        if line is None:
            srv.stop()
            continue
        pid = cl.p.pid
        start = base.thread_count(pid)
        conns = []
        try:
            for _ in range(CONNS):
                conns.append(base.socks_connect(proxy, echo_port, 60))
        except OSError as e:
            check(False, f"{name}: SOCKS connection {len(conns) + 1}: {e}")
        check(echo_round(conns, b"a") == CONNS, f"{name}: one byte each way on {CONNS} connections")
        n = settle(pid, start + SLACK)
        check(n <= start + SLACK,
              f"{name}: {CONNS} idle connections hold no thread ({start} threads before, {n} now)")
        check(echo_round(conns, b"b") == CONNS, f"{name}: every idle connection answers again")
        for s in conns:
            s.close()
        cl.stop()
        srv.stop()


def main():
    return base.run_main(run, "nv-idle-e2e-", ())


if __name__ == "__main__":
    sys.exit(main())
