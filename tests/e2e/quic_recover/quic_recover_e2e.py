#!/usr/bin/env python3
"""SOCKS mode over -transport quic (and quic+tcp) where QUIC used to fail and tcp did not, with
the real nv-client and nv-testserver. One case per run (--case):
- held: 1000 SOCKS connections held open at once against a server that grants 100 streams per
  QUIC connection; every one opens (and echoes) within a bound far below the 20 s a stream
  waited for credit, and the client never logs the tunnel as lost.
- restart: the server killed (SIGKILL) and started again on the same port while the client's
  QUIC connection is idle; a working connection comes well before a sign-in's 45 s limit.
- silent: the server falls silent on a QUIC connection in the middle of a download; a new
  connection works well before 45 s, and no line blames an overloaded server.
- fallback: quic+tcp against a server whose QUIC side completes the handshake but grants no
  stream; the first connection falls back within the 20 s the stream may take to open (plus
  a margin), the later ones go to TCP at once.
"""
import os
import resource
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "socks"))
import socks_e2e as base  # noqa: E402

check = base.check
recv_exact = base.recv_exact
LOST = "socks: tunnel lost"
OVERLOADED = "overloaded"


def echo_target():
    return base.serve_tcp(base.echo, 4096).getsockname()[1]


def open_echo(socks, port, timeout, word=b"hello"):
    """A SOCKS connection to the echo target that answered word; OSError otherwise."""
    s = base.socks_connect(socks, port, timeout)
    try:
        s.sendall(word)
        if recv_exact(s, len(word)) != word:
            raise OSError("echo differs")
        return s
    except BaseException:
        s.close()
        raise


def first_working(socks, port, bound, attempt_timeout):
    """Seconds until a connection first echoes, trying again after each failure; None when
    none did within bound."""
    start = time.monotonic()
    while time.monotonic() - start < bound:
        left = bound - (time.monotonic() - start)
        try:
            open_echo(socks, port, min(attempt_timeout, max(left, 0.1))).close()
            return time.monotonic() - start
        except OSError:
            time.sleep(0.05)
    return None


def quic_server(env, tmp, *extra, port=0):
    pki = os.path.join(tmp, "pki")
    os.makedirs(pki, exist_ok=True)
    return env.testserver_n(1, "-listen", "", "-tls-gen-dir", pki, "-quic-listen",
                            f"127.0.0.1:{port}", *extra)


def case_held(env, tmp):
    port = echo_target()
    srv, addrs = quic_server(env, tmp)
    cl, socks, line = env.client(addrs["quic"], "-transport", "quic")
    check(line is not None, f"client up: {line!r}")
    n = 1000
    conns = [None] * n
    errors = []
    lock = threading.Lock()

    def one(i):
        try:
            conns[i] = open_echo(socks, port, 15, b"%06d" % i)
        except OSError as e:
            with lock:
                errors.append((i, str(e)))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    opened = [s for s in conns if s is not None]
    check(len(opened) == n, f"{n} connections held open at once, each opening within 15 s: "
                            f"{len(opened)} opened; failures {errors[:5]}")
    # Every one still carries its own bytes while all are open.
    bad = 0
    for i, s in enumerate(conns):
        if s is None:
            continue
        try:
            s.sendall(b"again")
            if recv_exact(s, 5) != b"again":
                bad += 1
        except OSError:
            bad += 1
    check(bad == 0, f"every held connection still echoes: {bad} did not")
    for s in opened:
        s.close()
    lost = [l for l in cl.lines if LOST in l]
    check(not lost, f"no tunnel-lost line while connections waited: {lost[:3]}")


def case_restart(env, tmp):
    port = echo_target()
    srv, addrs = quic_server(env, tmp)
    qport = int(addrs["quic"].rsplit(":", 1)[1])
    cl, socks, _ = env.client(addrs["quic"], "-transport", "quic")
    try:
        open_echo(socks, port, 15).close()
        check(True, "a connection before the restart")
    except OSError as e:
        check(False, f"a connection before the restart: {e}")
    srv.p.send_signal(signal.SIGKILL)
    srv.p.wait()
    srv, addrs = quic_server(env, tmp, port=qport)
    check(addrs.get("quic", "").endswith(f":{qport}"), f"restarted on the same port: {addrs}")
    # The first connection after the restart is not lost with the old QUIC connection: the
    # server resets it, and the dial is carried to a new one.
    try:
        open_echo(socks, port, 20).close()
        check(True, "the first connection after the restart works")
    except OSError as e:
        check(False, f"the first connection after the restart works: {e}")
    took = first_working(socks, port, 20, 20)
    check(took is not None, f"a working connection within 20 s of the restart (took {took})")
    lost = [l for l in cl.lines if OVERLOADED in l]
    check(not lost, f"no line blames an overloaded server: {lost[:3]}")


def case_silent(env, tmp):
    port = echo_target()
    big = base.serve_tcp(lambda c: send_forever(c), 64).getsockname()[1]
    srv, addrs = quic_server(env, tmp, "-quic-silent-after", str(2 << 20))
    cl, socks, _ = env.client(addrs["quic"], "-transport", "quic")
    try:
        d = base.socks_connect(socks, big, 15)
    except OSError as e:
        check(False, f"download starts: {e}")
        return
    # The download stalls once the server fell silent on its connection.
    got, last, since = 0, 0, time.monotonic()
    d.settimeout(0.2)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            b = d.recv(1 << 16)
            if not b:
                break
            got += len(b)
        except OSError:
            pass
        if got != last:
            last, since = got, time.monotonic()
        elif got > 0 and time.monotonic() - since > 1.0:
            break
    check(got > 0, f"the download moved before the server fell silent ({got} bytes)")
    took = first_working(socks, port, 20, 20)
    check(took is not None, f"a working connection within 20 s after the server fell silent "
                            f"(took {took})")
    d.close()
    bad = [l for l in cl.lines if OVERLOADED in l]
    check(not bad, f"no line blames an overloaded server: {bad[:3]}")


def send_forever(c):
    chunk = b"x" * 65536
    try:
        while True:
            c.sendall(chunk)
    except OSError:
        pass
    finally:
        c.close()


def case_fallback(env, tmp):
    port = echo_target()
    tport = base.free_port()
    pki = os.path.join(tmp, "pki")
    os.makedirs(pki, exist_ok=True)
    srv, addrs = env.testserver_n(2, "-listen", f"127.0.0.1:{tport}", "-tls-gen-dir", pki,
                                  "-quic-listen", f"127.0.0.1:{tport}", "-quic-max-streams", "0")
    cl, socks, _ = env.client(f"127.0.0.1:{tport}", "-transport", "quic+tcp")
    start = time.monotonic()
    try:
        open_echo(socks, port, 30).close()
        took = time.monotonic() - start
        check(took < 25, f"the first connection falls back within the stream's 20 s limit "
                         f"(took {took:.1f} s)")
    except OSError as e:
        check(False, f"the first connection falls back to TCP: {e}")
    # The later ones go to TCP at once: all of them together well within one QUIC limit.
    results = [None] * 10

    def one(i):
        try:
            open_echo(socks, port, 10).close()
            results[i] = True
        except OSError as e:
            results[i] = str(e)

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    check(all(r is True for r in results), f"10 later connections over TCP within 10 s each: "
                                           f"{results}")
    fb = [l for l in cl.lines if "falling back to secondary" in l]
    check(len(fb) == 1, f"one fallback line, the later connections went to TCP at once: {fb}")


CASES = {"held": case_held, "restart": case_restart, "silent": case_silent,
         "fallback": case_fallback}


def main():
    args = sys.argv[1:]
    i = args.index("--case")
    name = args[i + 1]
    del sys.argv[i + 1:i + 3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threading.stack_size(256 << 10)
    return base.run_main(lambda env, tmp: CASES[name](env, tmp), f"nv-quic-{name}-e2e-", ())


if __name__ == "__main__":
    sys.exit(main())
