#!/usr/bin/env python3
"""SOCKS failure replies as curl reports them, secrets kept out of the environment, and a
-log-file that refuses a planted link, with real nv-client and nv-testserver processes.

- curl --socks5-hostname reads the RFC 1928 reply code the proxy sends before closing: 5
  (connection refused) for a target the server refuses, 4 (host unreachable) for a name the
  server cannot resolve, 1 (general failure) when the sign-in is refused.
- A client given its key and token in NV_KEY and NV_TOKEN serves, and its /proc/PID/environ no
  longer holds either value (nor would any program it starts).
- -log-file naming a symbolic link ends the start-up with a clear error and leaves the link's
  target as it was; an existing log file with a wider mode is narrowed to 0600.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
from socks_e2e import (STARTUP_TIMEOUT, Proc, check, clean_env, free_port,  # noqa: E402
                       run_main)

# curl's text for a SOCKS5 failure reply; the number is the reply code.
REPLY = re.compile(r"Can't complete SOCKS5 connection to [^ ]+\. \((\d+)\)")


def reply_code(socks, url):
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "--noproxy", "", "--socks5-hostname",
                        socks, "-o", os.devnull, url], capture_output=True, env=clean_env())
    err = r.stderr.decode()
    m = REPLY.search(err)
    return (int(m.group(1)) if m else None), err.strip()


def run(env, tmp):
    web, _ = env.http_server("127.0.0.1")
    srv, addrs = env.testserver("-listen", "127.0.0.1:0")

    # Reply codes.
    cl, socks, line = env.client(addrs["tcp"])
    check(line is not None, "client started")
    closed = free_port()
    for what, url, want in [
        ("refused target", f"http://127.0.0.1:{closed}/", 5),
        ("unresolvable name", "http://nosuch.invalid/", 4),
    ]:
        code, err = reply_code(socks, url)
        check(code == want, f"{what}: curl reads reply {want}: {err!r}")
    cl.stop()
    cl, socks, _ = env.client(addrs["tcp"], "-token", "not-the-token")
    code, err = reply_code(socks, f"http://127.0.0.1:{web}/")
    check(code == 1, f"refused sign-in: curl reads reply 1: {err!r}")
    check(cl.wait_line(r"^SOCKS tunnel setup: auth: ") is not None, "sign-in refusal logged")
    cl.stop()

    # Secrets from the environment, then gone from it.
    socks = f"127.0.0.1:{free_port()}"
    penv = clean_env()
    penv.update(NV_KEY=env.key, NV_TOKEN=env.token)
    p = Proc([env.args.client, "-mode", "socks", "-server", addrs["tcp"], "-socks", socks,
              "-stats-addr", ""], "nv-client (environment)", env=penv)
    env.procs.append(p)
    check(p.wait_line(r"norvane-tunnel SOCKS5 \[") is not None, "client started from NV_KEY")
    r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "30", "--noproxy", "",
                        "--socks5-hostname", socks, "-o", os.devnull,
                        f"http://127.0.0.1:{web}/"], capture_output=True, env=clean_env())
    check(r.returncode == 0, f"signed in with NV_KEY and NV_TOKEN: {r.stderr.decode().strip()}")
    with open(f"/proc/{p.p.pid}/environ", "rb") as f:
        environ = f.read()
    check(env.key.encode() not in environ and env.token.encode() not in environ,
          "neither secret in the client's /proc/PID/environ")
    p.stop()

    # -log-file: a planted link is refused; an older, wider file is narrowed.
    victim = os.path.join(tmp, "victim")
    with open(victim, "w") as f:
        f.write("must survive\n")
    link = os.path.join(tmp, "client.log")
    os.symlink(victim, link)
    base = [env.args.client, "-mode", "socks", "-server", addrs["tcp"], "-key", env.key,
            "-token", env.token, "-stats-addr", ""]
    q = subprocess.run(base + ["-socks", f"127.0.0.1:{free_port()}", "-log-file", link],
                       capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env())
    err = q.stderr.decode()
    check(q.returncode == 1 and
          f"log-file: {link} is a symbolic link; give the path of the file itself" in err,
          f"planted link refused: exit {q.returncode}, {err.strip()!r}")
    check(open(victim).read() == "must survive\n", "the link's target untouched")
    wide = os.path.join(tmp, "wide.log")
    with open(wide, "w") as f:
        f.write("old\n")
    os.chmod(wide, 0o644)
    socks = f"127.0.0.1:{free_port()}"
    cl = env.start(base + ["-socks", socks, "-log-file", wide], "nv-client (log file)")
    check(cl.wait_line(r"norvane-tunnel SOCKS5 \[") is not None, "client with -log-file started")
    check(os.stat(wide).st_mode & 0o7777 == 0o600, f"log file mode {oct(os.stat(wide).st_mode)}")
    # The line goes to stderr first and to the file just after: wait for the file's copy.
    deadline = time.monotonic() + STARTUP_TIMEOUT
    while "norvane-tunnel SOCKS5 [" not in open(wide).read() and time.monotonic() < deadline:
        time.sleep(0.05)
    check("norvane-tunnel SOCKS5 [" in open(wide).read(), "log file gets the lines")
    cl.stop()
    srv.stop()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-replies-e2e-", ("curl",)))
