#!/usr/bin/env python3
"""Idle connections hold no thread of nv-client, over every transport and local door.

nv-testserver is the tunnel server and nv-client the proxy; this script is the local client and
the echo server behind the tunnel. The row named by --case picks the transport (tcp, tls, ws,
wss, reality, http2, h2c, quic, the multiplexer, the noise obfuscator) and the door (SOCKS, HTTP
CONNECT, -forward). It opens many connections, moves one byte each way on each, and then, with
all of them idle, counts the threads of nv-client from the kernel's list. A connection that
waits for input keeps no thread of its own; one that gets input again takes one up and answers.
"""
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
sys.path.insert(0, os.path.join(HERE, "..", "reality"))
import socks_e2e as base  # noqa: E402  (Proc, Env, helpers)

check = base.check

CONNS = 200
# Threads the proxy may have beyond its idle start (a carrier's engine or reader and keep-alive,
# the process-wide watcher, a thread or two between work and exit): far fewer than one per
# connection.
SLACK = 8
SETTLE = 30  # seconds an idle proxy gets to give its connections' threads back
# The noise obfuscator keeps an idle tunnel sending and receiving a few frames a second, each
# a short task on the worker pool: the pool keeps as many workers as those overlap, which grows
# with the load of the machine but not with one per connection.
NOISE_POOL = CONNS // 2


def echo_round(conns, byte):
    ok = 0
    for s in conns:
        try:
            s.sendall(byte)
            if base.recv_exact(s, 1) == byte:
                ok += 1
        except OSError:
            pass
    return ok


def connect_via(addr, port, timeout):
    """A connection through nv-client's HTTP proxy at addr to 127.0.0.1:port, once it answered
    200."""
    host, pport = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(pport)), timeout=timeout)
    try:
        s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            b = s.recv(1)
            if not b:
                raise OSError(f"proxy ended after {head!r}")
            head += b
        if not head.startswith(b"HTTP/1.1 200"):
            raise OSError(f"proxy answered {head!r}")
        return s
    except BaseException:
        s.close()
        raise


def servers(tmp):
    """Per transport: the server's arguments, its listener's kind and the client's arguments."""
    pki = os.path.join(tmp, "pki")
    tls = ["-tls-gen-dir", pki]
    return {
        "tcp": (["-listen", "127.0.0.1:0"], "tcp", []),
        "tls": (["-listen", "", "-tls-listen", "127.0.0.1:0", *tls], "tls",
                ["-transport", "tcp", "-tls", "-tls-skip-verify"]),
        "ws": (["-listen", "", "-ws-listen", "127.0.0.1:0"], "ws", ["-transport", "ws"]),
        "wss": (["-listen", "", "-wss-listen", "127.0.0.1:0", *tls], "wss", ["-transport", "ws"]),
        "http2": (["-listen", "", "-h2-listen", "127.0.0.1:0", *tls], "h2",
                  ["-transport", "http2"]),
        "h2c": (["-listen", "", "-h2c-listen", "127.0.0.1:0"], "h2c", ["-transport", "http2"]),
        "mux": (["-listen", "127.0.0.1:0", "-mux"], "mux+tcp", ["-transport", "tcp", "-mux"]),
        "mux-ws": (["-listen", "", "-ws-listen", "127.0.0.1:0", "-mux"], None,
                   ["-transport", "ws", "-mux"]),
        "noise": (["-listen", "127.0.0.1:0", "-obfs", "noise"], "tcp", ["-obfs", "noise"]),
        # One engine thread for the QUIC connection, none per stream.
        "quic": (["-listen", "", "-quic-listen", "127.0.0.1:0", *tls], None,
                 ["-transport", "quic"]),
    }


# Each row: (transport, door). The doors other than SOCKS are measured over plain tcp.
CASES = {
    "tcp": ("tcp", "socks"), "tls": ("tls", "socks"), "ws": ("ws", "socks"),
    "wss": ("wss", "socks"), "reality": ("reality", "socks"), "http2": ("http2", "socks"),
    "h2c": ("h2c", "socks"), "mux": ("mux", "socks"), "mux-ws": ("mux-ws", "socks"),
    "noise": ("noise", "socks"), "quic": ("quic", "socks"), "connect": ("tcp", "connect"),
    "forward": ("tcp", "forward"),
}


def start_server(env, tmp, transport):
    """nv-testserver for the transport; (server address, client arguments)."""
    if transport == "reality":
        import reality_e2e as rb
        priv, pub = rb.x25519_pair(tmp, "server")
        _, addrs = env.testserver_n(1, "-listen", "", "-reality-listen", "127.0.0.1:0",
                                    "-reality-private-key", priv, "-reality-short-ids",
                                    rb.SHORT_ID, "-reality-server-names", rb.SNI)
        return addrs["reality"], rb.reality_args(pub)
    sargs, kind, cargs = servers(tmp)[transport]
    if "-tls-gen-dir" in sargs:
        os.makedirs(os.path.join(tmp, "pki"), exist_ok=True)
    _, addrs = env.testserver_n(1, *sargs)
    if "-tls-gen-dir" in sargs and "-tls" not in cargs and transport != "quic":
        cargs = cargs + ["-server-pins", base.spki_pin(os.path.join(tmp, "pki", "server.pem"))]
    return (addrs[kind] if kind else list(addrs.values())[0]), cargs


def run(env, tmp):
    transport, door = CASES[env.case]
    echo_port = base.serve_tcp(base.echo, 512).getsockname()[1]
    server, cargs = start_server(env, tmp, transport)
    if door == "connect":
        addr = f"127.0.0.1:{base.free_port()}"
        cargs += ["-http-proxy", addr]
        dial = lambda: connect_via(addr, echo_port, 60)  # noqa: E731
    elif door == "forward":
        port = base.free_port()
        cargs += ["-forward", f"{port}:127.0.0.1:{echo_port}"]
        dial = lambda: socket.create_connection(("127.0.0.1", port), timeout=60)  # noqa: E731
    cl, proxy, line = env.client(server, *cargs)
    check(line is not None, f"{env.case}: proxy listening ({line!r})")
    if line is None:
        return
    if door == "socks":
        dial = lambda: base.socks_connect(proxy, echo_port, 60)  # noqa: E731
    elif door == "connect":
        check(cl.wait_line(r"^http-proxy: listening on ") is not None, "http-proxy listening")
    else:
        check(cl.wait_line(r"^forward: ") is not None, "forward listening")
    pid = cl.p.pid
    start = base.thread_count(pid)
    slack = SLACK + (NOISE_POOL if transport == "noise" else 0)
    conns = []
    try:
        for _ in range(CONNS):
            conns.append(dial())
    except OSError as e:
        check(False, f"{env.case}: connection {len(conns) + 1}: {e}")
    # A forward's first byte is the destination's answer only once its tunnel is open.
    check(echo_round(conns, b"a") == CONNS, f"{env.case}: one byte each way on {CONNS} connections")
    n = base.settle_threads(pid, start + slack, SETTLE)
    check(n <= start + slack,
          f"{env.case}: {CONNS} idle connections hold no thread ({start} threads before, {n} now)")
    check(echo_round(conns, b"b") == CONNS, f"{env.case}: every idle connection answers again")
    for s in conns:
        s.close()


def main():
    import argparse
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    known, rest = ap.parse_known_args()
    sys.argv = [sys.argv[0], *rest]

    def run_case(env, tmp):
        env.case = known.case
        run(env, tmp)
    return base.run_main(run_case, f"nv-idle-{known.case}-", ("openssl",))


if __name__ == "__main__":
    sys.exit(main())
