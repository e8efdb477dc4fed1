#!/usr/bin/env python3
"""What a failed connection set-up says, for every stage and fault, through the three local doors.

One table: the stage that fails (the SOCKS greeting and request, the dial, the sign-in, the
target exchange) and the fault there (refused, closed at once, garbage, a refusal text) against
what the real nv-client answers its local client (the SOCKS reply bytes, the HTTP CONNECT status
line, or a closed forward) and the one log line it writes. Users and the tray application read
these lines and replies, so whatever carries a set-up (threads or an event loop) must keep them
exactly; this table is what pins them.

The long limits (a SOCKS greeting that never finishes, a server that never answers the sign-in)
are not here: they take 10 s and 45 s of real time.
"""
import os
import re
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
from socks_e2e import (STARTUP_TIMEOUT, check, free_port, recv_exact,  # noqa: E402
                       run_main, serve_tcp)

IO_TIMEOUT = 60

# SOCKS5 replies (RFC 1928): the code, then a zero IPv4 address and port.
def reply(code):
    return bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0])


OK, GENERAL, HOST_UNREACH, REFUSED, CMD_UNSUPPORTED, ATYP_UNSUPPORTED = (
    reply(0), reply(1), reply(4), reply(5), reply(7), reply(8))


def socks_exchange(proxy, send, want_bytes):
    """Sends `send` to the SOCKS proxy and returns up to want_bytes of what comes back before
    the proxy closes (b"" when it closes without a word)."""
    host, port = proxy.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=IO_TIMEOUT)
    try:
        s.sendall(send)
        # A client that has said all it will: the proxy reads the end instead of waiting out
        # its handshake limit.
        s.shutdown(socket.SHUT_WR)
        got = b""
        while len(got) < want_bytes:
            try:
                b = s.recv(want_bytes - len(got))
            except ConnectionResetError:
                break
            if not b:
                break
            got += b
        return got
    finally:
        s.close()


def connect_request(target_port):
    return (b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
            struct.pack(">H", target_port))


def http_status(proxy, head):
    """The status line the CONNECT proxy answers head with ("" when it closes first)."""
    host, port = proxy.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=IO_TIMEOUT)
    try:
        s.sendall(head)
        got = b""
        while b"\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
        return got.split(b"\r\n", 1)[0].decode("latin-1") if b"\r\n" in got else ""
    finally:
        s.close()


def forward_outcome(local):
    """What a client of the forward sees: "closed" when the forward ends the connection without
    sending a byte, else the first bytes."""
    host, port = local.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=IO_TIMEOUT)
    try:
        s.sendall(b"hello")
        try:
            b = s.recv(100)
        except ConnectionResetError:
            return "closed"
        return "closed" if not b else repr(b)
    finally:
        s.close()


# Fault servers in place of the tunnel server: each answers every connection the same way.
def closes_at_once(c):
    c.close()


def sends_garbage(c):
    with c:
        try:
            c.sendall(bytes(range(256)) * 4)
            c.shutdown(socket.SHUT_WR)
            while c.recv(4096):
                pass
        except OSError:
            pass


def reads_then_closes(c):
    with c:
        try:
            c.recv(65536)
        except OSError:
            pass


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


class Doors:
    """One nv-client with all three doors open, against one server address."""

    def __init__(self, env, server, *extra):
        self.socks = f"127.0.0.1:{free_port()}"
        self.http = f"127.0.0.1:{free_port()}"
        self.fwd_port = free_port()
        self.forward = f"127.0.0.1:{self.fwd_port}"
        self.p = env.start(
            [env.args.client, "-mode", "socks", "-server", server, "-key", env.key,
             "-token", env.token, "-socks", self.socks, "-http-proxy", self.http,
             "-forward", f"{self.fwd_port}:127.0.0.1:{env.target_port}", "-stats-addr", "",
             *extra], "nv-client")
        self.ready = (self.p.wait_line(r"norvane-tunnel SOCKS5 \[") is not None and
                      self.p.wait_line(r"^http-proxy: listening on ") is not None and
                      self.p.wait_line(r"^forward: ") is not None)

    def mark(self):
        with self.p.cond:
            return len(self.p.lines)

    def wait_new(self, since, pattern):
        """The first line after `since` that matches pattern, or None."""
        rx = re.compile(pattern)
        end = time.monotonic() + STARTUP_TIMEOUT
        with self.p.cond:
            while True:
                for line in self.p.lines[since:]:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self.p.p.poll() is not None:
                    return None
                self.p.cond.wait(min(left, 0.5))


def run(env, tmp):
    target = serve_tcp(lambda c: c.close())
    env.target_port = target.getsockname()[1]
    refused_target = closed_port()
    refused_port = int(refused_target.rsplit(":", 1)[1])

    _, good = env.testserver("-listen", "127.0.0.1:0")
    good = good["tcp"]
    _, refusing = env.testserver("-listen", "127.0.0.1:0", "-refuse-target",
                                 "dial failed: connection refused")
    refusing = refusing["tcp"]
    _, unresolving = env.testserver(
        "-listen", "127.0.0.1:0", "-refuse-target",
        "dial failed: dial tcp: lookup nosuch.invalid: no such host")
    unresolving = unresolving["tcp"]
    _, auth_refusing = env.testserver("-listen", "127.0.0.1:0", "-refuse-auth",
                                      "AUTH_ERR invalid or expired token")
    auth_refusing = auth_refusing["tcp"]
    fault_servers = [serve_tcp(h) for h in (closes_at_once, sends_garbage, reads_then_closes)]
    at_once, garbage, silent_close = (f"127.0.0.1:{s.getsockname()[1]}" for s in fault_servers)
    down = closed_port()

    # The SOCKS handshake's own refusals: the reply bytes and the line, whatever the server.
    d = Doors(env, good)
    check(d.ready, "client with SOCKS, CONNECT and forward started")
    handshake = [
        ("greeting: not SOCKS5", b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00", b"",
         "socks5: not SOCKS5 (got 0x04)"),
        ("greeting: no acceptable method", b"\x05\x01\x02", b"\x05\xff",
         "socks5: SOCKS client did not offer no-authentication method"),
        ("greeting: no method at all", b"\x05\x00", b"\x05\xff",
         "socks5: SOCKS client did not offer no-authentication method"),
        ("request: BIND", b"\x05\x01\x00\x05\x02\x00\x01", b"\x05\x00" + CMD_UNSUPPORTED,
         "socks5: only CONNECT supported"),
        ("request: bad version", b"\x05\x01\x00\x04\x01\x00\x01", b"\x05\x00" + GENERAL,
         "socks5: invalid SOCKS request header"),
        ("request: reserved byte set", b"\x05\x01\x00\x05\x01\x01\x01", b"\x05\x00" + GENERAL,
         "socks5: invalid SOCKS request header"),
        ("request: address type 9", b"\x05\x01\x00\x05\x01\x00\x09",
         b"\x05\x00" + ATYP_UNSUPPORTED, "socks5: unsupported SOCKS address type"),
        ("request: empty name", b"\x05\x01\x00\x05\x01\x00\x03\x00", b"\x05\x00" + GENERAL,
         "socks5: empty SOCKS destination"),
        # A client that goes away mid-handshake leaves nothing to act on: no line.
        ("greeting: cut short", b"\x05", b"", None),
        ("request: cut short", b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00", b"\x05\x00", None),
        ("nothing sent", b"", b"", None),
    ]
    for what, send, want, line in handshake:
        m = d.mark()
        got = socks_exchange(d.socks, send, len(want) + 10)
        check(got == want, f"SOCKS {what}: answered {want.hex() or 'nothing'} (got {got.hex()})")
        if line is None:
            # The next client's line shows the proxy is past this one.
            socks_exchange(d.socks, b"\x04\x01", 10)
            line = "socks5: not SOCKS5 (got 0x04)"
        seen = d.wait_new(m, r"^socks5: ")
        check(seen == line, f"SOCKS {what}: logs {line!r} (got {seen!r})")

    # CONNECT's own refusals.
    for what, head, want in [
        ("not CONNECT", b"GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"),
        ("a path, not an authority", b"CONNECT /x HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"),
        ("not HTTP", b"\x16\x03\x01\x00\x05hello\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("a head past 64 KiB", b"CONNECT a:1 HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
    ]:
        got = http_status(d.http, head)
        check(got == want, f"CONNECT {what}: {want!r} (got {got!r})")

    # Later stages: every door against the same fault. The SOCKS door counts a failure that
    # repeats while the tunnel is down instead of logging it again, so each fault gets a client
    # of its own and the SOCKS case goes first.
    # Each row: the stage and fault, the server, the SOCKS target port, the SOCKS reply, how
    # the SOCKS door's line starts, what all three doors' lines go on with, the CONNECT status.
    signin_closed = r"auth: read auth reply: (EOF|read: connection reset by peer) — "
    later = [
        ("dial: refused", down, env.target_port, GENERAL, "dial server: ",
         r"dial tcp 127\.0\.0\.1:\d+: connect: connection refused$", "HTTP/1.1 502 Bad Gateway"),
        ("sign-in: closed at once", at_once, env.target_port, GENERAL, "SOCKS tunnel setup: ",
         signin_closed, "HTTP/1.1 502 Bad Gateway"),
        ("sign-in: garbage", garbage, env.target_port, GENERAL, "SOCKS tunnel setup: ",
         r"auth: read auth reply: tunnel: frame too large: 66051 — ", "HTTP/1.1 502 Bad Gateway"),
        ("sign-in: read, then closed", silent_close, env.target_port, GENERAL,
         "SOCKS tunnel setup: ", signin_closed, "HTTP/1.1 502 Bad Gateway"),
        ("sign-in: refused", auth_refusing, env.target_port, GENERAL, "SOCKS tunnel setup: ",
         r"auth: authentication rejected: AUTH_ERR invalid or expired token$",
         "HTTP/1.1 502 Bad Gateway"),
        ("target: refused by the server", refusing, refused_port, REFUSED, "SOCKS tunnel setup: ",
         r"server rejected 127\.0\.0\.1:\d+: dial failed: connection refused$",
         "HTTP/1.1 502 Bad Gateway"),
        ("target: name not found by the server", unresolving, env.target_port, HOST_UNREACH,
         "SOCKS tunnel setup: ", r"server rejected 127\.0\.0\.1:\d+: dial failed: dial tcp: "
         r"lookup nosuch\.invalid: no such host$", "HTTP/1.1 502 Bad Gateway"),
        ("none: the tunnel opens", good, env.target_port, OK, "tunnel open → ",
         r"127\.0\.0\.1:\d+$", "HTTP/1.1 200 Connection Established"),
    ]
    for what, server, tport, want_reply, socks_prefix, tail, want_status in later:
        d = Doors(env, server)
        check(d.ready, f"{what}: client started")
        m = d.mark()
        got = socks_exchange(d.socks, connect_request(tport), 12)
        check(got == b"\x05\x00" + want_reply,
              f"{what}: SOCKS reply {want_reply[1]} (got {got.hex()})")
        seen = d.wait_new(m, "^" + re.escape(socks_prefix) + tail)
        check(seen is not None, f"{what}: SOCKS line {socks_prefix}{tail}")
        # The two other doors name the target in their own requests.
        m = d.mark()
        status = http_status(d.http, f"CONNECT 127.0.0.1:{tport} HTTP/1.1\r\nHost: x\r\n\r\n"
                             .encode())
        check(status == want_status, f"{what}: CONNECT {want_status!r} (got {status!r})")
        if want_reply != OK:
            seen = d.wait_new(m, "^http-proxy: dial tunnel: " + tail)
            check(seen is not None, f"{what}: CONNECT line http-proxy: dial tunnel: {tail}")
            m = d.mark()
            out = forward_outcome(d.forward)
            check(out == "closed", f"{what}: forward closes the connection (got {out})")
            seen = d.wait_new(m, "^forward: dial tunnel: " + tail)
            check(seen is not None, f"{what}: forward line forward: dial tunnel: {tail}")
        d.p.stop()
    for s in fault_servers + [target]:
        s.close()


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-setup-table-", ["python3"]))
