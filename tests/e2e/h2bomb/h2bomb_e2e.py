#!/usr/bin/env python3
"""A hostile HTTP/2 server (cleartext, anyone on the path could be one) answers nv-client's
tunnel request with one header block that stores a 4 KB field in the HPACK table and then names
it again with one byte at a time: some 70 KB on the wire that would expand to 256 MB of fields.
The client refuses the stream, says why, keeps running, and its peak resident memory stays
under 64 MB (what the bomb adds stays under 32 MB in a sanitizer build too).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
from socks_e2e import STARTUP_TIMEOUT, check, curl, run_main, serve_tcp  # noqa: E402

REFERENCES = 65536


def frame(kind, flags, stream, payload):
    n = len(payload)
    return bytes([n >> 16, (n >> 8) & 0xff, n & 0xff, kind, flags]) + \
        stream.to_bytes(4, "big") + payload


def bomb():
    block = bytes([0x88, 0x40, 0x06]) + b"x-bomb" + bytes([0x7f, 0xa1, 0x1e]) + b"v" * 4000
    block += bytes([0xbe]) * REFERENCES  # indexed field 62: the entry just stored
    out = frame(0x04, 0, 0, b"")  # our (empty) SETTINGS
    chunk = 16384
    for at in range(0, len(block), chunk):
        part = block[at:at + chunk]
        last = at + chunk >= len(block)
        out += frame(0x01 if at == 0 else 0x09, 0x04 if last else 0, 1, part)
    return out


class HostileServer:
    def __init__(self):
        self.served = 0
        self.ln = serve_tcp(self.serve, 4)
        self.port = self.ln.getsockname()[1]

    def serve(self, c):
        # Our HEADERS may only answer a stream the client has opened: wait for its request.
        got = b""
        with c:
            c.settimeout(STARTUP_TIMEOUT)
            try:
                while True:
                    data = c.recv(65536)
                    if not data:
                        return
                    got += data
                    at, seen = 24, False
                    while at + 9 <= len(got):
                        n = int.from_bytes(got[at:at + 3], "big")
                        seen = seen or got[at + 3] == 0x01
                        at += 9 + n
                    if seen:
                        break
                c.sendall(bomb())
                self.served += 1
                while c.recv(65536):
                    pass
            except OSError:
                pass


def rss_kb(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def run(env, tmp):
    srv = HostileServer()
    cl, socks, line = env.client(f"127.0.0.1:{srv.port}", "-transport", "http2")
    check(line is not None, f"nv-client -transport http2 started: {line!r}")
    before = rss_kb(cl.p.pid, "VmRSS")
    res = curl(socks, "http://127.0.0.1:9/", os.path.join(tmp, "out"))
    check(res.returncode != 0, "no connection through a refused stream")
    why = cl.wait_line(r"header block from the peer exceeds 65536 bytes or 256 fields")
    check(why is not None and srv.served >= 1, f"the stream is refused and says why: {why!r}")
    check(cl.p.poll() is None, "the client keeps running")
    kb = rss_kb(cl.p.pid)
    # The bomb grew an unbounded client by hundreds of MB. What the bomb may add is checked in
    # every build; the whole figure only where no sanitizer's shadow memory is part of it.
    check(0 < before <= kb and kb - before < 32 * 1024,
          f"the bomb adds under 32 MB of resident memory ({before} -> {kb} kB)")
    if "ASAN_OPTIONS" not in os.environ:
        check(kb < 64 * 1024, f"peak resident memory {kb} kB stays under 64 MB")
    srv.ln.close()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-h2bomb-e2e-", ("curl",)))
