#!/usr/bin/env python3
"""The UDP forwarder end to end with real programs on loopback.

nv-testserver is the tunnel server, nv-client -mode socks -udp-forward the forwarder, and a UDP
echo service in this script stands behind the server. Checks: datagrams sent to the local port
come back byte-exact and whole, two local senders get their own tunnel sessions and their own
answers, a server that refuses the target makes the client log the dial error, and a malformed
-udp-forward value or a port already in use stops the client with one error; a forwarder bound
beyond loopback says it is reachable from the network.
"""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import check, clean_env, run_main  # noqa: E402


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UDPEcho:
    """Answers every datagram with the same bytes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65535)
                self.sock.sendto(data, peer)
            except OSError:
                return


def sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(15)
    return s


def exchange(s, port, data):
    """Sends one datagram to the forward and returns the answer (None on timeout)."""
    s.sendto(data, ("127.0.0.1", port))
    try:
        got, _ = s.recvfrom(65535)
        return got
    except socket.timeout:
        return None


def count_lines(proc, text, want, timeout=10):
    """How many of proc's lines contain text, once want of them arrived or timeout passed."""
    end = time.monotonic() + timeout
    with proc.cond:
        while True:
            n = sum(1 for l in proc.lines if text in l)
            left = end - time.monotonic()
            if n >= want or left <= 0:
                return n
            proc.cond.wait(left)


def main():
    return run_main(run, "nv-udpfwd-e2e-", ())


def run(env, tmp):
    echo = UDPEcho()
    target = f"127.0.0.1:{echo.port}"
    srv, addrs = env.testserver()
    port = free_udp_port()
    cl, _, line = env.client(addrs["tcp"], "-udp-forward", f"{port}:{target}")
    check(line is not None, "client started")
    check(cl.wait_line(f"^udp-forward: 127.0.0.1:{port} → {target}$") is not None,
          "forwarder logs its listening line")

    a, b = sender(), sender()
    for size in (1, 512, 1400, 9000, 30000):
        data = os.urandom(size)
        check(exchange(a, port, data) == data, f"a {size}-byte datagram comes back intact")
    sent = [b"b-%d-" % i + os.urandom(100) for i in range(20)]
    check(all(exchange(b, port, d) == d for d in sent), "a second sender gets its own answers")
    check(exchange(a, port, b"a again") == b"a again", "first sender still answered")
    relays = count_lines(srv, f"udp relay → {target}", 2)
    check(relays == 2, f"one tunnel session per sender (server saw {relays})")

    # A server that refuses the target: the client logs the dial error; the datagram is lost.
    srv2, addrs2 = env.testserver("-refuse-target", "no udp here")
    port2 = free_udp_port()
    cl2, _, _ = env.client(addrs2["tcp"], "-udp-forward", f"127.0.0.1:{port2}:{target}")
    check(cl2.wait_line(f"udp-forward: 127.0.0.1:{port2} → ") is not None, "second forwarder up")
    c = sender()
    c.settimeout(1)
    c.sendto(b"refused", ("127.0.0.1", port2))
    want = f"udp-forward: tunnel dial: server rejected UDP:{target}: no udp here"
    check(cl2.wait_line("^" + want.replace(".", r"\.") + "$") is not None,
          "refused target logged as a tunnel dial error")

    def start_fails(value):
        bad = subprocess.run([env.args.client, "-mode", "socks", "-server", addrs["tcp"], "-key",
                              env.key, "-token", env.token, "-socks", "127.0.0.1:0",
                              "-stats-addr", "", "-udp-forward", value],
                             capture_output=True, env=clean_env(), timeout=60)
        return bad.returncode, bad.stderr.decode("utf-8", "replace")

    code, err = start_fails("a:b")
    check(code == 1, f"malformed -udp-forward ends the run (status {code})")
    check('udp-forward: expected format local:remoteHost:remotePort, got "a:b"' in err,
          "malformed -udp-forward gives the format error")

    # The first forwarder holds its port: a second client on it stops at once, saying why.
    code, err = start_fails(f"127.0.0.1:{port}:{target}")
    lines = [l for l in err.splitlines() if "udp-forward" in l]
    check(code == 1 and len(lines) == 1 and lines[0].endswith(
        f"udp-forward listen 127.0.0.1:{port}: bind: address already in use"),
          f"a busy port ends the start with one error: {code} {err.strip()[-300:]!r}")

    port3 = free_udp_port()
    cl3, _, _ = env.client(addrs["tcp"], "-udp-forward", f"0.0.0.0:{port3}:{target}")
    check(cl3.wait_line(f"^udp-forward: 0.0.0.0:{port3} is reachable from the network without "
                        "authentication") is not None, "a forwarder beyond loopback warns")


if __name__ == "__main__":
    sys.exit(main())
