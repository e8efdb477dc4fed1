"""A stand-in for Google's OAuth 2.0 endpoints: authorization with PKCE (S256), the token
exchange, and ID tokens that the service's sign-in calls accept.

ID tokens are HS256 JWTs under a key made at start: only this process issues and checks them.
"""
import base64
import hashlib
import hmac
import json
import secrets
import threading
import urllib.parse

from .web import err, js, redirect

ISSUER = "https://accounts.google.com"
CODE_TTL = 600


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def _unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def s256(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())


class Google:
    def __init__(self, store, clock, enabled):
        self.store = store
        self.clock = clock
        self.enabled = enabled
        self.key = secrets.token_bytes(32)
        self.lock = threading.Lock()
        self.codes = {}
        self.next_login = {}  # set by /_control/google: {"email"} or {"error"}

    def routes(self):
        return {("GET", "/o/oauth2/v2/auth"): self.authorize, ("POST", "/token"): self.token,
                ("GET", "/.well-known/openid-configuration"): self.discovery}

    def control(self, spec):
        with self.lock:
            self.next_login = dict(spec)

    def _account(self, hint):
        accounts = self.store.google_accounts
        email = hint or self.next_login.get("email")
        if email:
            return next((a for a in accounts if a["email"] == email),
                        {"email": email, "sub": str(int(hashlib.sha256(email.encode())
                                                        .hexdigest()[:15], 16))})
        return accounts[0] if accounts else None

    def _client_ok(self, client_id):
        ids = self.store.google_client_ids
        return bool(client_id) and (not ids or client_id in ids)

    def discovery(self, req):
        base = f"https://{req.headers.get('Host', '')}"
        return js({"issuer": ISSUER, "authorization_endpoint": base + "/o/oauth2/v2/auth",
                   "token_endpoint": base + "/token",
                   "code_challenge_methods_supported": ["S256"]})

    def authorize(self, req):
        q = req.query
        if not self._client_ok(q.get("client_id")):
            return err(400, "invalid_client")
        redirect_uri = q.get("redirect_uri", "")
        if not redirect_uri or q.get("response_type") != "code":
            return err(400, "invalid_request: redirect_uri and response_type=code are required")
        if q.get("code_challenge_method") != "S256" or len(q.get("code_challenge", "")) != 43:
            return err(400, "invalid_request: an S256 code_challenge is required")
        sep = "&" if "?" in redirect_uri else "?"
        state = q.get("state")
        extra = {"state": state} if state is not None else {}
        with self.lock:
            if self.next_login.get("error"):
                return redirect(redirect_uri + sep + urllib.parse.urlencode(
                    {"error": self.next_login["error"], **extra}))
            acct = self._account(q.get("login_hint"))
            if acct is None:
                return err(400, "no Google account to sign in with")
            # Real codes carry "/"; "+" and "=" are added so that a token request whose form
            # body leaves them unencoded fails as it would with a code that happens to hold them.
            code = "4/0A" + secrets.token_urlsafe(18) + "+x="
            self.codes[code] = {"client_id": q["client_id"], "redirect_uri": redirect_uri,
                                "challenge": q["code_challenge"], "account": acct,
                                "expires": self.clock() + CODE_TTL}
        return redirect(redirect_uri + sep + urllib.parse.urlencode({"code": code, **extra}))

    def exchange(self, code, client_id, redirect_uri, verifier):
        """(ID token, None) or (None, (error, description)); a code is good for one try."""
        with self.lock:
            c = self.codes.pop(code, None)
        if not c or c["expires"] < self.clock():
            return None, ("invalid_grant", "Malformed auth code.")
        if c["client_id"] != client_id:
            return None, ("invalid_client", "The OAuth client was not found.")
        if c["redirect_uri"] != redirect_uri:
            return None, ("redirect_uri_mismatch", "Bad Request")
        if not hmac.compare_digest(s256(verifier or ""), c["challenge"]):
            return None, ("invalid_grant", "Invalid code verifier.")
        return self.id_token(c["account"], client_id), None

    def token(self, req):
        f = req.form()
        if f is None or f.get("grant_type") != "authorization_code":
            return js({"error": "unsupported_grant_type",
                       "error_description": "Invalid grant_type: " + (f or {}).get("grant_type", "")},
                      400)
        idt, bad = self.exchange(f.get("code", ""), f.get("client_id", ""),
                                 f.get("redirect_uri", ""), f.get("code_verifier", ""))
        if bad:
            return js({"error": bad[0], "error_description": bad[1]}, 400)
        return js({"access_token": "ya29." + secrets.token_urlsafe(24), "expires_in": 3599,
                   "scope": "openid email profile", "token_type": "Bearer", "id_token": idt})

    def id_token(self, acct, client_id):
        now = self.clock()
        claims = {"iss": ISSUER, "aud": client_id, "azp": client_id, "sub": acct["sub"],
                  "email": acct["email"], "email_verified": True, "iat": now, "exp": now + 3600}
        head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        body = b64url(json.dumps(claims, separators=(",", ":")).encode())
        sig = hmac.new(self.key, f"{head}.{body}".encode(), hashlib.sha256).digest()
        return f"{head}.{body}.{b64url(sig)}"

    def verify_id_token(self, token):
        """The claims of a valid, unexpired ID token of ours, else None."""
        try:
            head, body, sig = token.split(".")
            want = hmac.new(self.key, f"{head}.{body}".encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(want, _unb64url(sig)):
                return None
            claims = json.loads(_unb64url(body))
        except (ValueError, TypeError):
            return None
        if claims.get("iss") != ISSUER or claims.get("exp", 0) < self.clock():
            return None
        return claims

    # The service's own exchange for the command-line sign-in (the client holds no secret).
    def service_exchange(self, req):
        if not self.enabled:
            return err(501, "google sign-in is not set up on this server")
        b = req.json()
        if b is None:
            return err(400, "body must be a JSON object")
        idt, bad = self.exchange(str(b.get("code", "")), str(b.get("clientId", "")),
                                 str(b.get("redirectUri", "")), str(b.get("codeVerifier", "")))
        if bad:
            return err(400, f"{bad[0]}: {bad[1]}")
        return js({"idToken": idt})
