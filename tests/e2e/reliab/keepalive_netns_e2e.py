#!/usr/bin/env python3
"""A server host that vanishes without a word ends a SOCKS download within TCP keepalive's limit.

Two network namespaces of the test's own: the client's (nv-client in SOCKS mode, curl) and the
server's (nv-testserver and a site that sends a little data every 50 ms for ever), joined by a
veth pair. The tunnel runs over the WebSocket transport, whose socket has the keepalive of every
dial (the TCP transport sets its own 30 s period on top, which doubles the limit). While curl is
downloading, nftables in the server's namespace drops every packet on its link: no reset, no
FIN, nothing. The client's keepalive (15 s idle, then 9 probes 15 s apart) gives the tunnel
connection up after about 150 s, which ends the relay and curl's download. Without keepalive
the download would hang for ever.

Needs root; exit status 77 (skipped) otherwise. Run under the shared netns lock.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import STARTUP_TIMEOUT, Env, check, run_main  # noqa: E402

KEEPALIVE_LIMIT = 15 + 9 * 15  # idle time, then the unanswered probes
SLACK = 30

# A site that answers any request with an endless body, a chunk every 50 ms.
DRIP = r"""
import socket, sys, threading, time
def serve(c):
    try:
        c.recv(4096)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        while True:
            c.sendall(b"x" * 1024)
            time.sleep(0.05)
    except OSError:
        pass
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def run(env, tmp):
    tag = f"{os.getpid() % 100000}"
    cns, sns = f"nvkac{tag}", f"nvkas{tag}"
    cif, sif = f"kac{tag}", f"kas{tag}"
    env.netns = [cns, sns]
    for ns in (cns, sns):
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    sh("ip", "link", "add", cif, "netns", cns, "type", "veth", "peer", "name", sif, "netns", sns)
    sh("ip", "-n", cns, "addr", "add", "10.231.7.1/30", "dev", cif)
    sh("ip", "-n", sns, "addr", "add", "10.231.7.2/30", "dev", sif)
    sh("ip", "-n", cns, "link", "set", cif, "up")
    sh("ip", "-n", sns, "link", "set", sif, "up")
    inc = ["ip", "netns", "exec", cns]
    ins = ["ip", "netns", "exec", sns]

    drip_port = 18080
    drip = env.start(ins + [sys.executable, "-c", DRIP, str(drip_port)], "drip",
                     capture_stdout=True)
    drip.out.get(timeout=STARTUP_TIMEOUT)  # listening
    srv = env.start(ins + [env.args.server, "-key", env.key, "-token", env.token, "-listen",
                           "127.0.0.1:0", "-ws-listen", "10.231.7.2:0"], "nv-testserver",
                    capture_stdout=True)
    addrs = dict(srv.out.get(timeout=STARTUP_TIMEOUT).split()[1:3] for _ in range(2))
    socks = "127.0.0.1:1080"  # the namespace is the test's own: no other program holds it
    cl = env.start(inc + [env.args.client, "-mode", "socks", "-transport", "ws", "-server",
                          addrs["ws"], "-key", env.key, "-token", env.token, "-socks", socks,
                          "-stats-addr", ""], "nv-client")
    check(cl.wait_line(r"norvane-tunnel SOCKS5 \[") is not None, "client started")

    out = os.path.join(tmp, "drip.bin")
    curl = env.start(inc + ["curl", "-sS", "--noproxy", "", "--socks5-hostname", socks, "-o", out,
                            f"http://127.0.0.1:{drip_port}/"], "curl")
    end = time.monotonic() + STARTUP_TIMEOUT
    while time.monotonic() < end and (not os.path.exists(out) or os.path.getsize(out) < 20000):
        time.sleep(0.1)
    check(os.path.exists(out) and os.path.getsize(out) >= 20000, "download running")

    # The server host vanishes: its link drops everything, both ways.
    sh(*ins, "nft", "add table inet nvka; "
       f"add chain inet nvka in {{ type filter hook input priority -300; policy accept; }}; "
       f"add chain inet nvka out {{ type filter hook output priority -300; policy accept; }}; "
       f'add rule inet nvka in iifname "{sif}" drop; '
       f'add rule inet nvka out oifname "{sif}" drop')
    dropped = time.monotonic()
    try:
        curl.p.wait(KEEPALIVE_LIMIT + SLACK)
    except subprocess.TimeoutExpired:
        pass
    took = time.monotonic() - dropped
    # The tunnel failed under the relay: curl reads a reset (exit 56), not an end of the body.
    check(curl.p.poll() is not None,
          f"download ended ({took:.0f}s after the host vanished, exit {curl.p.poll()})")
    check(took <= KEEPALIVE_LIMIT + SLACK, f"within the keepalive limit of {KEEPALIVE_LIMIT}s")
    check(cl.wait_line(r"^tunnel closed ← 127\.0\.0\.1:") is not None, "relay ended")


class NetnsEnv(Env):
    """socks_e2e's Env, removing the test's namespaces after its processes."""
    netns = []

    def stop_all(self):
        super().stop_all()
        for ns in self.netns:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(run_main(run, "nv-keepalive-e2e-", ("curl", "nft", "ip"), NetnsEnv))
