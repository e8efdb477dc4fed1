#!/usr/bin/env python3
"""Every local listener of nv-client outlives running out of descriptors.

nv-client (SOCKS mode, with -http-proxy and -forward) runs against nv-testserver on loopback,
started with a soft descriptor limit below its hard one: the client lifts the soft limit at
start. Then its limit is lowered with prlimit and SOCKS relays are held open until accepting
fails; connections to the HTTP proxy and the forward wait meanwhile. Each listener logs its
failed accept and keeps listening: once the held connections are released, curl gets through
the SOCKS proxy, the CONNECT proxy and the forward again.
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import (STARTUP_TIMEOUT, check, clean_env, free_port, run_main,  # noqa: E402
                       sha256)


def curl(*args):
    return subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--noproxy", "", *args],
                          capture_output=True, env=clean_env())


def nofile(pid):
    """(soft, hard) descriptor limits of a process."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def socks_relay(socks, port):
    """A SOCKS5 connection through the proxy to 127.0.0.1:port, held open; None once the proxy
    no longer answers (it cannot accept)."""
    host, sport = socks.rsplit(":", 1)
    s = socket.create_connection((host, int(sport)), timeout=5)
    s.settimeout(3)
    try:
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        got = b""
        while len(got) < 12:
            chunk = s.recv(12 - len(got))
            if not chunk:
                break
            got += chunk
    except OSError:
        got = b""
    if got[:2] == b"\x05\x00" and got[2:4] == b"\x05\x00":
        return s
    s.close()
    return None


def run(env, tmp):
    with open(os.path.join(tmp, "page.bin"), "wb") as f:
        f.write(os.urandom(256 * 1024))
    want = sha256(os.path.join(tmp, "page.bin"))
    web, _ = env.http_server("127.0.0.1")
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    socks = f"127.0.0.1:{free_port()}"
    proxy = f"127.0.0.1:{free_port()}"
    fwd = free_port()
    cl = env.start(["prlimit", "--nofile=256:4096", env.args.client, "-mode", "socks",
                    "-server", addrs["tcp"], "-key", env.key, "-token", env.token,
                    "-socks", socks, "-stats-addr", "", "-http-proxy", proxy,
                    "-forward", f"{fwd}:127.0.0.1:{web}"], "nv-client")
    check(cl.wait_line(r"norvane-tunnel SOCKS5 \[") is not None, "client started")
    check(cl.wait_line(r"^forward: ") is not None and
          cl.wait_line(r"^http-proxy: listening") is not None, "proxy and forward listening")
    pid = cl.p.pid
    check(nofile(pid) == (4096, 4096), f"soft descriptor limit lifted to the hard one: "
                                      f"{nofile(pid)}")

    def fetch_all(what):
        """curl through each listener; retried a little while the freed descriptors come back."""
        for name, args in [("SOCKS", ["--socks5-hostname", socks]),
                           ("CONNECT proxy", ["-p", "-x", f"http://{proxy}"]),
                           ("forward", [])]:
            url = (f"http://127.0.0.1:{fwd}/page.bin" if name == "forward"
                   else f"http://127.0.0.1:{web}/page.bin")
            out = os.path.join(tmp, f"got-{name[0]}")
            end = time.monotonic() + STARTUP_TIMEOUT
            while True:
                r = curl(*args, "-o", out, url)
                ok = r.returncode == 0 and sha256(out) == want
                if ok or time.monotonic() > end:
                    break
                time.sleep(0.2)
            check(ok, f"{what}: {name} serves: {r.stderr.decode().strip()}")

    fetch_all("before")

    # Room for only a few relays; hold them until the SOCKS listener cannot accept.
    used = len(os.listdir(f"/proc/{pid}/fd"))
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={used + 24}:{used + 24}"], check=True)
    # Accepting fails in accept4 itself or in making the connection's wake events.
    emfile = r"(accept|eventfd): too many open files"
    held = []
    for _ in range(60):
        s = socks_relay(socks, web)
        if s is not None:
            held.append(s)
        elif cl.wait_line("^" + emfile, timeout=0.5) is not None:
            break
    check(len(held) > 0, f"held {len(held)} relays")
    check(cl.wait_line("^" + emfile) is not None, "SOCKS accept failure logged")
    waiting = []
    for addr in (proxy, f"127.0.0.1:{fwd}"):
        h, p = addr.rsplit(":", 1)
        waiting.append(socket.create_connection((h, int(p)), timeout=5))
    check(cl.wait_line("^http-proxy: accept: " + emfile) is not None,
          "HTTP proxy accept failure logged")
    check(cl.wait_line("^forward: accept: " + emfile) is not None,
          "forward accept failure logged")

    for s in waiting + held:
        s.close()
    fetch_all("after the release")
    check(cl.p.poll() is None, "client still running")
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-fds-e2e-", ("curl", "prlimit")))
