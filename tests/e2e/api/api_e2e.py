#!/usr/bin/env python3
"""The loopback API of a running nv-client, end to end on loopback.

nv-testserver is the tunnel server and nv-client -mode socks runs with its default -stats-addr
(127.0.0.1:0). The test reads the port from "stats: listening on 127.0.0.1:PORT" and asks with
curl: /status, /bandwidth (before and after a request through the proxy), /usage, /reach (409
in SOCKS mode, saying it needs TUN mode), unknown paths (404) and a POST. Then: an empty -stats-addr starts no API,
-status-addr wins over -stats-addr, and an address already in use ends the start with one line
that names the option. Last, the session state of SOCKS mode follows its tunnels: /status reads
"connected" once a tunnel opened, "reconnecting" after a dial the killed server refused (one
"socks: tunnel lost" line however many dials fail), and "connected" again once the server,
restarted on the same address, carries the next tunnel.
"""
import argparse
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []
DATE_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
TIMEOUT = 30


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def clean_env():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.setdefault("PATH", "/usr/bin:/bin")
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    def __init__(self, argv, name, capture_stdout=False):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.out = queue.Queue()
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE if capture_stdout else subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=clean_env())
        threading.Thread(target=self._pump, args=(self.p.stderr, None), daemon=True).start()
        if capture_stdout:
            threading.Thread(target=self._pump, args=(self.p.stdout, self.out),
                             daemon=True).start()

    def _pump(self, stream, q):
        for raw in stream:
            line = DATE_PREFIX.sub("", raw.decode("utf-8", "replace").rstrip("\n"), count=1)
            if q is not None:
                q.put(line)
                continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=TIMEOUT):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.5))

    def has_line(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return any(rx.search(l) for l in self.lines)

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
            return "\n".join(f"  [{self.name}] {l}" for l in self.lines[-40:])


def curl(url, *extra, socks=None):
    argv = ["curl", "-sS", "--max-time", "20", "--noproxy", "*", "-D", "-", *extra]
    if socks:
        argv += ["--socks5-hostname", socks, "--noproxy", ""]
    r = subprocess.run(argv + [url], capture_output=True, env=clean_env())
    text = r.stdout.decode("utf-8", "replace")
    head, _, body = text.partition("\r\n\r\n")
    status = int(head.split()[1]) if head.startswith("HTTP/") else 0
    return status, head, body


class Env:
    def __init__(self, args):
        self.args = args
        self.key = os.urandom(32).hex()
        self.token = "e2e-" + os.urandom(8).hex()
        self.procs = []

    def start(self, argv, name, capture_stdout=False):
        p = Proc(argv, name, capture_stdout)
        self.procs.append(p)
        return p

    def testserver(self, listen="127.0.0.1:0"):
        p = self.start([self.args.server, "-key", self.key, "-token", self.token, "-listen",
                        listen], "nv-testserver", capture_stdout=True)
        self.server_proc = p
        return p.out.get(timeout=TIMEOUT).split()[2]

    def client(self, server, *extra):
        socks = f"127.0.0.1:{free_port()}"
        p = self.start([self.args.client, "-mode", "socks", "-server", server, "-key", self.key,
                        "-token", self.token, "-socks", socks, *extra], "nv-client")
        ready = p.wait_line(r"norvane-tunnel SOCKS5 \[") is not None
        return p, socks, ready


def run(env, tmp):
    server = env.testserver()
    with open(os.path.join(tmp, "hello.txt"), "w") as f:
        f.write("hello through the tunnel\n" * 100)
    web_port = free_port()
    env.start([sys.executable, "-m", "http.server", str(web_port), "--bind", "127.0.0.1",
               "--directory", tmp], "http.server")
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", web_port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    # Default -stats-addr: a free loopback port, announced in the log.
    cl, socks, ready = env.client(server)
    check(ready, "SOCKS mode starts with the default -stats-addr")
    m = cl.wait_line(r"^stats: listening on (127\.0\.0\.1:(\d+))$")
    check(m is not None and m.group(2) != "0", "log: stats: listening on 127.0.0.1:PORT")
    if m is None:
        return
    api = "http://" + m.group(1)

    status, head, body = curl(api + "/status")
    check(status == 200, f"/status answers 200 ({status})")
    check(re.search(r"(?im)^content-type: application/json\r?$", head) is not None,
          "/status content type application/json")
    want = json.dumps({"state": "connecting", "server": server, "reconnects": 0},
                      separators=(",", ":")) + "\n"
    check(body == want, f"/status document {body!r} == {want!r}")

    status, _, body = curl(api + "/bandwidth")
    doc = json.loads(body) if status == 200 else {}
    check(status == 200 and list(doc) == ["bytesIn", "bytesOut"] and body.endswith("}\n"),
          f"/bandwidth keys: {body!r}")
    before = doc

    status, _, got = curl(f"http://127.0.0.1:{web_port}/hello.txt", socks=socks)
    check(status == 200 and got.startswith("hello through the tunnel"),
          "a request through the proxy")
    status, _, body = curl(api + "/bandwidth", "-X", "POST", "--data", "ignored")
    doc = json.loads(body) if status == 200 else {}
    check(status == 200 and doc.get("bytesIn", 0) > before.get("bytesIn", 0) + 2000 and
          doc.get("bytesOut", 0) > before.get("bytesOut", 0),
          f"POST /bandwidth counts the proxied bytes: {before} -> {doc}")

    status, _, body = curl(api + "/usage")
    check(status == 200 and json.loads(body) == {"sites": [], "flows": [], "procs": []}
          and not body.endswith("\n"), f"/usage has empty lists: {body!r}")
    status, _, body = curl(api + "/reach?hosts=example.com")
    check(status == 409 and body == '{"error":"not connected: site checks need TUN mode (-mode '
                                    'tun), where the client routes this machine\'s traffic"}\n',
          f"/reach in SOCKS mode says it needs TUN mode: {body!r}")
    for path in ("/peers", "/status/", "/nope"):
        status, _, _ = curl(api + path)
        check(status == 404, f"{path} answers 404 ({status})")
    status, _, _ = curl(api + "/status", "-H", "Origin: http://evil.test")
    check(status == 403, f"a browser's cross-origin request is refused ({status})")
    cl.stop()

    # An empty address: no API. -status-addr wins over -stats-addr.
    cl, _, ready = env.client(server, "-stats-addr", "")
    check(ready and not cl.has_line(r"^stats: "), "empty -stats-addr: no API and no stats line")
    cl.stop()
    port = free_port()
    cl, _, ready = env.client(server, "-stats-addr", "127.0.0.1:0", "-status-addr",
                              f"127.0.0.1:{port}")
    check(ready and cl.has_line(rf"^stats: listening on 127\.0\.0\.1:{port}$"),
          "-status-addr wins over -stats-addr")
    status, _, _ = curl(f"http://127.0.0.1:{port}/status")
    check(status == 200, "/status on the -status-addr port")

    # The same address again: as for the other listeners, the start ends saying why.
    for flag in ("-stats-addr", "-status-addr"):
        p = subprocess.run([env.args.client, "-mode", "socks", "-server", server, "-key", env.key,
                            "-token", env.token, "-socks", f"127.0.0.1:{free_port()}", flag,
                            f"127.0.0.1:{port}"], capture_output=True, env=clean_env(),
                           timeout=60, stdin=subprocess.DEVNULL)
        err = p.stderr.decode().strip()
        check(p.returncode == 1 and re.search(
            rf"{flag[1:]}: listen 127\.0\.0\.1:{port}: .*address already in use$", err),
              f"{flag} at an address in use ends the start: {p.returncode} {err!r}")
    cl.stop()
    outage(env, server, web_port)


def wait_state(api, want):
    end = time.monotonic() + TIMEOUT
    doc = {}
    while time.monotonic() < end:
        status, _, body = curl(api + "/status")
        doc = json.loads(body) if status == 200 else {}
        if doc.get("state") == want:
            break
        time.sleep(0.1)
    return doc


def outage(env, server, web_port):
    page = f"http://127.0.0.1:{web_port}/hello.txt"
    cl, socks, ready = env.client(server)
    m = cl.wait_line(r"^stats: listening on (127\.0\.0\.1:\d+)$")
    check(ready and m is not None, "outage: the client starts with its API")
    if m is None:
        return
    api = "http://" + m.group(1)
    status, _, _ = curl(page, socks=socks)
    check(status == 200, "outage: a page through the proxy")
    doc = wait_state(api, "connected")
    check(doc.get("state") == "connected" and doc.get("reconnects") == 0 and "connectedAt" in doc,
          f"/status reads connected after a tunnel opened: {doc}")

    # The server dies: every new connection's dial is refused.
    env.server_proc.p.kill()
    env.server_proc.p.wait()
    for _ in range(3):
        status, _, _ = curl(page, socks=socks)
        check(status == 0, f"outage: a request fails while the server is gone ({status})")
    doc = wait_state(api, "reconnecting")
    check(doc.get("state") == "reconnecting" and doc.get("reconnects") == 1,
          f"/status reads reconnecting after a refused dial, one outage: {doc}")
    check(cl.has_line(r"^dial server: .*connection refused"), "log: the refused dial")
    lost_line = "socks: tunnel lost — retrying with the next connection"
    cl.wait_line("^" + re.escape(lost_line) + "$")
    with cl.cond:
        lost = [l for l in cl.lines if l == lost_line]
    check(len(lost) == 1, f"log: one tunnel-lost line for the outage ({len(lost)})")

    # The server is back on the same address: the next tunnel opens and the state follows.
    env.testserver(server)
    status, _, got = curl(page, socks=socks)
    check(status == 200 and got.startswith("hello through the tunnel"),
          "outage: a page through the proxy once the server is back")
    doc = wait_state(api, "connected")
    check(doc.get("state") == "connected" and doc.get("reconnects") == 1,
          f"/status reads connected again after the next tunnel: {doc}")
    check(cl.wait_line(r"^socks: tunnel back$") is not None, "log: socks: tunnel back")
    cl.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    args = ap.parse_args()
    if shutil.which("curl") is None:
        print("FAIL curl not found")
        return 1
    tmp = tempfile.mkdtemp(prefix="nv-api-e2e-")
    env = Env(args)
    try:
        run(env, tmp)
    finally:
        for p in reversed(env.procs):
            p.stop()
        if FAILURES:
            for p in env.procs:
                print(p.dump())
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(FAILURES)} failure(s)")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
