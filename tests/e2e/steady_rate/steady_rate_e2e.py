#!/usr/bin/env python3
"""A steady download through nv-client's SOCKS proxy reads steady on its /bandwidth counters.

An application takes a long HTTP answer through the proxy at a fixed pace (2 MB/s, as a rate-
limited download does). Once per second, the pace at which the application polls, the growth of
the client's "bytesIn" is compared with what the application took in the same second: they may
differ by 20% at most. Counting bytes when they enter a local socket buffer that the kernel
refills in steps of about a megabyte and a half made the reading swing between nothing and
half as much again as the real rate.

What the application took in a second is corrected by what its own socket's receive queue gained
or lost: on a loaded machine a client held off the CPU for most of a second lets the application
live on that queue, and fills it again later, and the counter rightly follows the client.
"""
import fcntl
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "api"))
from api_e2e import Env, free_port  # noqa: E402  the process helpers of the API test

RATE = 2 * 1024 * 1024  # bytes per second the application takes
TICK = 0.01
SECONDS = 8
WARMUP = 3  # the first seconds fill the buffers on the way


class Endless(threading.Thread):
    """An HTTP server whose answer never ends."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def serve(c):
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            block = os.urandom(64 * 1024)
            while True:
                c.sendall(block)
        except OSError:
            pass


def socks_connect(socks, port):
    host, sport = socks.rsplit(":", 1)
    s = socket.create_connection((host, int(sport)), timeout=20)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = s.recv(10)
    assert reply[:2] == b"\x05\x00", reply
    s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    return s


def queued(s):
    """Bytes that arrived in the socket's receive queue and were not read yet."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def bytes_in(api):
    with urllib.request.urlopen(api + "/bandwidth", timeout=5) as r:
        return json.loads(r.read())["bytesIn"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    env = Env(ap.parse_args())
    try:
        server = env.testserver()
        web = Endless()
        web.start()
        stats = f"127.0.0.1:{free_port()}"
        cl, socks, ready = env.client(server, "-stats-addr", stats)
        if not ready:
            print("FAIL nv-client did not start\n" + cl.dump())
            return 1
        api = "http://" + stats
        s = socks_connect(socks, web.port)
        s.settimeout(20)
        taken = 0
        samples = []  # (bytes the application took or has queued, bytesIn), once a second
        start = time.monotonic()
        next_sample = start + 1
        while len(samples) <= SECONDS:
            # Paced on the clock, not on sleeps: a late tick takes what it owes.
            owed = int((time.monotonic() - start) * RATE) - taken
            while owed > 0:
                got = s.recv(min(owed, 256 * 1024))
                if not got:
                    print("FAIL the download ended")
                    return 1
                taken += len(got)
                owed -= len(got)
            if time.monotonic() >= next_sample:
                before = queued(s)
                counted = bytes_in(api)
                # The client may deliver while it answers: the queue halfway through.
                samples.append((taken + (before + queued(s)) // 2, counted))
                next_sample += 1
            time.sleep(TICK)
        s.close()
        failures = []
        for i in range(WARMUP, len(samples)):
            took = samples[i][0] - samples[i - 1][0]
            counted = samples[i][1] - samples[i - 1][1]
            ok = abs(counted - took) <= 0.2 * took
            print(("ok   " if ok else "FAIL ") +
                  f"second {i}: the application took or has queued {took}, bytesIn grew {counted}",
                  flush=True)
            if not ok:
                failures.append(i)
        if failures:
            print(cl.dump())
            return 1
        print("PASS")
        return 0
    finally:
        for p in env.procs:
            p.stop()


if __name__ == "__main__":
    sys.exit(main())
