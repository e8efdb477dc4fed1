#!/usr/bin/env python3
"""Every thread of a running nv-client says its role (`top -H`, `ps -L`), but the main one.

nv-client (SOCKS mode, with the loopback API, an HTTP CONNECT door and a -forward) runs against
nv-testserver on loopback with relays open through each door. Each thread's name, as
/proc/PID/task/*/comm shows it, is checked: only the main thread keeps the program's name
(`killall nv-client` and a process's command name go by it).
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import STARTUP_TIMEOUT, check, free_port, run_main  # noqa: E402
from fdlimit_e2e import holding_server, socks_attempt  # noqa: E402


def names(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                out[int(tid)] = f.read().strip()
        except OSError:
            pass  # ended meanwhile
    return out


def run(env, tmp):
    target = holding_server()
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    proxy = free_port()
    fwd = free_port()
    cl, socks, line = env.client(addrs["tcp"], "-stats-addr", "127.0.0.1:0",
                                 "-http-proxy", f"127.0.0.1:{proxy}",
                                 "-forward", f"127.0.0.1:{fwd}:127.0.0.1:{target}")
    check(line is not None, "client started")
    check(cl.wait_line(r"stats: listening on ") is not None, "the loopback API listens")
    held = []
    kind, s = socks_attempt(socks, target)
    check(kind == "held", f"a SOCKS relay opens ({kind})")
    held.append(s)
    c = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    check(c.recv(64).startswith(b"HTTP/1.1 200"), "a CONNECT relay opens")
    held.append(c)
    end = time.monotonic() + STARTUP_TIMEOUT
    while time.monotonic() < end:
        try:
            held.append(socket.create_connection(("127.0.0.1", fwd), timeout=10))
            break
        except OSError:
            time.sleep(0.1)
    check(cl.wait_line(r"tunnel open → ", 10) is not None, "relays are open")

    pid = cl.p.pid
    seen = names(pid)
    plain = sorted(tid for tid, n in seen.items() if n == "nv-client" and tid != pid)
    check(len(seen) > 3, f"threads listed: {sorted(set(seen.values()))}")
    check(seen.get(pid) == "nv-client", f"the main thread keeps the program's name: {seen.get(pid)}")
    check(not plain, f"no other thread is plainly \"nv-client\": {len(plain)} of {len(seen)}")
    for s in held:
        s.close()
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-thread-names-e2e-", ()))
