#!/usr/bin/env python3
"""A burst of clients beyond nv-client's descriptor limit is a local shortage, not a lost tunnel.

nv-client (SOCKS mode) runs against nv-testserver on loopback with its descriptor limit at 1024
(prlimit), and 1000 SOCKS clients come at once. The log says that descriptors ran out, a few
lines for the whole burst, and never "tunnel lost" nor "tunnel back": the server answered
throughout. Every client gets an answer at once: served, or refused with a failure reply or a
close, none left waiting. /status still counts no reconnect, and once the burst is over the
proxy serves again.
"""
import concurrent.futures
import json
import os
import re
import resource
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import STARTUP_TIMEOUT, check, run_main, sha256  # noqa: E402
from fdlimit_e2e import holding_server, serves_again, socks_attempt  # noqa: E402

CLIENTS = 1000
LIMIT = 1024
# Lines a relay's life writes as a matter of course; everything else in the burst is counted.
ROUTINE = re.compile(r"^(tunnel open → |tunnel closed ← )")


def status(api):
    with urllib.request.urlopen(f"http://{api}/status", timeout=10) as r:
        return json.loads(r.read())


def run(env, tmp):
    # This process holds both ends of every client: room for them.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4 * CLIENTS + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * CLIENTS + 256), hard))
    with open(os.path.join(tmp, "page.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024))
    want = sha256(os.path.join(tmp, "page.bin"))
    web, _ = env.http_server("127.0.0.1")
    target = holding_server()
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")
    cl, socks, line = env.client(addrs["tcp"], "-stats-addr", "127.0.0.1:0")
    check(line is not None, "client started")
    api_line = cl.wait_line(r"stats: listening on ")
    check(api_line is not None, "the loopback API listens")
    api = api_line.split("stats: listening on ", 1)[1].strip()
    kind, first = socks_attempt(socks, target)
    check(kind == "held", f"a relay opens before the burst ({kind})")
    first.close()

    subprocess.run(["prlimit", f"--pid={cl.p.pid}", f"--nofile={LIMIT}:{LIMIT}"], check=True)
    mark = len(cl.lines)
    def attempt(_):
        try:
            return socks_attempt(socks, target)
        except OSError:  # not even accepted within its limit: the listen queue stood still
            return "hung", None

    with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
        outcomes = list(pool.map(attempt, range(CLIENTS)))
    kinds = {k: sum(1 for o, _ in outcomes if o == k) for k in ("held", "refused", "hung")}
    print(f"info outcomes of the burst: {kinds}", flush=True)
    check(kinds["refused"] > 0, f"the limit was reached: {kinds}")
    # Served, or refused (a failure reply or a close) within socks_attempt's bound: none left
    # waiting in the listen queue or half-served.
    check(kinds["hung"] == 0, f"every client of the burst gets an answer: {kinds}")
    for _, s in outcomes:
        if s is not None:
            s.close()

    # The relays just closed log their ends; the burst is over when the served count has them.
    end = time.monotonic() + STARTUP_TIMEOUT
    while time.monotonic() < end:
        closed = sum(1 for l in cl.lines[mark:] if l.startswith("tunnel closed ← "))
        if closed >= kinds["held"]:
            break
        time.sleep(0.2)
    burst = [l for l in cl.lines[mark:] if not ROUTINE.match(l)]
    lost = [l for l in burst if "tunnel lost" in l or "tunnel back" in l]
    check(not lost, f"no \"tunnel lost\"/\"tunnel back\" for a local shortage: {len(lost)} lines, "
                    f"first {lost[:2]}")
    told = [l for l in burst if "too many open files" in l]
    check(len(told) >= 1, "the shortage is told as what it is")
    # One line per place that ran out (the listener, the dial to the server, a set-up step),
    # and a served connection may end a burst between refusals: a few, never one per client.
    check(len(burst) <= 8, f"a few lines for the burst, not one per client: {len(burst)}: "
                           f"{burst[:10]}")
    st = status(api)
    check(st.get("reconnects") == 0 and st.get("state") == "connected",
          f"/status: still connected, no reconnect counted: {st}")

    why = serves_again(tmp, socks, web, want)
    check(not why, f"SOCKS serves again after the burst: {why}")
    check(cl.p.poll() is None, "client still running")
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-shortage-e2e-", ("curl", "prlimit")))
