#!/usr/bin/env python3
"""REALITY and browser-fingerprinted TLS end to end with real programs on loopback.

nv-testserver serves REALITY (and WebSocket/HTTP/2 over TLS), nv-client -mode socks is the
proxy, python3 -m http.server the web server behind the tunnel, curl --socks5-hostname the
browser. Keys come from the openssl command-line tool. Checks: a 10 MB file through REALITY
byte-exact; an ordinary TLS client (openssl s_client) sees an ordinary site; an ordinary TLS
server (openssl s_server) and a wrong short id are refused as not presenting an Ed25519 REALITY
certificate, as is a server name the listener does not accept; a wrong public key meets the
signature-mismatch error; -mux over REALITY on both sides; -tls-fingerprint over ws and http2
with TLS carries the file too.
"""
import base64
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402
from socks_e2e import check, clean_env, curl, free_port, sha256  # noqa: E402

SHORT_ID = "7c15e08d4fa6b9c1"
SNI = "www.example.com"


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def x25519_pair(tmp, name):
    """(private, public) as unpadded base64url, made by openssl, not by our code."""
    pem = os.path.join(tmp, name + ".pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-out", pem], check=True)
    priv = subprocess.run(["openssl", "pkey", "-in", pem, "-outform", "DER"], check=True,
                          capture_output=True).stdout[-32:]
    pub = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout[-32:]
    return b64url(priv), b64url(pub)


class Env(base.Env):
    def testserver(self, nlisteners, *extra):
        return self.testserver_n(nlisteners, *extra)

    def http_server(self):
        port = free_port()
        self.start([sys.executable, "-u", "-m", "http.server", str(port), "--bind", "127.0.0.1",
                    "--directory", self.tmp], "http.server", capture_stdout=True)
        return port


def wait_http(port):
    base.wait_port("127.0.0.1", port)


def reality_args(pub, short_id=SHORT_ID, *extra, sni=SNI):
    return ["-transport", "reality", "-reality-public-key", pub, "-reality-short-id", short_id,
            "-reality-server-name", sni, *extra]


def expect_refused(env, tmp, server, client_args, text, what):
    cl, socks, _ = env.client(server, *client_args)
    r = curl(socks, "http://127.0.0.1:1/", os.path.join(tmp, "refused"))
    check(r.returncode != 0, f"{what}: curl fails")
    line = cl.wait_line(re.escape(text))
    check(line is not None and "reality: tls handshake: " + text in line,
          f"{what}: client logs {text!r}: {line!r}")
    cl.stop()


def startup_errors(env):
    """Option errors end nv-client with status 1 and one fatal line."""
    key32 = b64url(os.urandom(32))
    cases = [
        (["-transport", "reality", "-reality-public-key", "AAAA", "-reality-server-name", SNI],
         "reality-public-key: reality key: must be 32 bytes, got 3"),
        (["-transport", "reality", "-reality-public-key", key32 + "=", "-reality-server-name", SNI],
         "reality-public-key: reality key: "),
        (["-transport", "reality", "-reality-public-key", key32, "-reality-short-id", "abc",
          "-reality-server-name", SNI],
         "reality-short-id: reality short ID: encoding/hex: odd length hex string"),
        (["-transport", "reality", "-reality-public-key", key32, "-reality-short-id",
          "0102030405060708ff", "-reality-server-name", SNI],
         "reality-short-id: reality short ID: must be at most 8 bytes, got 9"),
        (["-transport", "reality", "-reality-public-key", key32],
         "reality-server-name is required for transport=reality"),
        (["-transport", "tcp", "-tls-fingerprint", "chrome"],
         "TLS fingerprint profiles are only supported for the ws and http2 transports"),
        (["-transport", "tcp", "-tls-fingerprint", "netscape"],
         'unknown fingerprint profile "netscape"'),
    ]
    for extra, want in cases:
        r = subprocess.run([env.args.client, "-mode", "socks", "-server", "127.0.0.1:1", "-key",
                            env.key, "-socks", "127.0.0.1:0", "-stats-addr", "", *extra],
                           capture_output=True, timeout=30, env=clean_env())
        err = r.stderr.decode()
        check(r.returncode == 1 and want in err, f"{extra[1:]}: exit {r.returncode}, {want!r}")


def run(env, tmp):
    startup_errors(env)
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    want = sha256(big)
    port = env.http_server()
    wait_http(port)
    url = f"http://127.0.0.1:{port}/big.bin"

    priv, pub = x25519_pair(tmp, "server")
    _, other_pub = x25519_pair(tmp, "other")

    # The REALITY listener; its ordinary site shows an ECDSA certificate.
    srv, addrs = env.testserver(
        1, "-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
        "-reality-short-ids", SHORT_ID + ",01020304", "-reality-server-names", SNI)
    reality = addrs.get("reality")
    check(reality is not None, f"listening reality line: {addrs}")
    check(srv.wait_line(re.escape(f"reality public key {pub}")) is not None,
          "server prints the public key matching openssl's")

    for fp in ["", "firefox", "safari"]:
        extra = ["-reality-fingerprint", fp] if fp else []
        cl, socks, line = env.client(reality, *reality_args(pub, SHORT_ID, *extra))
        check(line == f"norvane-tunnel SOCKS5 [transport=*transport.Reality obfs=obfs.None] "
                      f"listening on {socks} → {reality}", f"listening line ({fp!r}): {line!r}")
        # Without -reality-fingerprint the line names the default in use, never an empty value.
        check(cl.wait_line(re.escape(f"reality: server-name={SNI} fingerprint={fp or 'chrome'}")
                           + "$") is not None, f"reality log line ({fp!r})")
        out = os.path.join(tmp, f"got-{fp or 'default'}.bin")
        r = curl(socks, url, out)
        check(r.returncode == 0 and sha256(out) == want,
              f"10 MB through REALITY byte-exact ({fp!r}): {r.stderr.decode().strip()}")
        cl.stop()

    # A 4-byte short id travels as those bytes and four zeros.
    cl, socks, _ = env.client(reality, *reality_args(pub, "01020304"))
    out = os.path.join(tmp, "got-short.bin")
    r = curl(socks, url, out)
    check(r.returncode == 0 and sha256(out) == want, "short id 01020304 accepted")
    cl.stop()

    srv.stop()

    # -mux: the multiplexer over one REALITY connection, on both sides.
    srv, addrs = env.testserver(
        1, "-listen", "", "-mux", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
        "-reality-short-ids", SHORT_ID)
    cl, socks, line = env.client(addrs.get("mux+reality", ""), "-mux", *reality_args(pub))
    check(line is not None and "[transport=*transport.Mux " in line, f"-mux over REALITY: {line!r}")
    outs = [os.path.join(tmp, f"got-mux-{i}.bin") for i in range(3)]
    rs = [curl(socks, url, o) for o in outs]
    check(all(r.returncode == 0 for r in rs) and all(sha256(o) == want for o in outs),
          "three 10 MB downloads over -mux and REALITY byte-exact")
    cl.stop()
    srv.stop()
    srv, addrs = env.testserver(
        1, "-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
        "-reality-short-ids", SHORT_ID + ",01020304", "-reality-server-names", SNI)
    reality = addrs["reality"]

    # An ordinary TLS client sees an ordinary website.
    r = subprocess.run(["openssl", "s_client", "-connect", reality, "-servername", SNI,
                        "-tls1_3", "-quiet"], input=b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                       capture_output=True, timeout=30)
    check(b"<p>Hello</p>" in r.stdout, f"openssl s_client gets the site's page: {r.stdout[-80:]!r}")

    expect_refused(env, tmp, reality, reality_args(pub, "0badc0de"),
                   "server did not present an ed25519 REALITY certificate", "unknown short id")
    check(srv.wait_line(r"reality handshake: not a REALITY client, served as an ordinary site: "
                        r"reality: unknown short id") is not None, "server logs the unknown id")
    expect_refused(env, tmp, reality, reality_args(pub, sni="www.example.org"),
                   "server did not present an ed25519 REALITY certificate",
                   "server name not accepted")
    expect_refused(env, tmp, reality, reality_args(other_pub),
                   "server did not present an ed25519 REALITY certificate",
                   "wrong key, ECDSA site")
    srv.stop()

    # An ordinary TLS server nobody here wrote.
    cert, key = os.path.join(tmp, "site.pem"), os.path.join(tmp, "site.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=" + SNI], check=True, capture_output=True)
    sport = free_port()
    sserver = env.start(["openssl", "s_server", "-tls1_3", "-accept", f"127.0.0.1:{sport}",
                         "-cert", cert, "-key", key, "-www"], "s_server")
    wait_http(sport)
    expect_refused(env, tmp, f"127.0.0.1:{sport}", reality_args(pub),
                   "server did not present an ed25519 REALITY certificate", "openssl s_server")
    sserver.stop()

    # A site with an Ed25519 certificate that is not our proof: the wrong key shows as such.
    srv, addrs = env.testserver(
        1, "-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
        "-reality-short-ids", SHORT_ID, "-reality-site-cert", "ed25519")
    expect_refused(env, tmp, addrs["reality"], reality_args(other_pub),
                   "server cert signature mismatch (not our REALITY server)", "wrong key")
    srv.stop()

    # -tls-fingerprint over ws and http2 with TLS; the engine trusts the test CA as the system's.
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    srv, addrs = env.testserver(2, "-listen", "", "-wss-listen", "127.0.0.1:0", "-h2-listen",
                                "127.0.0.1:0", "-tls-gen-dir", pki)
    os.environ["SSL_CERT_FILE"] = os.path.join(pki, "ca.pem")
    try:
        for transport, kind, fp, typ in [("ws", "wss", "chrome", "*transport.WebSocket"),
                                         ("http2", "h2", "firefox120", "*transport.HTTP2"),
                                         ("ws", "wss", "randomized", "*transport.WebSocket")]:
            cl, socks, line = env.client(addrs[kind], "-transport", transport,
                                         "-tls-fingerprint", fp)
            check(line is not None and f"[transport={typ} " in line,
                  f"{transport} with {fp}: {line!r}")
            check(cl.wait_line(re.escape(f"TLS fingerprint: {fp} (")) is not None,
                  f"{transport} with {fp}: fingerprint log line")
            out = os.path.join(tmp, f"got-{transport}-{fp}.bin")
            r = curl(socks, url, out)
            check(r.returncode == 0 and sha256(out) == want,
                  f"10 MB over {transport} with -tls-fingerprint {fp}: "
                  f"{r.stderr.decode().strip()}")
            cl.stop()
    finally:
        del os.environ["SSL_CERT_FILE"]
    srv.stop()


def main():
    return base.run_main(run, "nv-reality-e2e-", ("curl", "openssl"), Env)


if __name__ == "__main__":
    sys.exit(main())
