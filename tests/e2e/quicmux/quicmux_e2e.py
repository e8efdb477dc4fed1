#!/usr/bin/env python3
"""SOCKS mode over quic, quic+tcp and -mux, end to end with real programs on loopback.

nv-testserver is the tunnel server, nv-client -mode socks the proxy, python3 -m http.server the
web site behind the tunnel and curl --socks5-hostname the browser. Checks:
- quic: files come through; two SOCKS connections share one QUIC connection (one client UDP
  port on the server's lines); after the server ends the connection, the next dial carries
  0-RTT data (the server's count grows), and with 0-RTT refused the dial still works.
- quic+tcp: without a UDP listener the first dial logs the fallback line and later ones go to
  TCP without a word, all working; with one, no fallback line.
- -mux over each carrier the test server offers (tcp, tls, ws, h2 when built): two streams share
  one carrier connection.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402  (Proc, Env, curl, helpers)

check = base.check


def fetch(env, socks, url, tmp, name):
    out = os.path.join(tmp, name)
    r = base.curl(socks, url, out)
    ok = r.returncode == 0 and base.sha256(out) == env.want
    check(ok, f"{name}: file through the tunnel (exit {r.returncode} {r.stderr.decode().strip()})")
    return ok


def server_lines(srv, rx):
    with srv.cond:
        return [l for l in srv.lines if re.search(rx, l)]


def run(env, tmp):
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024))
    env.want = base.sha256(big)
    port, host = env.http_server("127.0.0.1")
    url = f"http://127.0.0.1:{port}/big.bin"
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)

    # quic, resuming after the server ends the connection.
    srv, addrs = env.testserver_n(1, "-listen", "", "-tls-gen-dir", pki, "-quic-listen",
                                  "127.0.0.1:0", "-quic-close-on-stream-end")
    cl, socks, line = env.client(addrs["quic"], "-transport", "quic")
    check(line is not None and "transport=*transport.QUIC" in line, f"quic listening line: {line!r}")
    fetch(env, socks, url, tmp, "quic-1")
    fetch(env, socks, url, tmp, "quic-2")
    lines = server_lines(srv, r"^quic: stream from ")
    check(len(lines) == 2, f"two QUIC streams seen: {lines}")
    early = [int(re.search(r"0-RTT bytes so far: (\d+)", l).group(1)) for l in lines]
    # On a loaded machine the first bytes can miss the short first-flight wait and go right
    # after the handshake instead; each further fetch is another resumed dial.
    n = 2
    while len(early) >= 2 and early[-1] == 0 and n < 5:
        n += 1
        fetch(env, socks, url, tmp, f"quic-{n}")
        lines = server_lines(srv, r"^quic: stream from ")
        early = [int(re.search(r"0-RTT bytes so far: (\d+)", l).group(1)) for l in lines]
    check(len(early) >= 2 and early[0] == 0 and early[-1] > 0,
          f"a dial after the server closed the connection carried 0-RTT data: {early}")
    toks = [int(re.search(r"valid tokens: (\d+)", l).group(1)) for l in lines]
    check(len(toks) >= 2 and toks[0] == 0 and all(t >= 1 for t in toks[1:]),
          f"every later connection presented a NEW_TOKEN token: {toks}")
    cl.stop()
    srv.stop()

    # quic with 0-RTT refused: the resumed dial still works.
    srv, addrs = env.testserver_n(1, "-listen", "", "-tls-gen-dir", pki, "-quic-listen",
                                  "127.0.0.1:0", "-quic-close-on-stream-end", "-quic-no-0rtt")
    cl, socks, _ = env.client(addrs["quic"], "-transport", "quic")
    fetch(env, socks, url, tmp, "quic-norrt-1")
    fetch(env, socks, url, tmp, "quic-norrt-2")
    lines = server_lines(srv, r"^quic: stream from ")
    check(len(lines) == 2 and all("0-RTT bytes so far: 0," in l for l in lines),
          f"refused 0-RTT: no early bytes, both dials served: {lines}")
    cl.stop()
    srv.stop()

    # Two SOCKS connections at once on one QUIC connection.
    srv, addrs = env.testserver_n(1, "-listen", "", "-tls-gen-dir", pki, "-quic-listen",
                                  "127.0.0.1:0")
    cl, socks, _ = env.client(addrs["quic"], "-transport", "quic")
    procs = [subprocess.Popen(["curl", "-sS", "--fail", "--noproxy", "", "--socks5-hostname",
                               socks, "-o", os.path.join(tmp, f"par{i}"), url], env=base.clean_env())
             for i in range(2)]
    rcs = [p.wait(timeout=120) for p in procs]
    check(rcs == [0, 0], f"two parallel fetches over quic: {rcs}")
    peers = {re.search(r"stream from (\S+)", l).group(1)
             for l in server_lines(srv, r"^quic: stream from ")}
    check(len(peers) == 1, f"both streams came from one QUIC connection: {peers}")
    cl.stop()
    srv.stop()

    # quic+tcp without a UDP listener: the first dial falls back with one line; the next one
    # goes to TCP at once (the failed QUIC path is left alone for a while).
    srv, addrs = env.testserver_n(1, "-listen", "127.0.0.1:0")
    cl, socks, line = env.client(addrs["tcp"], "-transport", "quic+tcp")
    check(line is not None and "transport=*transport.Fallback" in line,
          f"quic+tcp listening line: {line!r}")
    fetch(env, socks, url, tmp, "qt-1")
    fetch(env, socks, url, tmp, "qt-2")
    fb = [l for l in cl.lines if re.search(
        r"^transport\[quic\+tcp\]: primary failed \(.+\), falling back to secondary$", l)]
    check(len(fb) == 1, f"one fallback line, for the first dial: {fb}")
    cl.stop()
    srv.stop()

    # quic+tcp with a UDP listener on the same port: QUIC carries it, no fallback line.
    tport = base.free_port()
    srv, addrs = env.testserver_n(2, "-listen", f"127.0.0.1:{tport}", "-tls-gen-dir", pki,
                                  "-quic-listen", f"127.0.0.1:{tport}")
    cl, socks, _ = env.client(f"127.0.0.1:{tport}", "-transport", "quic+tcp")
    fetch(env, socks, url, tmp, "qt-udp")
    check(not [l for l in cl.lines if "falling back" in l], "no fallback line with a UDP listener")
    check(len(server_lines(srv, r"^quic: stream from ")) == 1, "the dial went over QUIC")
    cl.stop()
    srv.stop()

    # -mux over every carrier kind the server offers: two streams, one carrier.
    kinds = [("tcp", ["-listen", "127.0.0.1:0"], ["-transport", "tcp"]),
             ("tls", ["-listen", "", "-tls-listen", "127.0.0.1:0", "-tls-gen-dir", pki],
              ["-transport", "tcp", "-tls", "-tls-skip-verify"])]
    help_text = subprocess.run([env.args.server, "-h"], capture_output=True).stderr.decode()
    if "-ws-listen" in help_text:
        kinds.append(("ws", ["-listen", "", "-ws-listen", "127.0.0.1:0"], ["-transport", "ws"]))
    if "-h2c-listen" in help_text:
        kinds.append(("h2c", ["-listen", "", "-h2c-listen", "127.0.0.1:0"], ["-transport", "http2"]))
    for kind, sargs, cargs in kinds:
        srv, addrs = env.testserver_n(1, *sargs, "-mux")
        addr = list(addrs.values())[0]
        check(list(addrs)[0] == "mux+" + kind, f"mux listening kind for {kind}: {list(addrs)}")
        cl, socks, line = env.client(addr, *cargs, "-mux")
        check(line is not None and "transport=*transport.Mux" in line,
              f"-mux over {kind}: listening line {line!r}")
        fetch(env, socks, url, tmp, f"mux-{kind}-1")
        fetch(env, socks, url, tmp, f"mux-{kind}-2")
        carriers = server_lines(srv, r"accepted|connection from|session from")
        conns = subprocess.run(["ss", "-Htn", "state", "established", "dport", "=",
                                ":" + addr.rsplit(":", 1)[1]], capture_output=True).stdout
        n = len([l for l in conns.decode().splitlines() if l.strip()])
        check(n == 1, f"-mux over {kind}: one carrier connection for both streams ({n})")
        cl.stop()
        srv.stop()


def main():
    return base.run_main(run, "nv-quicmux-e2e-", ("curl", "ss"))


if __name__ == "__main__":
    sys.exit(main())
