"""Self-test of nv-fakeservice: every endpoint over real HTTPS, checked by independent means
(TOTP by the RFC 6238 vectors, device signatures and PKCE computed here, the pin by hashing the
certificate the server presents)."""
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import ssl
import struct
import time
import unittest
import urllib.parse

from fakeservice import proofs
from fakeservice_client import API_KEY, DeviceKey, FakeService


def my_totp(secret_b32, t):
    key = base64.b32decode(secret_b32)
    mac = hmac.new(key, struct.pack(">Q", t // 30), hashlib.sha1).digest()
    o = mac[19] & 15
    return "%06d" % ((int.from_bytes(mac[o:o + 4], "big") & 0x7FFFFFFF) % 1000000)


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


class Totp(unittest.TestCase):
    def test_rfc6238_vectors(self):
        secret = base64.b32encode(b"12345678901234567890").decode()
        for t, want in [(59, "94287082"), (1111111109, "07081804"), (2000000000, "69279037")]:
            self.assertEqual(proofs.totp(secret, t, digits=8), want, t)


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fs = FakeService("--doh-listen", "127.0.0.1:0", "--google-listen", "127.0.0.1:0",
                             "--cert-name", "api.norvane.test")

    @classmethod
    def tearDownClass(cls):
        cls.fs.stop()

    def setUp(self):
        self.fs.control("reset")
        self.fs.control("clock", {"offset": 0})

    def login(self, email="user@example.com", password="correct horse", **extra):
        return self.fs.call("POST", "/auth/login", {"email": email, "password": password,
                                                    "apiKey": API_KEY, **extra})

    def test_startup_lines_and_pin(self):
        self.assertEqual(set(self.fs.urls), {"api", "doh", "google"})
        self.assertTrue(self.fs.urls["doh"].endswith("/dns-query"))
        with socket.create_connection(("127.0.0.1", self.fs.port)) as s:
            with self.fs.ctx.wrap_socket(s, server_hostname="api.norvane.test") as t:
                der = t.getpeercert(binary_form=True)
        with open(os.path.join(self.fs.dir, "server.sha256")) as f:
            self.assertEqual(f.read().strip(), hashlib.sha256(der).hexdigest())

    def test_password_login(self):
        cases = [
            ({}, 200, "accessToken"),
            ({"password": "wrong"}, 401, "error"),
            ({"email": "nobody@example.com"}, 401, "error"),
            ({"apiKey": "11111111-1111-1111-1111-111111111111"}, 403, "error"),
            ({"email": "pending@example.com"}, 200, "requiresApproval"),
        ]
        for change, status, key in cases:
            body = {"email": "user@example.com", "password": "correct horse", "apiKey": API_KEY,
                    **change}
            st, obj, _ = self.fs.call("POST", "/auth/login", body)
            self.assertEqual((st, key in obj), (status, True), change)
        st, obj, _ = self.fs.call("POST", "/auth/login", raw=b"<html>not json</html>")
        self.assertEqual(st, 400)

    def test_totp_two_step(self):
        st, first, _ = self.login("totp@example.com")
        self.assertEqual(st, 200)
        self.assertTrue(first["requires2FA"])
        self.assertNotIn("accessToken", first)
        sid = first["sessionId"]
        st, _, _ = self.login("totp@example.com", sessionId=sid, totpCode="000000"
                              if my_totp("JBSWY3DPEHPK3PXP", int(time.time())) != "000000"
                              else "111111")
        self.assertEqual(st, 401)
        code = my_totp("JBSWY3DPEHPK3PXP", int(time.time()))
        st, obj, _ = self.login("totp@example.com", sessionId=sid, totpCode=code)
        self.assertEqual(st, 200, obj)
        self.assertTrue(obj["accessToken"])
        st, _, _ = self.login("totp@example.com", sessionId=sid, totpCode=code)
        self.assertEqual(st, 401, "a session id is good for one sign-in")
        self.assertEqual(self.fs.control("totp", {"email": "totp@example.com"})["code"],
                         my_totp("JBSWY3DPEHPK3PXP", int(time.time())))

    def test_register(self):
        body = {"email": "new@example.com", "password": "s3cret!", "apiKey": API_KEY,
                "firstName": "New", "lastName": "User"}
        st, obj, _ = self.fs.call("POST", "/auth/register", body)
        self.assertEqual(st, 200)
        self.assertTrue(obj["accessToken"])
        self.assertEqual(self.fs.call("POST", "/auth/register", body)[0], 409)
        self.assertEqual(self.fs.call("POST", "/auth/register", dict(body, email="x@y.z",
                                                                     password="123"))[0], 400)
        self.assertEqual(self.login("new@example.com", "s3cret!")[0], 200)

    def test_config_with_token(self):
        _, obj, _ = self.login()
        st, cfg, _ = self.fs.call("GET", "/config",
                                  headers={"Authorization": "Bearer " + obj["accessToken"]})
        self.assertEqual(st, 200)
        self.assertEqual(cfg["networks"], [{"id": "net-home", "name": "Home", "kind": "mesh"}])
        self.assertFalse(cfg["is_admin"])
        self.assertTrue(cfg["key"] and cfg["servers"])
        st, obj, _ = self.fs.call("GET", "/config", headers={"Authorization": "Bearer nope"})
        self.assertEqual((st, obj["error"]), (401, "invalid or expired token"))
        self.assertEqual(self.fs.call("GET", "/config")[0], 401)

    def enrolled_key(self, email="admin@example.com"):
        key = DeviceKey()
        st, obj, _ = self.fs.call("POST", "/auth/v2/login", {
            **key.enroll(), "email": email, "password": "correct horse"})
        self.assertEqual((st, obj["keyFirst"]), (200, True), obj)
        return key, obj

    def signed_config(self, key, ts, host=None, target="/config"):
        host = host or f"127.0.0.1:{self.fs.port}"
        return self.fs.call("GET", "/config", headers={
            "Norvane-Device": key.header("GET", host, target, ts), "Host": host})

    def test_key_first_sign_in_and_signed_config(self):
        key, obj = self.enrolled_key()
        self.assertTrue(obj["admin"] and obj["userId"] > 0)
        state = self.fs.control("state")
        self.assertEqual(state["devices"][key.pub]["name"], "test box")
        now = int(time.time())
        st, cfg, _ = self.signed_config(key, now)
        self.assertEqual(st, 200)
        self.assertTrue(cfg["is_admin"])
        # A retry to the address keeps the name without the port in Host.
        st, _, _ = self.fs.call("GET", "/config", headers={
            "Norvane-Device": key.header("GET", f"api.norvane.test:{self.fs.port}", "/config",
                                         now), "Host": "api.norvane.test"})
        self.assertEqual(st, 200)
        # Signatures over another request, and keys never enrolled, are refused.
        self.assertEqual(self.signed_config(key, now, target="/config?x=1")[0], 401)
        self.assertEqual(self.signed_config(DeviceKey(), now)[0], 401)
        st, _, _ = self.fs.call("GET", "/config", headers={"Norvane-Device": "pub=zz; ts=1"})
        self.assertEqual(st, 400)

    def test_clock_refusal_carries_service_time(self):
        key, _ = self.enrolled_key()
        self.fs.control("clock", {"offset": 3600})
        st, obj, hd = self.signed_config(key, int(time.time()))
        self.assertEqual(st, 401, obj)
        server_time = int(hd["X-Norvane-Time"])
        self.assertAlmostEqual(server_time, int(time.time()) + 3600, delta=60)
        self.assertEqual(self.signed_config(key, server_time)[0], 200)

    def test_v2_sign_in_errors(self):
        key = DeviceKey()
        creds = {"email": "user@example.com", "password": "correct horse"}
        bad_sig = dict(key.enroll(), deviceSig=DeviceKey().enroll()["deviceSig"])
        stale = key.enroll(int(time.time()) - 3600)
        cases = [(bad_sig, 400), (stale, 400), (dict(key.enroll(), password="x"), 401)]
        for body, status in cases:
            self.assertEqual(self.fs.call("POST", "/auth/v2/login", {**creds, **body})[0],
                             status, body)
        taken, _ = self.enrolled_key("admin@example.com")
        st, obj, _ = self.fs.call("POST", "/auth/v2/login", {**taken.enroll(), **creds})
        self.assertEqual(st, 409)
        self.assertIn("belongs to another account", obj["error"])
        st, obj, _ = self.fs.call("POST", "/auth/v2/login", {**key.enroll(),
                                                             "email": "totp@example.com",
                                                             "password": "correct horse"})
        self.assertTrue(obj["requires2FA"] and obj["sessionId"])
        st, obj, _ = self.fs.call("POST", "/auth/v2/register", {
            **key.enroll(), "email": "v2new@example.com", "password": "longenough"})
        self.assertEqual((st, obj["keyFirst"]), (200, True), obj)

    def authorize(self, verifier, state="s" * 32, client="cid.apps.example", redirect=None):
        redirect = redirect or "com.example.cid:/oauth2redirect"
        q = urllib.parse.urlencode({
            "client_id": client, "redirect_uri": redirect, "response_type": "code",
            "scope": "openid email profile", "code_challenge":
            b64url(hashlib.sha256(verifier.encode()).digest()),
            "code_challenge_method": "S256", "state": state})
        st, hd, _ = self.fs.request("GET", self.fs.urls["google"] + "/o/oauth2/v2/auth?" + q)
        self.assertEqual(st, 302)
        loc = urllib.parse.urlsplit(hd["Location"])
        self.assertEqual(urllib.parse.urlunsplit(loc._replace(query="")), redirect)
        return {k: v[0] for k, v in urllib.parse.parse_qs(loc.query).items()}

    def token(self, code, verifier, client="cid.apps.example"):
        form = urllib.parse.urlencode({
            "code": code, "client_id": client, "redirect_uri": "com.example.cid:/oauth2redirect",
            "code_verifier": verifier, "grant_type": "authorization_code"}).encode()
        st, _, data = self.fs.request("POST", self.fs.urls["google"] + "/token", raw=form,
                                      headers={"Content-Type":
                                               "application/x-www-form-urlencoded"})
        return st, json.loads(data)

    def test_google_oauth_and_sign_in(self):
        verifier = b64url(os.urandom(32))
        cb = self.authorize(verifier)
        self.assertEqual(cb["state"], "s" * 32)
        st, obj = self.token(cb["code"], b64url(os.urandom(32)))
        self.assertEqual((st, obj["error"]), (400, "invalid_grant"), "wrong verifier")
        cb = self.authorize(verifier)
        # A form body that leaves "+" and "=" of the code literal corrupts it.
        form = (f"code={cb['code']}&client_id=cid.apps.example&redirect_uri="
                f"com.example.cid:/oauth2redirect&code_verifier={verifier}"
                "&grant_type=authorization_code").encode()
        st, _, _ = self.fs.request("POST", self.fs.urls["google"] + "/token", raw=form)
        self.assertEqual(st, 400)
        cb = self.authorize(verifier)
        st, obj = self.token(cb["code"], verifier)
        self.assertEqual(st, 200, obj)
        self.assertEqual(self.token(cb["code"], verifier)[0], 400, "a code is good once")
        idt = obj["id_token"]
        claims = json.loads(base64.urlsafe_b64decode(idt.split(".")[1] + "=="))
        self.assertEqual((claims["aud"], claims["email"]), ("cid.apps.example",
                                                            "user@example.com"))
        st, obj, _ = self.fs.call("POST", "/auth/google", {"credential": idt, "apiKey": API_KEY})
        self.assertEqual(st, 200)
        self.assertTrue(obj["accessToken"])
        st, _, _ = self.fs.call("POST", "/auth/google", {"credential": idt[:-2] + "AA",
                                                         "apiKey": API_KEY})
        self.assertEqual(st, 401)
        key = DeviceKey()
        st, obj, _ = self.fs.call("POST", "/auth/v2/google", {**key.enroll(), "idToken": idt})
        self.assertEqual((st, obj["keyFirst"]), (200, True))

    def test_google_refusal_and_service_exchange(self):
        self.fs.control("google", {"error": "access_denied"})
        cb = self.authorize(b64url(os.urandom(32)), state="abc")
        self.assertEqual(cb, {"error": "access_denied", "state": "abc"})
        self.fs.control("google", {"email": "fresh@example.com"})
        verifier = b64url(os.urandom(32))
        redirect = "http://127.0.0.1:1/callback"
        cb = self.authorize(verifier, redirect=redirect)
        body = {"clientId": "cid.apps.example", "code": cb["code"], "codeVerifier": verifier,
                "redirectUri": redirect}
        st, obj, _ = self.fs.call("POST", "/auth/google/exchange", body)
        self.assertEqual(st, 200, obj)
        st, obj, _ = self.fs.call("POST", "/auth/google", {"credential": obj["idToken"],
                                                           "apiKey": API_KEY})
        self.assertEqual(st, 200)
        self.fs.control("google", {})
        self.assertIn("fresh@example.com",
                      [u["email"] for u in self.fs.control("state")["users"]])

    def test_doh(self):
        doh = self.fs.urls["doh"]
        self.fs.control("dns", {"name": "api.norvane.test", "A": ["127.0.0.1"], "AAAA": ["::1"]})
        for qtype, want in [("A", "127.0.0.1"), ("AAAA", "::1"), ("28", "::1")]:
            st, _, data = self.fs.request("GET", f"{doh}?name=api.norvane.test&type={qtype}",
                                          headers={"Accept": "application/dns-json"})
            ans = json.loads(data)
            self.assertEqual((st, ans["Status"], ans["Answer"][0]["data"]), (200, 0, want))
        ans = json.loads(self.fs.request("GET", doh + "?name=nx.norvane.test&type=A")[2])
        self.assertEqual(ans["Status"], 3)
        self.assertNotIn("Answer", ans)
        self.assertEqual(self.fs.call("POST", "/_control/dns", {"name": "x", "A": ["1.2"]})[0],
                         400)

    def test_faults_and_log(self):
        self.fs.control("fault", {"path": "/auth/login", "status": 401, "body": "<html>",
                                  "content_type": "text/html",
                                  "headers": {"X-Norvane-Time": "42"}, "times": 2})
        for _ in range(2):
            st, hd, data = self.fs.request("POST", self.fs.api + "/auth/login", {})
            self.assertEqual((st, hd["X-Norvane-Time"], data), (401, "42", b"<html>"))
        self.assertEqual(self.login()[0], 200, "the fault ran out")
        self.fs.control("fault", {"path": "/config", "status": 200, "body": "x" * 1024,
                                  "repeat": 10240, "times": -1})
        for _ in range(2):
            self.assertEqual(len(self.fs.request("GET", self.fs.api + "/config")[2]), 10 << 20)
        self.fs.control("fault", {"path": "/config", "clear": True})
        # A delay alone holds the answer back and then lets the real one through.
        self.fs.control("fault", {"path": "/config", "delay_ms": 300})
        started = time.monotonic()
        self.assertEqual(self.fs.call("GET", "/config")[0], 401)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(self.fs.call("GET", "/config")[0], 401)
        self.fs.control("fault", {"path": "/config", "drop": True})
        with self.assertRaises((ConnectionError, OSError)):
            self.fs.request("GET", self.fs.api + "/config")
        log = self.fs.control("log")
        self.assertEqual([e["path"] for e in log], ["/auth/login"] * 3 + ["/config"] * 5)
        self.assertEqual([e["status"] for e in log], [401, 401, 200, 200, 200, 401, 401, None])
        self.assertEqual(json.loads(log[2]["body"])["email"], "user@example.com")
        self.assertEqual(log[2]["headers"]["Content-Type"], "application/json")
        self.fs.control("reset")
        self.assertEqual(self.fs.control("log"), [])
        self.assertEqual(self.fs.call("POST", "/_control/fault", {"status": 500})[0], 400)

    def test_join_and_leave(self):
        key = DeviceKey()
        body = {"deviceId": "router-test", "name": "box", "pubKey": key.pub,
                "token": "invite-home"}
        st, obj, _ = self.fs.call("POST", "/join", body)
        self.assertEqual(st, 200)
        self.assertEqual((obj["networkId"], obj["kind"], obj["name"]), ("net-home", "mesh",
                                                                        "Home"))
        self.assertTrue(obj["key"])
        self.assertEqual(self.fs.call("POST", "/join", body)[0], 403, "one use per invite")
        sig = key.priv.sign(b"leave:net-home").hex()
        other = DeviceKey().priv.sign(b"leave:net-home").hex()
        leave = {"networkId": "net-home", "pubKey": key.pub}
        self.assertEqual(self.fs.call("POST", "/join/leave", dict(leave, sig=other))[0], 403)
        self.assertEqual(self.fs.call("POST", "/join/leave", dict(leave, sig=sig))[0], 200)
        self.assertEqual(self.fs.call("POST", "/join/leave", dict(leave, sig=sig))[0], 404)


class Lifecycle(unittest.TestCase):
    def test_seed_and_sigterm(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            seed = os.path.join(tmp, "seed.json")
            with open(seed, "w") as f:
                json.dump({"api_key": "K", "registration_requires_approval": True,
                           "users": [{"email": "a@b.c", "password": "pw", "tokens": ["t1"]}],
                           "config": {"key": "ab", "transport": "ws"}}, f)
            fs = FakeService("--seed", seed)
            try:
                st, cfg, _ = fs.call("GET", "/config", headers={"Authorization": "Bearer t1"})
                self.assertEqual((st, cfg["key"], cfg["transport"]), (200, "ab", "ws"))
                st, obj, _ = fs.call("POST", "/auth/register", {
                    "email": "n@b.c", "password": "longenough", "apiKey": "K"})
                self.assertEqual((st, obj["requiresApproval"]), (200, True))
                self.assertEqual(fs.call("POST", "/auth/google/exchange", {})[0], 501)
                fs.proc.send_signal(signal.SIGTERM)
                self.assertEqual(fs.proc.wait(20), 0)
                self.assertEqual(sorted(os.listdir(fs.dir)),
                                 ["ca.pem", "server.key", "server.pem", "server.sha256"])
            finally:
                fs.stop()
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.json")
            with open(bad, "w") as f:
                f.write("{not json")
            with self.assertRaises(RuntimeError):
                FakeService("--seed", bad)


if __name__ == "__main__":
    unittest.main()
