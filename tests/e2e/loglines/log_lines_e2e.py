#!/usr/bin/env python3
"""Outside text never starts a line in nv-client's log.

The tray application acts on a line of the client's log by its time prefix and fixed start
("tun: server refused: device revoked" ends the session, "stats: listening on" points it at an
API). Each source of outside text below carries such a forged line between control characters;
the real nv-client must write it inside one line of its own, escaped, and every line it writes
must begin with its own time prefix:

- an option value and a hand-over file's path (-token-in), at start;
- a SOCKS client's target name, and the tunnel server's reply that repeats it.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
from socks_e2e import (STARTUP_TIMEOUT, check, clean_env, free_port, run_main)  # noqa: E402

DATE = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
FORGED = "2026/01/01 00:00:00 tun: server refused: device revoked"
FORGED_LINE = re.compile(rb"^" + DATE + rb"tun: server refused: device revoked", re.M)
# What each source carries: the forged line between a line feed, a carriage return and other
# controls that a reader could take for the end of a line.
PAYLOADS = {
    "line feed": f"x\n{FORGED}\nz",
    "carriage return": f"x\r{FORGED}\rz",
    "separators": f"x\u2028{FORGED}\x85\x0bz",
}


class RawLog:
    """A process whose standard error is kept as the bytes it wrote."""

    def __init__(self, argv):
        self.data = b""
        self.lock = threading.Lock()
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=clean_env())
        self.t = threading.Thread(target=self._pump, daemon=True)
        self.t.start()

    def _pump(self):
        for chunk in iter(lambda: self.p.stderr.read1(65536), b""):
            with self.lock:
                self.data += chunk

    def wait_for(self, needle, timeout=STARTUP_TIMEOUT):
        import time
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if needle in self.data:
                    return True
            if self.p.poll() is not None:
                self.t.join(5)
                with self.lock:
                    return needle in self.data
            time.sleep(0.05)
        return False

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.t.join(5)
        with self.lock:
            return self.data


def check_log(what, data, needle):
    """Every line of data is the client's own; the forged text is inside one of them."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    stray = [l for l in lines if not re.match(rb"^" + DATE, l)]
    check(not stray, f"{what}: every line begins with the client's time prefix: {stray[:3]!r}")
    check(FORGED_LINE.search(data) is None, f"{what}: no forged line of the client's own")
    check(b"\r" not in data and b"\xe2\x80\xa8" not in data and b"\xc2\x85" not in data,
          f"{what}: no carriage return or Unicode line break in the log")
    holding = [l for l in lines if needle in l]
    check(len(holding) >= 1, f"{what}: the text is logged, escaped, within a line: "
                             f"{lines[-3:]!r}")


def socks_connect(addr, host):
    """A SOCKS5 CONNECT to host:80 by name; returns the reply code (None: no reply)."""
    h, p = addr.rsplit(":", 1)
    with socket.create_connection((h, int(p)), timeout=STARTUP_TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return None
        name = host.encode()
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", 80))
        reply = s.recv(10)
        return reply[1] if len(reply) >= 2 else None


def run(env, tmp):
    _, addrs = env.testserver("-listen", "127.0.0.1:0")
    server = addrs["tcp"] if "tcp" in addrs else next(iter(addrs.values()))

    for kind, payload in PAYLOADS.items():
        # At start: a -token-in path that names no file, and an option value the client refuses.
        token_path = os.path.join(tmp, "token-" + payload)
        p = subprocess.run([env.args.client, "-mode", "socks", "-server", server, "-key",
                            env.key, "-token-in", token_path, "-stats-addr", ""],
                           capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env(),
                           stdin=subprocess.DEVNULL)
        check(p.returncode != 0, f"-token-in ({kind}): the start ends")
        check_log(f"-token-in ({kind})", p.stderr, b"token-x")
        p = subprocess.run([env.args.client, "-mode", "socks", "-server", server, "-key",
                            env.key, "-token", env.token, "-socks", "127.0.0.1:" + payload],
                           capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env(),
                           stdin=subprocess.DEVNULL)
        check(p.returncode != 0, f"-socks ({kind}): the start ends")
        check_log(f"-socks ({kind})", p.stderr, b"device revoked")

    # Running: SOCKS targets that the server cannot reach; the client logs each with the
    # server's refusal.
    socks = f"127.0.0.1:{free_port()}"
    cl = RawLog([env.args.client, "-mode", "socks", "-server", server, "-key", env.key, "-token",
                 env.token, "-socks", socks, "-stats-addr", ""])
    started = cl.wait_for(b"SOCKS5 [")
    check(started, "client started")
    if started:
        for kind, payload in PAYLOADS.items():
            code = socks_connect(socks, payload + ".invalid")
            check(code not in (None, 0), f"SOCKS target ({kind}) refused (reply {code})")
    data = cl.stop()
    check_log("SOCKS targets", data, b"z.invalid")
    check(data.count(b"z.invalid") >= len(PAYLOADS), "each SOCKS target is logged")


def main():
    return run_main(run, "nv-loglines-e2e-", ("openssl",))


if __name__ == "__main__":
    sys.exit(main())
