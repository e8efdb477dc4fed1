#!/usr/bin/env python3
"""Server discovery end to end with real programs on loopback.

A small HTTP server of this script stands in for the fleet: GET /v1/servers answers the list (one
unhealthy server, one of another transport, one nv-testserver) and /hello is the web site fetched
through the tunnel. First start: nv-client -mode socks -discovery-url takes the list, picks the
test server, saves the cache (in its TMPDIR; run as root, in root's records folder, which is
the test's own) and carries curl through SOCKS. Second start, with the
fleet answering an HTML error page: the client logs the decode failure, falls back to the cached
list and works again.
"""
import http.server
import json
import os
import re
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import check, clean_env, free_port, run_main  # noqa: E402


class Fleet(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), FleetHandler)
        self.answer = (200, b"{}")


class FleetHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/v1/servers":
            self._send(*self.server.answer)
        elif self.path == "/hello":
            self._send(200, b"hello through the tunnel")
        else:
            self._send(404, b"")


def curl(socks, url):
    return subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--noproxy", "",
                           "--socks5-hostname", socks, url], capture_output=True, env=clean_env())


def root_cache(env, tmp):
    """Root keeps the list in its records folder, one per account it runs for: the client runs
    with a records folder (and /tmp) of this test's own, for the account root itself."""
    machine = os.path.join(tmp, "machine")
    wrapper = os.path.join(tmp, "nv-client")
    private = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netns", "lib",
                           "private_tmp.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec env -u SUDO_UID -u PKEXEC_UID %s %s %s "$@"\n'
                % (private, machine, env.args.client))
    os.chmod(wrapper, 0o755)
    env.args.client = wrapper
    return os.path.join(machine, "records", "servers-0.json")


def run(env, tmp):
    os.environ["TMPDIR"] = tmp  # the client's cache goes here, not in the shared /tmp
    fleet = Fleet()
    threading.Thread(target=fleet.serve_forever, daemon=True).start()
    try:
        run_with_fleet(env, tmp, fleet)
    finally:
        fleet.shutdown()


def run_with_fleet(env, tmp, fleet):
    fport = fleet.server_address[1]
    _, addrs = env.testserver("-listen", "127.0.0.1:0")
    addr = list(addrs.values())[0]
    dead = f"127.0.0.1:{free_port()}"
    fleet.answer = (200, json.dumps({"servers": [
        {"addr": dead, "healthy": False, "transport": "tcp"},
        {"addr": "127.0.0.1:9", "healthy": True, "transport": "ws"},
        {"addr": addr, "healthy": True, "transport": "tcp"}]}).encode())
    url = f"http://127.0.0.1:{fport}/v1/servers"
    cache = (root_cache(env, tmp) if os.geteuid() == 0
             else os.path.join(tmp, f"norvane-servers-{os.geteuid()}.json"))

    cl, socks, ready = env.client("", "-discovery-url", url)
    check(cl.wait_line(re.escape("discovery: skipping 127.0.0.1:9 (transport=ws, want tcp)"))
          is not None, "a server of another transport is skipped aloud")
    check(cl.wait_line(re.escape(f"discovery: loaded 1 servers from {url}")) is not None,
          "discovery: loaded line")
    check(cl.wait_line(re.escape(f"servers: 1 in list, initial={addr}")) is not None,
          "the discovered server is the initial one")
    check(cl.wait_line(re.escape(f"discovery: {url} via the tunnel, once per session"))
          is not None, "refresh task started")
    check(cl.wait_line(re.escape(f"discovery: 1 servers from {url}")) is not None,
          "the refresh fetched the list again")
    check(ready is not None, "SOCKS listener up")
    r = curl(socks, f"http://127.0.0.1:{fport}/hello")
    check(r.returncode == 0 and r.stdout == b"hello through the tunnel",
          f"curl through the discovered server: {r.returncode} {r.stderr.decode().strip()}")
    with open(cache) as f:
        check(f.read() == json.dumps([addr], separators=(",", ":")), "cache holds the list")
    check(stat.S_IMODE(os.stat(cache).st_mode) == 0o600, "cache mode 0600")
    check(not any(n.startswith(os.path.basename(cache) + ".")
                  for n in os.listdir(os.path.dirname(cache))),
          "no temporary file left beside the cache")
    cl.stop()

    fleet.answer = (502, b"<html>bad gateway</html>")
    cl, socks, ready = env.client("", "-discovery-url", url)
    check(cl.wait_line(r"^discovery: decode: ") is not None, "an HTML page is a decode error")
    check(cl.wait_line(re.escape(
        f"discovery: {url} unreachable — using 1 server(s) cached from the last session"))
        is not None, "fallback to the cache")
    check(ready is not None, "SOCKS listener up again")
    r = curl(socks, f"http://127.0.0.1:{fport}/hello")
    check(r.returncode == 0 and r.stdout == b"hello through the tunnel",
          f"curl through the cached server: {r.returncode} {r.stderr.decode().strip()}")


def main():
    return run_main(run, "nv-discovery-e2e-", ("curl",))


if __name__ == "__main__":
    sys.exit(main())
