#!/usr/bin/env python3
"""SOCKS mode end to end with real programs on loopback.

nv-testserver is the tunnel server, nv-client -mode socks the proxy, python3 -m http.server the
web server behind the tunnel and curl --socks5-hostname the browser. Checks: a 10 MB file comes
through byte-exact for targets by name, IPv4 and IPv6 literal; a refused target makes curl fail
and the client logs the refusal; sign-in by a renewed token (-token-out), an identity key pair
and a device key; TLS to the server with a pin (match and mismatch) and with a
client certificate.
"""
import argparse
import hashlib
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []
# The standard logger's "YYYY/MM/DD HH:MM:SS " prefix.
DATE_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STARTUP_TIMEOUT = 30
# Lines that tell why connections were cut short (a relay out of threads, a reset): a load test
# may have said them long before its last lines, which are all a failure shows otherwise.
CUT_LINE = re.compile(r"relay: |reset|no thread", re.IGNORECASE)


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


class Proc:
    """A child process whose standard error (and optionally output) lines are collected."""

    def __init__(self, argv, name, capture_stdout=False, env=None):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.p = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if capture_stdout else subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=env if env is not None else clean_env())
        self.out = queue.Queue()
        self.err_pump = threading.Thread(target=self._pump, args=(self.p.stderr, None),
                                         daemon=True)
        self.err_pump.start()
        if capture_stdout:
            threading.Thread(target=self._pump, args=(self.p.stdout, self.out), daemon=True).start()

    def _pump(self, stream, q):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            line = DATE_PREFIX.sub("", line, count=1)
            if q is not None:
                q.put(line)
                continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=STARTUP_TIMEOUT):
        """The first collected line that matches pattern (a regular expression), or None."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.5))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

    def dump(self):
        with self.cond:
            earlier = [l for l in self.lines[:-40] if CUT_LINE.search(l)][-40:]
            shown = earlier + (["..."] if earlier else []) + self.lines[-40:]
            return "\n".join(f"  [{self.name}] {l}" for l in shown)


def clean_env():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.setdefault("PATH", "/usr/bin:/bin")
    return env


def free_port(host="127.0.0.1"):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(host, port, timeout=STARTUP_TIMEOUT):
    """Waits until something accepts connections at host:port (a server still starting)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def recv_exact(s, n):
    """Exactly n bytes from s; OSError when the stream ends first."""
    out = bytearray()
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise OSError(f"end of stream after {len(out)} of {n} bytes")
        out += b
    return bytes(out)


def socks_connect(proxy, port, timeout, rcvbuf=None):
    """A connection through the SOCKS5 proxy at proxy ("host:port") to 127.0.0.1:port, once the
    proxy has answered that it is made; OSError otherwise. rcvbuf, when given, is set before the
    connection is made (the window a reader that never reads offers)."""
    host, pport = proxy.rsplit(":", 1)
    s = socket.socket()
    try:
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect((host, int(pport)))
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            raise OSError("no method selection")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
        rep = recv_exact(s, 10)
        if rep[1] != 0:
            raise OSError(f"SOCKS reply {rep[1]}")
        return s
    except BaseException:
        s.close()
        raise


def serve_tcp(handler, backlog=128, rcvbuf=None):
    """A socket listening on a free loopback port; each connection it accepts goes to
    handler(conn) on a thread of its own, until the socket is closed."""
    ls = socket.socket()
    if rcvbuf:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    ls.bind(("127.0.0.1", 0))
    ls.listen(backlog)

    def accept():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return ls


def echo(c):
    """A serve_tcp handler: sends back what comes in until the peer ends; closes c."""
    with c:
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)
        except OSError:
            pass


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def settle_threads(pid, limit, bound):
    """The thread count of pid once it is at most limit, else the last count seen within bound
    seconds."""
    end = time.monotonic() + bound
    n = thread_count(pid)
    while n > limit and time.monotonic() < end:
        time.sleep(0.1)
        n = thread_count(pid)
    return n


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def spki_pin(cert_path):
    """The server pin computed by openssl, independently of the client's own code."""
    pub = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-pubkey"],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         check=True, capture_output=True).stdout
    return "sha256:" + hashlib.sha256(der).hexdigest()


class Env:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.key = os.urandom(32).hex()
        self.token = "e2e-" + os.urandom(8).hex()
        self.procs = []

    def start(self, argv, name, capture_stdout=False):
        p = Proc(argv, name, capture_stdout)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop()

    def testserver(self, *extra):
        return self.testserver_n(1 + sum(1 for e in extra if e == "-tls-listen"), *extra)

    def testserver_n(self, n, *extra):
        """Starts nv-testserver; returns it and {kind: address} from its n listening lines."""
        p = self.start([self.args.server, "-key", self.key, "-token", self.token, *extra],
                       "nv-testserver", capture_stdout=True)
        addrs = {}
        for _ in range(n):
            line = p.out.get(timeout=STARTUP_TIMEOUT)
            kind, addr = line.split()[1:3]
            addrs[kind] = addr
        return p, addrs

    def client(self, server, *extra):
        # A port found free may be taken by a parallel test before the client binds it; only
        # that start is tried again on another port, any other failure is the caller's to see.
        for _ in range(5):
            port = free_port()
            socks = f"127.0.0.1:{port}"
            p = self.start([self.args.client, "-mode", "socks", "-server", server, "-key",
                            self.key, "-token", self.token, "-socks", socks, "-stats-addr", "",
                            *extra], "nv-client")
            line = p.wait_line(r"norvane-tunnel SOCKS5 \[")
            if line is None and p.p.poll() is not None:
                p.err_pump.join(10)  # the exit may come before its last line is collected
            if line is not None or p.wait_line(f"listen tcp {socks}: bind: address already "
                                               "in use", timeout=0) is None:
                break
            p.stop()
            self.procs.remove(p)
        return p, socks, line

    def http_server(self, bind):
        port = free_port(bind)
        p = self.start([sys.executable, "-u", "-m", "http.server", str(port), "--bind", bind,
                        "--directory", self.tmp], "http.server", capture_stdout=True)
        host = f"[{bind}]" if ":" in bind else bind
        wait_port(bind, port)
        return port, host


def ed25519_key_file(path):
    """Writes a key file in the client's hex form (seed then public key); returns the public hex."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization as ser
    k = Ed25519PrivateKey.generate()
    seed = k.private_bytes(ser.Encoding.Raw, ser.PrivateFormat.Raw, ser.NoEncryption())
    pub = k.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write((seed + pub).hex() + "\n")
    return pub.hex()


def curl(socks, url, out):
    return subprocess.run(
        ["curl", "-sS", "--fail", "--max-time", "120", "--noproxy", "", "--socks5-hostname",
         socks, "-o", out, url], capture_output=True, env=clean_env())


def run_main(run, prefix, tools, env_class=None):
    """The common driver of these tests: parses --client/--server, checks the tools, runs
    run(env, tmp) in a fresh folder, stops every process, and prints the processes' last
    lines when a check failed. Returns the exit status."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    args = ap.parse_args()
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"FAIL {tool} not found")
            return 1
    tmp = tempfile.mkdtemp(prefix=prefix)
    env = (env_class or Env)(args, tmp)
    try:
        run(env, tmp)
    finally:
        env.stop_all()
        if FAILURES:
            for p in env.procs:
                print(p.dump())
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(FAILURES)} failure(s)")
    return 1 if FAILURES else 0


def main():
    return run_main(run, "nv-socks-e2e-", ("curl", "openssl"))


def run(env, tmp):
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    want = sha256(big)
    port4, _ = env.http_server("127.0.0.1")
    port6, _ = env.http_server("::1")

    # Plain TCP transport.
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    cl, socks, line = env.client(addrs["tcp"])
    check(line == f"norvane-tunnel SOCKS5 [transport=*transport.TCP obfs=obfs.None] listening on "
                  f"{socks} → {addrs['tcp']}" if line else False,
          f"listening line: {line!r}")
    for name, url, target in [
        ("name", f"http://localhost:{port4}/big.bin", f"localhost:{port4}"),
        ("IPv4", f"http://127.0.0.1:{port4}/big.bin", f"127.0.0.1:{port4}"),
        ("IPv6", f"http://[::1]:{port6}/big.bin", f"[::1]:{port6}"),
    ]:
        out = os.path.join(tmp, f"got-{name}.bin")
        r = curl(socks, url, out)
        check(r.returncode == 0, f"curl by {name}: exit {r.returncode} {r.stderr.decode().strip()}")
        check(os.path.exists(out) and sha256(out) == want, f"10 MB by {name} byte-exact")
        check(cl.wait_line(re.escape(f"tunnel open → {target}")) is not None,
              f"log: tunnel open → {target}")

    # Many clients at once, each with its own tunnel.
    small = os.path.join(tmp, "small.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(1024 * 1024))
    small_sum = sha256(small)
    outs = [os.path.join(tmp, f"par-{i}.bin") for i in range(16)]
    procs = [subprocess.Popen(["curl", "-sS", "--fail", "--max-time", "120", "--noproxy", "",
                               "--socks5-hostname", socks, "-o", o,
                               f"http://localhost:{port4}/small.bin"], env=clean_env())
             for o in outs]
    codes = [p.wait() for p in procs]
    check(all(c == 0 for c in codes) and all(sha256(o) == small_sum for o in outs),
          f"16 clients at once byte-exact (exits {codes})")

    # A target the server refuses (nothing listens there).
    closed = free_port()
    r = curl(socks, f"http://127.0.0.1:{closed}/", os.path.join(tmp, "refused"))
    check(r.returncode != 0, f"curl fails for a refused target (exit {r.returncode})")
    line = cl.wait_line(r"^SOCKS tunnel setup: server rejected ")
    check(line is not None and f"server rejected 127.0.0.1:{closed}: " in line,
          f"refusal logged: {line!r}")
    cl.stop()
    srv.stop()

    # Obfuscation and frame sequence numbers, agreed by both ends.
    srv, addrs = env.testserver("-listen", "127.0.0.1:0", "-obfs", "padding", "-seq")
    cl, socks, line = env.client(addrs["tcp"], "-obfs", "padding", "-replay-protect")
    check(line is not None and "[transport=*transport.TCP obfs=*obfs.Padding]" in line,
          f"listening line names the obfuscator: {line!r}")
    out = os.path.join(tmp, "got-padding.bin")
    r = curl(socks, f"http://127.0.0.1:{port4}/big.bin", out)
    check(r.returncode == 0 and sha256(out) == want, "10 MB with padding and replay protection")
    cl.stop()
    srv.stop()

    # A server that refuses with text that tries to forge a log line.
    srv, addrs = env.testserver("-listen", "127.0.0.1:0", "-refuse-target",
                                "blocked\ntun: connected — forged")
    cl, socks, _ = env.client(addrs["tcp"])
    r = curl(socks, f"http://localhost:{port4}/big.bin", os.path.join(tmp, "refused2"))
    check(r.returncode != 0, "curl fails for a scripted refusal")
    line = cl.wait_line(r"^SOCKS tunnel setup: server rejected ")
    check(line == (
        f"SOCKS tunnel setup: server rejected localhost:{port4}: blocked\\ntun: connected — forged"),
        f"refusal text escaped on one line: {line!r}")
    check(cl.wait_line(r"^tun: connected", timeout=1) is None, "no forged line")
    cl.stop()
    srv.stop()

    # Sign-in variants with real processes: a token the server renews (written to -token-out),
    # an identity key pair the server has enrolled, and a device key.
    ident_pub = ed25519_key_file(os.path.join(tmp, "identity.key"))
    dev_pub = ed25519_key_file(os.path.join(tmp, "device.key"))
    renewed = "renewed-" + os.urandom(6).hex()
    srv, addrs = env.testserver("-listen", "127.0.0.1:0", "-renew-token", renewed,
                                "-keypair", f"{ident_pub},{dev_pub}")
    token_out = os.path.join(tmp, "token.new")
    cl, socks, _ = env.client(addrs["tcp"], "-token-out", token_out)
    r = curl(socks, f"http://127.0.0.1:{port4}/small.bin", os.path.join(tmp, "got-renew"))
    check(r.returncode == 0, "curl with a token the server renews")
    check(cl.wait_line(re.escape(f"TOKEN_RENEWED_FILE {token_out}")) is not None,
          "log: TOKEN_RENEWED_FILE with the -token-out path")
    got = open(token_out).read() if os.path.exists(token_out) else None
    check(got is not None and got.strip() == renewed, f"renewed token written: {got!r}")
    check(os.path.exists(token_out) and (os.stat(token_out).st_mode & 0o777) == 0o600,
          "token file mode 0600")
    check(srv.wait_line(r"signed in token renewed") is not None, "server renewed the token")
    cl.stop()
    for flag, path, pub in [("-identity-key", "identity.key", ident_pub),
                            ("-device-key", "device.key", dev_pub)]:
        extra = [flag, os.path.join(tmp, path)] + (["-key-first"] if flag == "-identity-key" else [])
        cl, socks, _ = env.client(addrs["tcp"], *extra)
        r = curl(socks, f"http://127.0.0.1:{port4}/small.bin", os.path.join(tmp, "got-" + path))
        check(r.returncode == 0 and sha256(os.path.join(tmp, "got-" + path)) == small_sum,
              f"curl after key-pair sign-in with {flag}")
        check(srv.wait_line(re.escape(f"signed in keypair={pub}")) is not None,
              f"server saw the {flag} key pair sign-in")
        cl.stop()
    srv.stop()

    # TLS with a pin, then client certificates.
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    srv, addrs = env.testserver("-listen", "127.0.0.1:0", "-tls-listen", "127.0.0.1:0",
                                "-tls-gen-dir", pki, "-client-ca", os.path.join(pki, "ca.pem"))
    pin = spki_pin(os.path.join(pki, "server.pem"))
    cl, socks, line = env.client(addrs["tls"], "-server-pins", pin)
    check(line is not None and "[transport=*transport.TCP" in line, f"TLS client up: {line!r}")
    out = os.path.join(tmp, "got-tls.bin")
    r = curl(socks, f"http://127.0.0.1:{port4}/big.bin", out)
    check(r.returncode == 0 and sha256(out) == want, "10 MB over TLS with a matching pin")
    cl.stop()

    wrong = "sha256:" + "00" * 32
    cl, socks, _ = env.client(addrs["tls"], "-tls", "-server-pins", wrong)
    r = curl(socks, f"http://127.0.0.1:{port4}/big.bin", os.path.join(tmp, "nopin"))
    check(r.returncode != 0, "curl fails with a mismatched pin")
    line = cl.wait_line(r"^dial server: tlsconf: pin mismatch")
    check(line == (
        f"dial server: tlsconf: pin mismatch — got {pin}, want one of [{wrong}]"),
        f"pin mismatch text: {line!r}")
    cl.stop()
    srv.stop()

    srv, addrs = env.testserver("-listen", "127.0.0.1:0", "-tls-listen", "127.0.0.1:0",
                                "-tls-gen-dir", pki, "-require-client-cert")
    pin = spki_pin(os.path.join(pki, "server.pem"))
    cl, socks, _ = env.client(addrs["tls"], "-tls", "-server-pins", pin, "-mtls-cert",
                              os.path.join(pki, "client.pem"), "-mtls-key",
                              os.path.join(pki, "client.key"))
    out = os.path.join(tmp, "got-mtls.bin")
    r = curl(socks, f"http://127.0.0.1:{port4}/big.bin", out)
    check(r.returncode == 0 and sha256(out) == want, "10 MB over TLS with a client certificate")
    check(cl.wait_line(r"mTLS: presenting client certificate") is not None, "mTLS log line")
    cl.stop()

    cl, socks, _ = env.client(addrs["tls"], "-tls", "-server-pins", pin)
    r = curl(socks, f"http://127.0.0.1:{port4}/big.bin", os.path.join(tmp, "nocert"))
    check(r.returncode != 0, "curl fails without the client certificate the server requires")
    line = cl.wait_line(r"(dial server|SOCKS tunnel setup): ")
    check(line is not None, f"client logs the refused handshake: {line!r}")
    cl.stop()
    srv.stop()


if __name__ == "__main__":
    sys.exit(main())
