#!/usr/bin/env python3
"""At its descriptor limit nv-client refuses new SOCKS clients at once and says so once.

nv-client (SOCKS mode) runs against nv-testserver on loopback. Relays held open show what one
costs in descriptors (four: the client's socket and the tunnel's, one wake event each). Then
its limit is lowered with prlimit to leave room for about two more, and clients keep coming:
each must be refused (closed, or a SOCKS failure reply) straight away, none left waiting in the
listen queue or half-served, and the log tells of the shortage once for the burst, not once per
refused client. Once the held relays are released, the proxy serves again.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import STARTUP_TIMEOUT, check, clean_env, run_main, sha256  # noqa: E402

# How long a refused client may wait for its answer: far above any refusal, far below the
# SOCKS handshake's own 10 s limit that would otherwise end a half-served client.
ANSWER_WITHIN = 8


def holding_server():
    """A TCP server on loopback that accepts and holds every connection; returns its port."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(512)
    held = []

    def serve():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            held.append(c)

    threading.Thread(target=serve, daemon=True).start()
    return ls.getsockname()[1]


def serves_again(tmp, socks, web, want):
    """Fetches the page through the proxy until it comes whole (bounded); the last curl's
    complaint when it never does."""
    out = os.path.join(tmp, "got")
    end = time.monotonic() + STARTUP_TIMEOUT
    while True:
        r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--noproxy", "",
                            "--socks5-hostname", socks, "-o", out,
                            f"http://127.0.0.1:{web}/page.bin"], capture_output=True,
                           env=clean_env())
        if r.returncode == 0 and sha256(out) == want:
            return ""
        if time.monotonic() > end:
            return r.stderr.decode().strip() or "the page came changed"
        time.sleep(0.2)


def socks_attempt(socks, port):
    """One SOCKS5 CONNECT to 127.0.0.1:port. ("held", socket) when it was served; ("refused",
    None) when the proxy closed it or answered with a failure; ("hung", None) when nothing came
    within ANSWER_WITHIN seconds."""
    host, sport = socks.rsplit(":", 1)
    s = socket.create_connection((host, int(sport)), timeout=5)
    s.settimeout(ANSWER_WITHIN)
    got = b""
    try:
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        while len(got) < 12:
            chunk = s.recv(12 - len(got))
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        s.close()
        return "hung", None
    except OSError:
        got = b""
    if got == b"\x05\x00\x05\x00\x00\x01" + b"\x00" * 6:
        return "held", s
    s.close()
    return "refused", None


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def run(env, tmp):
    with open(os.path.join(tmp, "page.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024))
    want = sha256(os.path.join(tmp, "page.bin"))
    web, _ = env.http_server("127.0.0.1")
    target = holding_server()
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    cl, socks, line = env.client(addrs["tcp"])
    check(line is not None, "client started")
    pid = cl.p.pid

    held = []
    for _ in range(4):  # the first relays also start what all of them share
        kind, s = socks_attempt(socks, target)
        check(kind == "held", f"a relay opens before the limit ({kind})")
        held.append(s)
    before = fd_count(pid)
    for _ in range(20):
        kind, s = socks_attempt(socks, target)
        if s is not None:
            held.append(s)
    check(len(held) == 24, f"24 relays held ({len(held)})")
    per = (fd_count(pid) - before) / 20
    check(per <= 4, f"descriptors per relay: {per}")

    # First room for about two more relays (accepting works, the dial to the server runs
    # out), then none at all (accepting itself runs out).
    served_at_limit = 0
    refused_total = 0
    for room, tries, refused in [(10, 60, 40), (0, 20, 20)]:
        used = fd_count(pid)
        subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={used + room}:{used + room}"],
                       check=True)
        outcomes = {"held": 0, "refused": 0, "hung": 0}
        for _ in range(tries):
            kind, s = socks_attempt(socks, target)
            outcomes[kind] += 1
            if s is not None:
                held.append(s)
            if kind == "hung":
                break
        check(outcomes["hung"] == 0,
              f"room for {room}: no client beyond the limit left waiting: {outcomes}")
        check(outcomes["refused"] >= refused,
              f"room for {room}: clients beyond the limit refused: {outcomes}")
        served_at_limit += outcomes["held"]
        refused_total += outcomes["refused"]
    told = [l for l in cl.lines if "too many open files" in l]
    # One line for each burst from each place that runs out (the listener, the server dial). A
    # connection served ends a burst, and on a loaded machine the few served at the limit may
    # come between refusals: at most a line per place for each of them, and far fewer than the
    # clients refused.
    most = 2 * (1 + served_at_limit)
    check(1 <= len(told) <= most, f"the shortage told once per burst, not per client: "
                                  f"{len(told)} lines for {refused_total} refused clients "
                                  f"and {served_at_limit} served (at most {most})")

    for s in held:
        s.close()
    why = serves_again(tmp, socks, web, want)
    check(not why, f"SOCKS serves again once the relays are released: {why}")
    check(cl.p.poll() is None, "client still running")
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-fdlimit-e2e-", ("curl", "prlimit")))
