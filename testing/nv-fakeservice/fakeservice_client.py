"""Starts nv-fakeservice and talks to it: shared by its self-test and the end-to-end tests."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
API_KEY = "00000000-0000-0000-0000-000000000000"


class DeviceKey:
    """An Ed25519 identity key and the signatures a device makes with it."""

    def __init__(self):
        self.priv = Ed25519PrivateKey.generate()
        self.pub = self.priv.public_key().public_bytes(serialization.Encoding.Raw,
                                                       serialization.PublicFormat.Raw).hex()
        seed = self.priv.private_bytes(serialization.Encoding.Raw,
                                       serialization.PrivateFormat.Raw,
                                       serialization.NoEncryption())
        self.hex128 = seed.hex() + self.pub

    def sign_b64(self, text):
        return base64.b64encode(self.priv.sign(text.encode())).decode()

    def header(self, method, host, target, ts, body=b""):
        text = "\n".join([method, host, target, str(ts), hashlib.sha256(body).hexdigest()])
        return f"pub={self.pub}; ts={ts}; sig={self.sign_b64(text)}"

    def enroll(self, ts=None):
        ts = int(time.time()) if ts is None else ts
        return {"devicePub": self.pub, "ts": ts,
                "deviceSig": self.sign_b64(f"norvane-enroll\n{self.pub}\n{ts}"),
                "deviceName": "test box", "platform": "linux", "appVersion": "1.0"}


class FakeService:
    """One running nv-fakeservice in its own temporary folder."""

    def __init__(self, *extra, program=None):
        self.dir = tempfile.mkdtemp(prefix="nv-fakeservice-")
        program = program or os.environ.get("NV_FAKESERVICE") or os.path.join(HERE,
                                                                               "nv-fakeservice")
        self.proc = subprocess.Popen([program, "--state-dir", self.dir, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.urls = {}
        # readline blocks; the process prints "ready" or ends, and a watchdog bounds the wait.
        timer = threading.Timer(30, self.proc.kill)
        timer.start()
        try:
            for line in self.proc.stdout:
                line = line.strip()
                if line == "ready":
                    break
                if line.startswith("listening "):
                    _, name, url = line.split(" ", 2)
                    self.urls[name] = url
        finally:
            timer.cancel()
        if "api" not in self.urls:
            self.proc.kill()
            self.proc.wait()
            why = self.proc.stderr.read()
            self.stop()
            raise RuntimeError("nv-fakeservice did not start: " + why)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.ctx = ssl.create_default_context(cafile=self.ca)
        self.api = self.urls["api"]
        self.port = urllib.parse.urlsplit(self.api).port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, url, body=None, headers=None, raw=None):
        """(status, headers, body bytes); body is sent as JSON unless raw bytes are given."""
        u = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=self.ctx, timeout=30)
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        hdrs = dict(headers or {})
        if data is not None and raw is None:
            hdrs.setdefault("Content-Type", "application/json")
        target = u.path + ("?" + u.query if u.query else "")
        try:
            conn.request(method, target, data, hdrs)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def call(self, method, path, body=None, headers=None, raw=None, base=None):
        """(status, parsed JSON or None, headers)."""
        st, hd, data = self.request(method, (base or self.api) + path, body, headers, raw)
        try:
            obj = json.loads(data)
        except ValueError:
            obj = None
        return st, obj, hd

    def control(self, what, spec=None):
        method = "GET" if what in ("log", "state") else "POST"
        st, obj, _ = self.call(method, "/_control/" + what, spec if spec is not None else {})
        if st != 200:
            raise RuntimeError(f"/_control/{what}: {st} {obj}")
        return obj
