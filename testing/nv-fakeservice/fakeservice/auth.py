"""Sign-in and registration: /auth/login, /auth/register, /auth/google and their /auth/v2 forms.

The token forms carry the client API key and answer with an access token; the v2 forms carry an
enrolment proof of the device's identity key, bind that key to the account and answer with the
user id (the device then signs its requests with the key instead of a bearer token).
"""
import hmac

from . import proofs
from .web import err, js

INVALID = "invalid email or password"


class Auth:
    def __init__(self, store, clock, google):
        self.store = store
        self.clock = clock
        self.google = google  # verifies the ID tokens the fake Google issued

    def routes(self):
        return {("POST", "/auth/login"): self.login, ("POST", "/auth/register"): self.register,
                ("POST", "/auth/google"): self.google_signin,
                ("POST", "/auth/v2/login"): self.v2_login,
                ("POST", "/auth/v2/register"): self.v2_register,
                ("POST", "/auth/v2/google"): self.v2_google}

    # Shared steps.
    def _body(self, req, token_form):
        """(body, None) or (None, error response) for a JSON object body."""
        b = req.json()
        if b is None:
            return None, err(400, "body must be a JSON object")
        if token_form and not hmac.compare_digest(str(b.get("apiKey", "")), self.store.api_key):
            return None, err(403, "invalid api key")
        return b, None

    def _password(self, b):
        """The user whose e-mail and password match, or None."""
        email, password = b.get("email"), b.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            return None
        u = self.store.user(email)
        if u and u.password and hmac.compare_digest(u.password, password):
            return u
        return None

    def _second_factor(self, u, b):
        """None when the sign-in may go on, else the answer to give."""
        if not u.totp_secret:
            return None
        code, sid = b.get("totpCode") or "", b.get("sessionId") or ""
        if not code:
            return js({"requires2FA": True, "sessionId": self.store.start_2fa(u)})
        # A wrong code keeps the session so the user can type it again; a right one ends it.
        if sid and not self.store.has_2fa(sid, u):
            return err(401, "two-factor session expired, sign in again")
        if not proofs.totp_ok(u.totp_secret, code, self.clock()):
            return err(401, "invalid two-factor code")
        if sid and not self.store.take_2fa(sid, u):
            return err(401, "two-factor session expired, sign in again")
        return None

    def _signed_in(self, u, status=200):
        return js({"accessToken": self.store.issue_token(u), "userId": u.id}, status)

    def _google_user(self, credential):
        claims = self.google.verify_id_token(credential) if isinstance(credential, str) else None
        if not claims or not claims.get("email"):
            return None
        with self.store.lock:
            return self.store.user(claims["email"]) or self.store.register(claims["email"], "")

    # Token forms.
    def login(self, req):
        b, bad = self._body(req, True)
        if bad:
            return bad
        u = self._password(b)
        if not u:
            return err(401, INVALID)
        if u.pending_approval:
            return js({"requiresApproval": True, "message": "Your account awaits approval"})
        return self._second_factor(u, b) or self._signed_in(u)

    def register(self, req):
        b, bad = self._body(req, True)
        if bad:
            return bad
        email, password = b.get("email"), b.get("password")
        if not isinstance(email, str) or "@" not in email or not isinstance(password, str) \
                or len(password) < 6:
            return err(400, "email and a password of at least 6 characters are required")
        u = self.store.register(email, password, b.get("firstName") or "", b.get("lastName") or "")
        if not u:
            return err(409, "email already registered")
        if u.pending_approval:
            return js({"requiresApproval": True,
                       "message": "Account created; an administrator must approve it"})
        return self._signed_in(u)

    def google_signin(self, req):
        b, bad = self._body(req, True)
        if bad:
            return bad
        u = self._google_user(b.get("credential"))
        if not u:
            return err(401, "invalid google credential")
        return self._signed_in(u)

    # Device-key forms.
    def _v2(self, req, pick_user):
        b, bad = self._body(req, False)
        if bad:
            return bad
        pub, ts, sig = b.get("devicePub"), b.get("ts"), b.get("deviceSig")
        if not proofs.enroll_ok(pub, ts, sig):
            return err(400, "invalid enrolment proof")
        if abs(ts - self.clock()) > proofs.MAX_SKEW:
            return err(400, "enrolment proof too old", {"X-Norvane-Time": str(self.clock())})
        u, answer = pick_user(b)
        if answer is not None:
            return answer
        if u.pending_approval:
            return js({"requiresApproval": True, "message": "Your account awaits approval"})
        if not self.store.bind_device(pub, u, str(b.get("deviceName", "")),
                                      str(b.get("platform", "")), str(b.get("appVersion", ""))):
            return err(409, "device key belongs to another account")
        return js({"userId": u.id, "keyFirst": True, "admin": u.admin})

    def v2_login(self, req):
        def pick(b):
            u = self._password(b)
            if not u:
                return None, err(401, INVALID)
            return u, (None if u.pending_approval else self._second_factor(u, b))
        return self._v2(req, pick)

    def v2_register(self, req):
        def pick(b):
            email, password = b.get("email"), b.get("password")
            if not isinstance(email, str) or "@" not in email or not isinstance(password, str) \
                    or len(password) < 6:
                return None, err(400, "email and a password of at least 6 characters are required")
            u = self.store.register(email, password)
            return (u, None) if u else (None, err(409, "email already registered"))
        return self._v2(req, pick)

    def v2_google(self, req):
        def pick(b):
            u = self._google_user(b.get("idToken"))
            return (u, None) if u else (None, err(401, "invalid google credential"))
        return self._v2(req, pick)
