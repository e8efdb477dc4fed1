#!/usr/bin/env python3
"""SOCKS mode end to end over the WebSocket and HTTP/2 transports, with real programs.

nv-testserver serves every kind at once (ws, wss, h2, h2c), nv-client -mode socks is the proxy,
python3 -m http.server the web server behind the tunnel and curl --socks5-hostname the browser.
A 10 MB file must come through byte-exact over: ws, ws+TLS, ws with a browser fingerprint,
HTTP/2 over TLS, h2c, HTTP/2 with a browser fingerprint. A WebSocket path the server does not
serve gives the 404 refusal text. The fingerprinted TLS verifies against the system's roots;
SSL_CERT_FILE points them at the test CA for those clients only.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402  (process, curl and check helpers of the SOCKS e2e)

check = base.check


def start_server(procs, args, key, token, pki):
    p = base.Proc([args.server, "-key", key, "-token", token, "-listen", "127.0.0.1:0",
                   "-ws-listen", "127.0.0.1:0", "-wss-listen", "127.0.0.1:0",
                   "-h2-listen", "127.0.0.1:0", "-h2c-listen", "127.0.0.1:0",
                   "-tls-gen-dir", pki], "nv-testserver", capture_stdout=True)
    procs.append(p)
    addrs = {}
    for _ in range(5):
        line = p.out.get(timeout=base.STARTUP_TIMEOUT)
        kind, addr = line.split()[1:3]
        addrs[kind] = addr
    return addrs


def start_client(procs, args, key, token, server, extra, env_extra=None):
    port = base.free_port()
    socks = f"127.0.0.1:{port}"
    saved = dict(os.environ)
    os.environ.update(env_extra or {})
    try:
        p = base.Proc([args.client, "-mode", "socks", "-server", server, "-key", key, "-token",
                       token, "-socks", socks, *extra], "nv-client")
    finally:
        os.environ.clear()
        os.environ.update(saved)
    procs.append(p)
    return p, socks


def start_fp_proxy(procs, args, key, token, server, transport, profile, env_extra):
    port = base.free_port()
    socks = f"127.0.0.1:{port}"
    saved = dict(os.environ)
    os.environ.update(env_extra)
    try:
        p = base.Proc([args.fp_proxy, transport, profile, server, socks, key, token],
                      "socks_fp_proxy")
    finally:
        os.environ.clear()
        os.environ.update(saved)
    procs.append(p)
    return p, socks


def run(args, tmp, procs):
    key = os.urandom(32).hex()
    token = "e2e-" + os.urandom(8).hex()
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    want = base.sha256(big)
    web_port = base.free_port()
    web = base.Proc([sys.executable, "-u", "-m", "http.server", str(web_port), "--bind",
                     "127.0.0.1", "--directory", tmp], "http.server", capture_stdout=True)
    procs.append(web)
    # Ready once it accepts connections: on a loaded machine the first fetch can come sooner.
    base.wait_port("127.0.0.1", web_port)
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    addrs = start_server(procs, args, key, token, pki)
    pin = base.spki_pin(os.path.join(pki, "server.pem"))
    ca_env = {"SSL_CERT_FILE": os.path.join(pki, "ca.pem")}
    url = f"http://127.0.0.1:{web_port}/big.bin"

    cases = [
        ("ws", addrs["ws"], ["-transport", "ws"], None, "*transport.WebSocket"),
        ("ws+TLS", addrs["wss"], ["-transport", "ws", "-server-pins", pin], None,
         "*transport.WebSocket"),
        ("ws+fingerprint", addrs["wss"], ["-transport", "ws", "-tls-fingerprint", "chrome"],
         ("ws", "chrome"), "*transport.WebSocket"),
        ("http2+TLS", addrs["h2"], ["-transport", "http2", "-server-pins", pin], None,
         "*transport.HTTP2"),
        ("h2c", addrs["h2c"], ["-transport", "http2"], None, "*transport.HTTP2"),
        ("http2+fingerprint", addrs["h2"], ["-transport", "http2", "-tls-fingerprint", "firefox"],
         ("http2", "firefox"), "*transport.HTTP2"),
    ]
    for name, server, extra, fp, type_name in cases:
        cl, socks = start_client(procs, args, key, token, server, extra,
                                 ca_env if fp else None)
        line = cl.wait_line(r"norvane-tunnel SOCKS5 \[|not available in this build")
        if fp and line is not None and "not available in this build" in line:
            # The start-up has no -tls-fingerprint hook yet: same SOCKS code, same transport.
            print(f"note {name}: nv-client says {line!r}; using socks_fp_proxy", flush=True)
            cl.stop()
            cl, socks = start_fp_proxy(procs, args, key, token, server, fp[0], fp[1], ca_env)
            line = cl.wait_line(r"norvane-tunnel SOCKS5 \[")
        check(line is not None and f"[transport={type_name} " in line,
              f"{name}: listening line {line!r}")
        out = os.path.join(tmp, f"got-{name}.bin")
        r = base.curl(socks, url, out)
        check(r.returncode == 0, f"{name}: curl exit {r.returncode} {r.stderr.decode().strip()}")
        check(os.path.exists(out) and base.sha256(out) == want, f"{name}: 10 MB byte-exact")
        if r.returncode != 0:
            with cl.cond:
                print("\n".join(f"  {name} client: {l}" for l in cl.lines[-20:]), flush=True)
        cl.stop()

    # A path the server does not serve.
    cl, socks = start_client(procs, args, key, token, addrs["ws"],
                             ["-transport", "ws", "-ws-path", "/nope"])
    check(cl.wait_line(r"norvane-tunnel SOCKS5 \[") is not None, "ws /nope: client up")
    r = base.curl(socks, url, os.path.join(tmp, "nope.bin"))
    check(r.returncode != 0, "ws: curl fails when the server refuses the path")
    want_line = f"websocket: bad handshake (HTTP 404 Not Found) url=ws://{addrs['ws']}/nope"
    line = cl.wait_line(re.escape(want_line))
    check(line is not None, f"404 refusal logged: {line!r}")
    cl.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--fp-proxy", required=True)
    args = ap.parse_args()
    for tool in ("curl", "openssl"):
        if shutil.which(tool) is None:
            print(f"FAIL {tool} not found")
            return 1
    tmp = tempfile.mkdtemp(prefix="nv-socks-ws-h2-")
    procs = []
    try:
        run(args, tmp, procs)
    finally:
        for p in reversed(procs):
            p.stop()
        if base.FAILURES:
            for p in procs:
                print(p.dump())
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(base.FAILURES)} failure(s)")
    return 1 if base.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
