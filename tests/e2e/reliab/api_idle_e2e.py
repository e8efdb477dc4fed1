#!/usr/bin/env python3
"""The loopback API of a real nv-client stays reachable while idle connections are held.

300 connections that never send a request (more than the API's 256 connection slots) are
opened and held; curl still gets /status at once, because the oldest idle connection makes
room. A connection that sends nothing is closed by the client within its 10 s head limit.
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import check, clean_env, free_port, run_main  # noqa: E402

HELD = 300


def status(api):
    return subprocess.run(["curl", "-sS", "--fail", "--max-time", "10", "--noproxy", "",
                           f"http://{api}/status"], capture_output=True, env=clean_env())


def run(env, tmp):
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    api = f"127.0.0.1:{free_port()}"
    cl, socks, line = env.client(addrs["tcp"], "-stats-addr", api)
    check(line is not None and cl.wait_line(r"^stats: listening on ") is not None,
          "client and API started")

    host, port = api.rsplit(":", 1)
    held = [socket.create_connection((host, int(port)), timeout=10) for _ in range(HELD)]
    r = status(api)
    check(r.returncode == 0 and b'"state":"connecting"' in r.stdout,
          f"/status answered with {HELD} idle connections held: {r.stdout[:80]!r} "
          f"{r.stderr.decode().strip()}")

    # The newest held connection (never evicted by the one curl above) is closed by the head
    # limit, well before the client's 120 s keep-alive limit.
    last = held[-1]
    last.settimeout(60)
    start = time.monotonic()
    try:
        got = last.recv(1)
    except OSError:
        got = b""
    took = time.monotonic() - start
    check(got == b"" and took < 30, f"idle connection closed after {took:.1f}s without a head")
    for s in held:
        s.close()
    check(status(api).returncode == 0, "/status afterwards")
    cl.stop()
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-api-idle-e2e-", ("curl",)))
