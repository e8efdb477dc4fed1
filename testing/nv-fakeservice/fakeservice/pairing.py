"""Device pairing (/auth/v2/pair/...), the console ticket and self-revocation.

A device without a session starts a pairing with a proof of its identity key ("norvane-pair"),
shows the code, and polls with the pairing's id and secret; a device that is already signed in
approves the code with a signed Norvane-Device header, which binds the new key to its account.
"""
import secrets

from . import proofs
from .web import err, js

# How long a pairing waits for its approval.
PAIRING_TTL = 600


class Pairing:
    def __init__(self, store, clock, account):
        self.store = store
        self.clock = clock
        self.account = account  # for the device-header check

    def routes(self):
        return {("POST", "/auth/v2/pair/start"): self.start,
                ("GET", "/auth/v2/pair/status"): self.status,
                ("POST", "/auth/v2/pair/approve"): self.approve,
                ("POST", "/v1/console/device-ticket"): self.ticket,
                ("POST", "/access/devices/self/revoke"): self.self_revoke,
                ("POST", "/_control/pair-expire"): self.expire_all}

    def start(self, req):
        b = req.json()
        if b is None:
            return err(400, "body must be a JSON object")
        pub, ts, sig = b.get("devicePub"), b.get("ts"), b.get("deviceSig")
        # Only a pairing proof opens a pairing: an enrolment proof is refused.
        if not proofs.enroll_ok(pub, ts, sig, kind="pair"):
            return err(400, "invalid pairing proof")
        if abs(ts - self.clock()) > proofs.MAX_SKEW:
            return err(400, "pairing proof too old", {"X-Norvane-Time": str(self.clock())})
        d = self.store.device(pub)
        if d and d["user"]:
            return err(409, "device key belongs to another account")
        p = self.store.start_pairing(pub, str(b.get("deviceName", "")),
                                     self.clock() + PAIRING_TTL)
        return js({"pairingId": p["id"], "code": p["code"], "secret": p["secret"]})

    def status(self, req):
        p = self.store.pairing(req.query.get("pairingId", ""))
        if not p or not secrets.compare_digest(p["secret"], req.query.get("secret", "")):
            return err(404, "no such pairing")
        if p["user"]:
            return js({"userId": p["user"]})
        if self.clock() >= p["expires"]:
            return err(410, "pairing expired")
        return js({"status": "pending"}, 202)

    def _signed_in_user(self, req):
        """(user, None) for a request signed by a device bound to an account."""
        pub, bad = self.account.device_of(req)
        if bad:
            return None, bad
        d = self.store.device(pub) if pub else None
        u = self.store.user_by_id(d["user"]) if d and d["user"] else None
        if not u:
            return None, err(401, "device not signed in")
        return u, None

    def approve(self, req):
        u, bad = self._signed_in_user(req)
        if bad:
            return bad
        b = req.json()
        code = b.get("code") if b else None
        if not isinstance(code, str) or not code:
            return err(400, "code is required")
        if not self.store.approve_pairing(code, u):
            return err(404, "unknown or expired code")
        return js({"ok": True})

    def ticket(self, req):
        u, bad = self._signed_in_user(req)
        if bad:
            return bad
        return js({"ticket": "tkt_" + secrets.token_hex(12)})

    def self_revoke(self, req):
        b = req.json()
        if b is None:
            return err(400, "body must be a JSON object")
        pub, sig = b.get("pubKey"), b.get("sig")
        raw = proofs.b64(sig) if isinstance(sig, str) else None
        if not proofs.is_pub_hex(pub) or raw is None or \
                not proofs.verify(pub, f"norvane-revoke\n{pub}".encode(), raw):
            return err(400, "signature does not prove the key")
        if not self.store.revoke_device(pub):
            return err(404, "unknown device")
        return js({"ok": True})

    def expire_all(self, req):
        """Control: every open pairing expires now."""
        self.store.expire_pairings()
        return js({"ok": True})
