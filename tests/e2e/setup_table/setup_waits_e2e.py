#!/usr/bin/env python3
"""SOCKS clients that have connected but not finished their handshake hold no thread of nv-client.

A browser opens connections ahead of need and speaks on them later; a slow or abandoned client
says part of its greeting and stops. Each such client must cost the proxy a parked socket, not a
thread blocked in a read. This script opens many SOCKS connections to the real nv-client, sends
nothing on half and its greeting on the other half (which the proxy answers, so it has surely
taken them in), counts the proxy's threads from the kernel's list, then lets every client finish
its handshake through a real tunnel to an echo server.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402

check = base.check

CONNS = 200
SLACK = 8  # the watch, the timer service, a worker or two between tasks: never one a client
SETTLE = 30


def run(env, tmp):
    echo_port = base.serve_tcp(base.echo, 256).getsockname()[1]
    _, addrs = env.testserver("-listen", "127.0.0.1:0")
    cl, proxy, line = env.client(addrs["tcp"])
    check(line is not None, f"proxy listening ({line!r})")
    if line is None:
        return
    pid = cl.p.pid
    start = base.thread_count(pid)
    host, port = proxy.rsplit(":", 1)
    conns = []
    for i in range(CONNS):
        s = socket.create_connection((host, int(port)), timeout=60)
        conns.append(s)
    for i, s in enumerate(conns):
        if i % 2:
            s.sendall(b"\x05\x01\x00")
    answered = 0
    for i, s in enumerate(conns):
        if i % 2:
            try:
                answered += base.recv_exact(s, 2) == b"\x05\x00"
            except OSError:
                pass
    check(answered == CONNS // 2, f"the proxy answered every greeting ({answered})")
    # A thread per waiting client would show at once and stay; the bound only ends the wait.
    end = time.monotonic() + SETTLE
    n = base.thread_count(pid)
    while n > start + SLACK and time.monotonic() < end:
        time.sleep(0.1)
        n = base.thread_count(pid)
    check(n <= start + SLACK, f"{CONNS} clients mid-handshake hold no thread ({start} threads "
                              f"before, {n} now)")
    # Every request goes out before any answer is awaited: the handshake's 10 s limit counts
    # from each client's connect, and a loaded machine must not make the last ones miss it.
    target = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port)
    for i, s in enumerate(conns):
        s.sendall((b"" if i % 2 else b"\x05\x01\x00") + target)
    ok = 0
    for i, s in enumerate(conns):
        want = (b"" if i % 2 else b"\x05\x00") + b"\x05\x00\x00\x01" + bytes(6)
        try:
            if base.recv_exact(s, len(want)) != want:
                continue
            s.sendall(b"x")
            ok += base.recv_exact(s, 1) == b"x"
        except OSError:
            pass
    check(ok == CONNS, f"every client then finishes its handshake and is served ({ok} of {CONNS})")
    for s in conns:
        s.close()


if __name__ == "__main__":
    sys.exit(base.run_main(run, "nv-setup-waits-", ()))
