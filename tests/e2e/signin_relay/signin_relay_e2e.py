#!/usr/bin/env python3
"""The client's one-shot sign-in (-auth-bootstrap) end to end, nothing faked in between:
nv-client -transport reality -auth-bootstrap -> REALITY -> nv-testserver -api-upstream ->
HTTPS -> nv-fakeservice. Checks: password sign-in with the configuration, the TOTP two-step,
a wrong password, registration, Google credential sign-in with an ID token from the fake
Google, the configuration by token with a device signature (and its one re-signed retry when
the service's clock differs), key-first sign-in (the fake verifies the enrolment proof and
binds the key) and key-first configuration; a tunnel session on the same REALITY listener
still works with the relay on. Then -join and -leave-network against nv-fakeservice directly.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tomllib
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
sys.path.insert(0, os.path.join(HERE, "..", "reality"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "nv-fakeservice"))
import socks_e2e as base  # noqa: E402
from socks_e2e import check, clean_env, curl  # noqa: E402
from reality_e2e import SHORT_ID, SNI, reality_args, x25519_pair  # noqa: E402
from fakeservice_client import DeviceKey, FakeService  # noqa: E402


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


class Env(base.Env):
    def bootstrap(self, server, pub, request, timeout=120):
        """Runs one nv-client -auth-bootstrap; (exit status, answer object or None, stderr)."""
        argv = [self.args.client, "-server", server, *reality_args(pub),
                "-reality-fingerprint", "chrome", "-auth-bootstrap"]
        r = subprocess.run(argv, input=json.dumps(request) + "\n", capture_output=True,
                           text=True, timeout=timeout, env=clean_env())
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        return r.returncode, (json.loads(lines[-1]) if lines else None), r.stderr


def google_id_token(fs):
    """An ID token from the fake Google through its authorize and token endpoints."""
    verifier = b64url(os.urandom(32))
    q = urllib.parse.urlencode({
        "client_id": "e2e.apps.example", "redirect_uri": "http://127.0.0.1:1/callback",
        "response_type": "code", "scope": "openid email profile", "state": "st",
        "code_challenge": b64url(hashlib.sha256(verifier.encode()).digest()),
        "code_challenge_method": "S256"})
    _, hd, _ = fs.request("GET", fs.urls["google"] + "/o/oauth2/v2/auth?" + q)
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(hd["Location"]).query)["code"][0]
    form = urllib.parse.urlencode({"code": code, "client_id": "e2e.apps.example",
                                   "redirect_uri": "http://127.0.0.1:1/callback",
                                   "code_verifier": verifier,
                                   "grant_type": "authorization_code"}).encode()
    _, _, data = fs.request("POST", fs.urls["google"] + "/token", raw=form,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
    return json.loads(data)["id_token"]


def relayed(fs, path):
    return [e for e in fs.control("log") if e["path"] == path]


def has_config(ans):
    return ans is not None and bool(ans.get("key")) and bool(ans.get("servers"))


def signin_over_reality(env, fs, server, pub):
    # Password sign-in: token, then the configuration with the networks of the account.
    st, ans, err = env.bootstrap(server, pub, {"email": "user@example.com",
                                               "password": "correct horse"})
    check(st == 0 and ans and ans.get("accessToken") and has_config(ans),
          f"password sign-in over REALITY gives a token and the configuration: {st} {ans} {err}")
    check(ans and ans.get("networks") == [{"id": "net-home", "name": "Home", "kind": "mesh"}],
          f"the configuration carries the account's networks: {ans}")
    login = relayed(fs, "/auth/login")
    check(login and login[-1]["headers"].get("Host") == server and login[-1]["status"] == 200,
          f"the relay keeps the client's Host header: {login[-1:] if login else login}")

    # TOTP: the two-step answer, then the code with the session id.
    st, ans, _ = env.bootstrap(server, pub, {"email": "totp@example.com",
                                             "password": "correct horse"})
    check(st == 0 and ans and ans.get("requires2FA") is True and ans.get("sessionId")
          and set(ans) == {"requires2FA", "sessionId"},
          f"a TOTP account answers requires2FA with a session id only: {ans}")
    code = fs.control("totp", {"email": "totp@example.com"})["code"]
    st, ans, _ = env.bootstrap(server, pub, {"email": "totp@example.com",
                                             "password": "correct horse", "totpCode": code,
                                             "sessionId": (ans or {}).get("sessionId", "")})
    check(st == 0 and ans and ans.get("accessToken") and has_config(ans),
          f"the second step with the code signs in: {ans}")

    st, ans, err = env.bootstrap(server, pub, {"email": "user@example.com", "password": "x"})
    check(st == 1 and ans == {"error": "invalid email or password"},
          f"a wrong password: exit 1 and the error object: {st} {ans}")

    st, ans, _ = env.bootstrap(server, pub, {"email": "fresh@example.com",
                                             "password": "long enough", "register": True,
                                             "firstName": "Fresh", "lastName": "User"})
    check(st == 0 and ans and ans.get("accessToken") and has_config(ans),
          f"registration over REALITY: {ans}")
    reg = json.loads(relayed(fs, "/auth/register")[-1]["body"])
    check(reg.get("firstName") == "Fresh" and reg.get("apiKey"),
          f"the registration body reaches the service whole: {reg}")

    idt = google_id_token(fs)
    st, ans, _ = env.bootstrap(server, pub, {"email": "", "password": "",
                                             "googleCredential": idt})
    check(st == 0 and ans and ans.get("accessToken") and has_config(ans),
          f"Google credential sign-in over REALITY: {ans}")


def config_over_reality(env, fs, server, pub):
    key = DeviceKey()
    _, obj, _ = fs.call("POST", "/auth/login", {"email": "user@example.com",
                                                "password": "correct horse",
                                                "apiKey": "00000000-0000-0000-0000-000000000000"})
    token = obj["accessToken"]
    st, ans, _ = env.bootstrap(server, pub, {"token": token, "deviceKey": key.hex128})
    cfg = relayed(fs, "/config")
    check(st == 0 and has_config(ans) and ans.get("accessToken") == token,
          f"configuration by token with a device signature: {ans}")
    check(cfg and cfg[-1]["status"] == 200 and "Norvane-Device" in cfg[-1]["headers"],
          "the fake verified the device signature made over the tunnel server's address")

    # The service's clock is an hour ahead: one refusal with its time, one re-signed retry.
    fs.control("reset")
    fs.control("clock", {"offset": 3600})
    st, ans, _ = env.bootstrap(server, pub, {"token": token, "deviceKey": key.hex128})
    statuses = [e["status"] for e in relayed(fs, "/config")]
    check(st == 0 and has_config(ans) and statuses == [401, 200],
          f"X-Norvane-Time: exactly one re-signed retry: {statuses} {ans}")
    fs.control("clock", {"offset": 0})

    st, ans, _ = env.bootstrap(server, pub, {"token": "nvt_expired"})
    check(st == 1 and ans == {"error": "token expired or invalid"},
          f"a refused token without a device key: {st} {ans}")

    # Key-first: the enrolment proof binds the key, the configuration comes by signature alone.
    req = {"v2": True, "deviceKey": key.hex128, "email": "admin@example.com",
           "password": "correct horse", "deviceName": "e2e box", "platform": "linux",
           "appVersion": "1.0"}
    st, ans, _ = env.bootstrap(server, pub, req)
    check(st == 0 and ans and ans.get("keyFirst") is True and ans.get("userId", 0) > 0
          and ans.get("isAdmin") is True and has_config(ans) and "accessToken" not in ans,
          f"key-first sign-in over REALITY: {ans}")
    dev = fs.control("state")["devices"].get(key.pub, {})
    check(dev.get("name") == "e2e box" and dev.get("user", 0) > 0,
          f"the fake bound the verified key to the account: {dev}")
    st, ans, _ = env.bootstrap(server, pub, {"v2": True, "deviceKey": key.hex128})
    check(st == 0 and ans and ans.get("keyFirst") is True and has_config(ans)
          and "userId" not in ans, f"key-first configuration without credentials: {ans}")


def tunnel_still_works(env, tmp, server, pub):
    port, host = env.http_server("127.0.0.1")
    with open(os.path.join(tmp, "page.txt"), "w") as f:
        f.write("through the tunnel\n")
    cl, socks, line = env.client(server, *reality_args(pub))
    r = curl(socks, f"http://{host}:{port}/page.txt", os.path.join(tmp, "got.txt"))
    with open(os.path.join(tmp, "got.txt")) if r.returncode == 0 else open(os.devnull) as f:
        got = f.read()
    check(got == "through the tunnel\n", f"a tunnel session on the relaying listener: {r.stderr}")
    cl.stop()


def join_and_leave(env, fs, tmp):
    toml = os.path.join(tmp, "join", "client.toml")
    os.makedirs(os.path.dirname(toml))
    with open(toml, "w") as f:  # the start-up reads -config before the one-shot modes run
        f.write('transport = "ws"\n')
    link = f"norvanetunnel://join?token=invite-home&server=127.0.0.1:{fs.port}&name=e2e"
    r = subprocess.run([env.args.client, "-join", link, "-config", toml, "-tls-skip-verify"],
                       capture_output=True, text=True, timeout=60, env=clean_env())
    check(r.returncode == 0 and r.stdout.startswith("joined Home (net-home)"),
          f"-join redeems the invite: {r.returncode} {r.stdout!r} {r.stderr!r}")
    with open(toml, "rb") as f:
        doc = tomllib.load(f)
    check((doc.get("network_id"), doc.get("network_kind")) == ("net-home", "mesh")
          and doc.get("key"), f"-join writes the network into the TOML file: {doc}")
    # The leave finds the service the join used from what the join wrote.
    check(doc.get("auth_url") == f"https://127.0.0.1:{fs.port}",
          f"-join records the service for the leave: {doc.get('auth_url')!r}")
    r = subprocess.run([env.args.client, "-leave-network", "net-home", "-config", toml,
                        "-tls-skip-verify"], capture_output=True, text=True, timeout=60,
                       env=clean_env())
    leave = relayed(fs, "/join/leave")
    check(r.returncode == 0 and "server revoke" not in r.stderr and leave
          and leave[-1]["status"] == 200,
          f"-leave-network: the fake verified the signed leave: {r.stderr!r} {leave[-1:]}")
    with open(toml, "rb") as f:
        check("network_id" not in tomllib.load(f), "-leave-network drops the network locally")


def upstream_down(env, tmp, fs, pub_priv):
    priv, pub = pub_priv
    _, addrs = env.testserver_n(
        1, "-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
        "-reality-short-ids", SHORT_ID, "-api-upstream", f"https://127.0.0.1:{base.free_port()}",
        "-api-upstream-ca", fs.ca)
    st, ans, _ = env.bootstrap(addrs["reality"], pub, {"email": "user@example.com",
                                                       "password": "correct horse"})
    check(st == 1 and ans and ans.get("error", "").startswith("server returned HTTP 502"),
          f"an unreachable service API: the relay answers 502: {ans}")


def run(env, tmp):
    fs = FakeService("--google-listen", "127.0.0.1:0")
    try:
        priv, pub = x25519_pair(tmp, "reality")
        srv, addrs = env.testserver_n(
            1, "-listen", "", "-reality-listen", "127.0.0.1:0", "-reality-private-key", priv,
            "-reality-short-ids", SHORT_ID, "-reality-server-names", SNI,
            "-api-upstream", fs.api, "-api-upstream-ca", fs.ca)
        server = addrs["reality"]
        signin_over_reality(env, fs, server, pub)
        config_over_reality(env, fs, server, pub)
        tunnel_still_works(env, tmp, server, pub)
        join_and_leave(env, fs, tmp)
        upstream_down(env, tmp, fs, (priv, pub))
    finally:
        fs.stop()


if __name__ == "__main__":
    sys.exit(base.run_main(run, "nv-signin-relay-e2e-", ("curl", "openssl"), Env))
