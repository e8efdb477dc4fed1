#!/usr/bin/env python3
"""A transfer that nv-client cuts short never ends like a whole one.

nv-testserver is the tunnel server, reached through a relay in this script that can fail the
tunnel on demand; nv-client -mode socks serves SOCKS5, an HTTP CONNECT proxy (-http-proxy) and a
TCP forward (-forward). Behind the tunnel a source sends an endless stream. For each way the
client can end a transfer that is not the far end's own close (a signal that stops the client,
the tunnel reset under it, the tunnel's bytes garbled), one download through each local door is
in flight when it happens: the local reader must read a reset (ECONNRESET), never a clean end
of stream, which a program that reads to the end takes for the whole file.
"""
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
import socks_e2e as base  # noqa: E402

check = base.check
TIMEOUT = 30  # bound of every wait; a row normally takes well under a second
FLOWING = 256 * 1024  # bytes a download must have read before its transfer is cut


def source(c):
    """Sends an endless stream until the peer goes."""
    chunk = os.urandom(64 * 1024)
    with c:
        try:
            while True:
                c.sendall(chunk)
        except OSError:
            pass


class TunnelRelay:
    """Stands between nv-client and the tunnel server: passes bytes both ways until cut()
    fails every tunnel it carries, by a reset ("reset") or by garbling what goes to the client
    ("garble"). One thread per tunnel uses both of its sockets, so the reset is sent at once."""

    def __init__(self, server):
        host, port = server.rsplit(":", 1)
        self.server = (host, int(port))
        self.reset = threading.Event()
        self.garble = threading.Event()
        self.ls = base.serve_tcp(self._carry)
        self.addr = f"127.0.0.1:{self.ls.getsockname()[1]}"

    def _carry(self, c):
        try:
            s = socket.create_connection(self.server, timeout=TIMEOUT)
        except OSError:
            c.close()
            return
        peer = {c: s, s: c}
        reading = [c, s]
        try:
            while reading and not self.reset.is_set():
                ready, _, _ = select.select(reading, [], [], 0.05)
                for src in ready:
                    b = src.recv(65536)
                    if not b:
                        reading.remove(src)
                        peer[src].shutdown(socket.SHUT_WR)
                        continue
                    if src is s and self.garble.is_set():
                        b = bytes(x ^ 0x5A for x in b)
                    peer[src].sendall(b)
        except OSError:
            pass
        for x in (c, s):
            if self.reset.is_set():
                x.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            x.close()

    def cut(self, how):
        (self.garble if how == "garble" else self.reset).set()

    def close(self):
        self.ls.close()


def via_socks(env, port):
    return base.socks_connect(env.socks, port, TIMEOUT)


def via_connect(env, port):
    host, pport = env.http_proxy.rsplit(":", 1)
    s = socket.create_connection((host, int(pport)), timeout=TIMEOUT)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(1)
        if not b:
            raise OSError(f"CONNECT answer ended: {head!r}")
        head += b
    if not head.startswith(b"HTTP/1.1 200"):
        raise OSError(f"CONNECT answered {head!r}")
    return s


def via_forward(env, port):
    host, fport = env.forward.rsplit(":", 1)
    return socket.create_connection((host, int(fport)), timeout=TIMEOUT)


DOORS = (("SOCKS", via_socks), ("CONNECT", via_connect), ("-forward", via_forward))


def drain(s):
    """Reads until the stream ends; how it ended: "reset", "end of stream" or another error."""
    s.settimeout(TIMEOUT)
    try:
        while s.recv(1 << 20):
            pass
        return "end of stream"
    except ConnectionResetError:
        return "reset"
    except OSError as e:
        return f"{type(e).__name__}: {e}"


def read_some(s, n):
    got = 0
    while got < n:
        b = s.recv(65536)
        if not b:
            raise OSError(f"end of stream after {got} bytes")
        got += len(b)


def stop_client(sig):
    def cut(env):
        env.cl.p.send_signal(sig)
    return cut


def fail_tunnel(how):
    def cut(env):
        env.relay.cut(how)
    return cut


# What ends the transfers: every row is a cut the far end did not make.
CUTS = (
    ("client stopped by SIGTERM", stop_client(signal.SIGTERM)),
    ("client stopped by SIGINT", stop_client(signal.SIGINT)),
    ("tunnel reset under the client", fail_tunnel("reset")),
    ("tunnel garbled under the client", fail_tunnel("garble")),
)


def start_client(env, server):
    env.relay = TunnelRelay(server)
    env.http_proxy = f"127.0.0.1:{base.free_port()}"
    env.forward = f"127.0.0.1:{base.free_port()}"
    env.cl, env.socks, line = env.client(
        env.relay.addr, "-http-proxy", env.http_proxy,
        "-forward", f"{env.forward}:127.0.0.1:{env.src_port}")
    ok = (line is not None and env.cl.wait_line(r"^http-proxy: listening on ") is not None
          and env.cl.wait_line(r"^forward: ") is not None)
    check(ok, "client serves SOCKS, CONNECT and -forward")
    return ok


def run(env, tmp):
    src = base.serve_tcp(source)
    env.src_port = src.getsockname()[1]
    _, addrs = env.testserver("-listen", "127.0.0.1:0", "-quiet")
    for what, cut in CUTS:
        if not start_client(env, addrs["tcp"]):
            return
        conns = []
        for door, dial in DOORS:
            try:
                s = dial(env, env.src_port)
                read_some(s, FLOWING)
                conns.append((door, s))
            except OSError as e:
                check(False, f"{what}: download through {door} flows: {e}")
        cut(env)
        for door, s in conns:
            with s:
                end = drain(s)
            check(end == "reset", f"{what}: the download through {door} ends with a reset, "
                                  f"not a clean end: {end}")
        env.cl.stop()
        env.relay.close()
    src.close()


def main():
    return base.run_main(run, "nv-transfer-cut-", ())


if __name__ == "__main__":
    sys.exit(main())
