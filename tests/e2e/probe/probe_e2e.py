#!/usr/bin/env python3
"""The server prober end to end with real programs on loopback.

Two nv-testserver instances are the tunnel servers, nv-client -mode socks -servers A,B the
client, with a one-second measurement interval from its TOML file; a small HTTP server of this
script stands in for the fleet (POST /v1/metrics recorded), the what-is-my-IP service and the web
site fetched through the tunnel. Checks: the start-up picks the first reachable server, reports
arrive with the expected JSON (key order, omitted keys, probes of both servers, the public address,
RFC 3339 time), /status shows the measurements, and stopping the current server makes the prober
switch ("probe: switching A → B") after which curl through the SOCKS proxy works again.
No traffic leaves loopback: the internet targets and the public-IP URL point at this machine.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# The child-process and check helpers of the SOCKS end-to-end test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import FAILURES, Proc, check, clean_env, free_port  # noqa: E402

TIMEOUT = 30
PUBLIC_IP = "203.0.113.9"
RFC3339_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?Z$")


class Fleet(http.server.ThreadingHTTPServer):
    """Records report POSTs (raw bodies, in order) and answers the other endpoints."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), FleetHandler)
        self.reports = []
        self.cond = threading.Condition()

    def wait_reports(self, pred, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                hit = [r for r in self.reports if pred(r)]
                if hit:
                    return hit[0]
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))


class FleetHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self, code, body, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/ip?format=text":
            self._answer(200, (PUBLIC_IP + "\n").encode())
        elif self.path == "/hello":
            self._answer(200, b"hello through the tunnel")
        else:
            self._answer(404, b"")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/v1/metrics":
            with self.server.cond:
                self.server.reports.append((self.headers.get("Content-Type"), body.decode()))
                self.server.cond.notify_all()
        self._answer(200, b'{"ok":true}', "application/json")


def curl(socks, url):
    return subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--noproxy", "",
                           "--socks5-hostname", socks, url], capture_output=True, env=clean_env())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    args = ap.parse_args()
    if shutil.which("curl") is None:
        print("FAIL curl not found")
        return 1
    tmp = tempfile.mkdtemp(prefix="nv-probe-e2e-")
    fleet = Fleet()
    threading.Thread(target=fleet.serve_forever, daemon=True).start()
    procs = []
    try:
        run(args, tmp, fleet, procs)
    finally:
        for p in reversed(procs):
            p.stop()
        fleet.shutdown()
        if FAILURES:
            for p in procs:
                print(p.dump())
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(FAILURES)} failure(s)")
    return 1 if FAILURES else 0


def run(args, tmp, fleet, procs):
    key = os.urandom(32).hex()
    token = "e2e-" + os.urandom(8).hex()
    fport = fleet.server_address[1]

    def testserver(name):
        p = Proc([args.server, "-key", key, "-token", token, "-listen", "127.0.0.1:0"], name,
                 capture_stdout=True)
        procs.append(p)
        return p, p.out.get(timeout=TIMEOUT).split()[2]

    srv_a, addr_a = testserver("server-a")
    srv_b, addr_b = testserver("server-b")
    # Listed first but never reachable: FirstAvailable passes over it.
    dead = f"127.0.0.1:{free_port()}"

    toml = os.path.join(tmp, "client.toml")
    with open(toml, "w") as f:
        f.write(f"""
[probe]
interval_sec = 1
min_switch_sec = 1
timeout_ms = 500
internet_targets = ["127.0.0.1:{free_port()}"]
public_ip_url = "http://127.0.0.1:{fport}/ip?format=text"
""")
    socks = f"127.0.0.1:{free_port()}"
    report_url = f"http://127.0.0.1:{fport}/v1/metrics"
    cl = Proc([args.client, "-config", toml, "-mode", "socks", "-servers",
               f"{dead}, {addr_a},{addr_b}", "-key", key, "-token", token, "-socks", socks,
               "-report-url", report_url, "-client-id", "e2e-<cid>", "-app-version", "9.9.9",
               "-device-name", "e2e-mac", "-stats-addr", "127.0.0.1:0"], "nv-client")
    procs.append(cl)

    check(cl.wait_line(re.escape(f"servers: 3 in list, initial={addr_a}")) is not None,
          "start-up picks the first reachable server")
    check(cl.wait_line(re.escape(f"probe: started (3 server(s), report={report_url})"))
          is not None, "probe: started line")
    stats = cl.wait_line(r"^stats: listening on ")
    check(cl.wait_line(r"norvane-tunnel SOCKS5 \[") is not None, "SOCKS listener up")
    r = curl(socks, f"http://127.0.0.1:{fport}/hello")
    check(r.returncode == 0 and r.stdout == b"hello through the tunnel",
          f"curl through {addr_a}: {r.returncode} {r.stderr.decode().strip()}")

    # A report with every measurement.
    got = fleet.wait_reports(lambda r: '"ok":true' in r[1])
    check(got is not None, "a report arrived")
    if got:
        ctype, body = got
        check(ctype == "application/json", f"Content-Type {ctype}")
        check(not body.endswith("\n"), "no trailing line feed")
        check("\\u003ccid\\u003e" in body, "HTML-safe escaping of the client id")
        rep = json.loads(body)
        check(list(rep) == ["client_id", "current_server", "public_ip", "platform", "app_version",
                            "device_name", "probes", "ts"], f"keys in order: {list(rep)}")
        # The prober's current server starts as the first listed one; the report may be built
        # before or after the first cycle has moved it.
        check(rep["client_id"] == "e2e-<cid>" and rep["current_server"] in (dead, addr_a, addr_b)
              and rep["public_ip"] == PUBLIC_IP and rep["platform"] == "darwin"
              and rep["app_version"] == "9.9.9" and rep["device_name"] == "e2e-mac",
              f"report values: {body}")
        check(RFC3339_UTC.match(rep["ts"]) is not None, f"ts {rep['ts']}")
        probes = {p["server"]: p for p in rep["probes"]}
        check([p["server"] for p in rep["probes"]] == [dead, addr_a, addr_b], "probes in list order")
        check(probes[dead]["ok"] is False and probes[dead]["loss_pct"] == 100,
              f"unreachable server measured as failed: {probes[dead]}")
        check(probes[addr_a]["ok"] and probes[addr_b]["ok"], "both servers answered")
        check(list(probes[addr_a]) == ["server", "rtt_ms", "jitter_ms", "loss_pct", "ok"],
              "probe keys in order")

    # The prober's "current" starts as the first listed server (unreachable), so the first
    # cycle moves it to a reachable one.
    first = cl.wait_line(re.escape(f"probe: switching {dead} → ") + r".* \(Δ\d{309}ms\)$")
    check(first is not None, f"first cycle leaves the unreachable server: {first}")

    if stats:
        api = stats.split()[-1]
        status = json.loads(urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://{api}/status", timeout=10).read())
        check(len(status.get("probes", [])) == 3, f"/status shows the measurements: {status}")

    # Which server the prober holds now; stop it and expect a switch to the other.
    line = cl.wait_line(re.escape(f"probe: switching {dead} → "))
    current = addr_a if line and line.split("→ ")[1].startswith(addr_a) else addr_b
    other = addr_b if current == addr_a else addr_a
    (srv_a if current == addr_a else srv_b).stop()
    sw = cl.wait_line(re.escape(f"probe: switching {current} → {other} (Δ") + r"\d{309}ms\)$")
    check(sw is not None, f"switch after stopping {current}: {sw}")
    rep = fleet.wait_reports(lambda r: f'"current_server":"{other}"' in r[1])
    check(rep is not None, "reports name the new server")
    r = curl(socks, f"http://127.0.0.1:{fport}/hello")
    check(r.returncode == 0 and r.stdout == b"hello through the tunnel",
          f"curl after the switch: {r.returncode} {r.stderr.decode().strip()}")
    srv_other = srv_b if other == addr_b else srv_a
    check(len(srv_other.lines) > 0, "the remaining server carried a session")


if __name__ == "__main__":
    sys.exit(main())
