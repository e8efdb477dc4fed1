#!/usr/bin/env python3
"""The HTTP CONNECT proxy and the TCP forward end to end with real programs on loopback.

nv-testserver is the tunnel server; nv-client (SOCKS mode, which keeps the process running)
also serves -http-proxy and -forward. python3 -m http.server and openssl s_server are the
destinations behind the tunnel, curl the client. Checks: a 10 MB file through a CONNECT tunnel
to a plain server (curl -p) and a page over TLS through the proxy, both byte-exact; the replies
to a refused destination (502), a plain GET (405), a bad destination (400) and an oversized head
(431) as raw bytes; the byte counters of /bandwidth grow with the proxied traffic; a forward
fetched with curl; a busy proxy or forward port and a malformed -forward end the start-up with
one error each.
"""
import json
import os
import re
import socket
import subprocess
import sys

# The child-process and check helpers of the SOCKS end-to-end test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import (STARTUP_TIMEOUT, check, clean_env, free_port, run_main,  # noqa: E402
                       sha256, wait_port)


def curl(*args):
    """curl with the proxy variables of the environment ignored; returns the finished process."""
    return subprocess.run(["curl", "-sS", "--max-time", "60", "--noproxy", "", *args],
                          capture_output=True, env=clean_env())


def raw_exchange(addr, data):
    """Sends data on a fresh connection to addr and returns everything read until it closes."""
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=STARTUP_TIMEOUT) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the proxy may close before taking all of an oversized head
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return got
            if not chunk:
                return got
            got += chunk


def tls_server(env, tmp):
    """openssl s_server serving the files of tmp over TLS with a fresh self-signed certificate
    for localhost; returns its port and the certificate's path."""
    cert, key = os.path.join(tmp, "tls.pem"), os.path.join(tmp, "tls.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    port = free_port()
    # -WWW serves ./<path>; paths are relative to the folder the server runs in.
    argv = ["sh", "-c", f'cd "$1" && exec openssl s_server -quiet -WWW -accept {port} '
                        f'-cert "$2" -key "$3"', "sh", tmp, cert, key]
    env.start(argv, "s_server")
    wait_port("127.0.0.1", port)
    return port, cert


def run(env, tmp):
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    want = sha256(big)
    with open(os.path.join(tmp, "page.txt"), "w") as f:
        f.write("hello over TLS through the proxy\n")
    web, _ = env.http_server("127.0.0.1")
    tls_port, cert = tls_server(env, tmp)

    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    proxy = f"127.0.0.1:{free_port()}"
    fwd_port = free_port()
    stats = f"127.0.0.1:{free_port()}"
    cl, socks, line = env.client(addrs["tcp"], "-http-proxy", proxy,
                                 "-forward", f"{fwd_port}:127.0.0.1:{web}", "-stats-addr", stats)
    check(line is not None, "client started")
    check(cl.wait_line(re.escape(f"http-proxy: listening on {proxy}")) is not None,
          "log: http-proxy: listening on <addr>")
    check(cl.wait_line(re.escape(f"forward: 127.0.0.1:{fwd_port} → 127.0.0.1:{web}")) is not None,
          "log: forward: <local> → <destination>")

    def bandwidth():
        r = curl(f"http://{stats}/bandwidth")
        return json.loads(r.stdout) if r.returncode == 0 else {}

    before = bandwidth()
    out = os.path.join(tmp, "got-connect.bin")
    r = curl("-p", "-x", f"http://{proxy}", "--fail", "-o", out,
             f"http://127.0.0.1:{web}/big.bin")
    check(r.returncode == 0, f"curl -p through the proxy: {r.stderr.decode().strip()}")
    check(os.path.exists(out) and sha256(out) == want, "10 MB through CONNECT byte-exact")
    after = bandwidth()
    check(after.get("bytesIn", 0) >= before.get("bytesIn", 0) + 10 * 1024 * 1024 and
          after.get("bytesOut", 0) > before.get("bytesOut", 0),
          f"/bandwidth counts the proxied bytes: {before} -> {after}")

    r = curl("-x", f"http://{proxy}", "--cacert", cert, "--fail",
             f"https://localhost:{tls_port}/page.txt")
    check(r.returncode == 0 and r.stdout == b"hello over TLS through the proxy\n",
          f"HTTPS through the proxy: exit {r.returncode} {r.stderr.decode().strip()}")

    # Replies the proxy writes itself, byte for byte.
    closed = free_port()
    got = raw_exchange(proxy, f"CONNECT 127.0.0.1:{closed} HTTP/1.1\r\n\r\n".encode())
    check(got == b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 b"Content-Length: 74\r\nConnection: close\r\n\r\n"
                 b"nv-client could not open the tunnel to this destination; its log says why\n",
          f"a refused destination gets 502 saying so: {got!r}")
    line = cl.wait_line(r"^http-proxy: dial tunnel: ")
    check(line is not None and line.startswith(
        f"http-proxy: dial tunnel: server rejected 127.0.0.1:{closed}: "),
        f"refusal logged: {line!r}")
    got = raw_exchange(proxy, f"GET http://127.0.0.1:{web}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    check(got == b"HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n"
                 b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 125\r\n\r\n"
                 b"nv-client's HTTP proxy only opens tunnels (CONNECT, as browsers do for "
                 b"https:// sites); for plain http:// use the SOCKS port\n",
          f"a GET gets 405 saying what to use, without Connection: close: {got!r}")
    for target in ("127.0.0.1:0", "[127.0.0.1]:80", "127.0.0.1:80/x"):
        got = raw_exchange(proxy, f"CONNECT {target} HTTP/1.1\r\n\r\n".encode())
        check(got == b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              f"CONNECT {target} gets 400: {got!r}")
    # Exactly the limit without an end of head: the proxy reads all of it, so its close does not
    # reset the connection under the reply.
    head = b"CONNECT a:1 HTTP/1.1\r\nX-Big: "
    got = raw_exchange(proxy, head + b"x" * (65536 - len(head)))
    check(got.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
          f"an oversized head gets 431: {got[:60]!r}")
    check(raw_exchange(proxy, b"") == b"", "a client that sends nothing gets nothing")

    # The forward.
    out = os.path.join(tmp, "got-forward.bin")
    r = curl("--fail", "-o", out, f"http://127.0.0.1:{fwd_port}/big.bin")
    check(r.returncode == 0 and os.path.exists(out) and sha256(out) == want,
          f"10 MB through the forward byte-exact: {r.stderr.decode().strip()}")
    cl.stop()

    # A proxy or forward port already taken ends the start-up with one plain error (its prefix
    # once), before anything else runs.
    taken = f"127.0.0.1:{web}"
    for flag, value, prefix in (("-http-proxy", taken, "http-proxy"),
                                ("-forward", f"{taken}:127.0.0.1:{web}", "forward")):
        p = subprocess.run([env.args.client, "-mode", "socks", "-server", addrs["tcp"], "-key",
                            env.key, "-token", env.token, "-socks", f"127.0.0.1:{free_port()}",
                            "-stats-addr", "", flag, value],
                           capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env())
        err = p.stderr.decode()
        want = f"{prefix}: listen tcp {taken}: bind: address already in use"
        check(p.returncode == 1 and err.rstrip().endswith(" " + want) and
              err.count(f"{prefix}:") == 1 and "SOCKS5" not in err,
              f"busy {flag} port ends the start: exit {p.returncode}, {err.strip()!r}")

    # A malformed -forward ends the start-up.
    p = subprocess.run([env.args.client, "-mode", "socks", "-server", addrs["tcp"], "-key",
                        env.key, "-token", env.token, "-socks", f"127.0.0.1:{free_port()}",
                        "-stats-addr", "", "-forward", "a:b"],
                       capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env())
    err = p.stderr.decode()
    check(p.returncode == 1 and
          'forward: expected format localAddr:remoteHost:remotePort, got "a:b"' in err,
          f"malformed -forward: exit {p.returncode}, {err.strip()!r}")
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-proxy-e2e-", ("curl", "openssl")))
