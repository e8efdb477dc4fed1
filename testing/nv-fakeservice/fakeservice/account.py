"""The signed-in account's calls: /config (bearer token or signed device header), /join and
/join/leave (device key), and the device-header check later calls reuse."""
from . import proofs
from .web import err, js


def _hosts(req):
    """The host spellings a device header may have signed: the Host header as sent, and with
    the listener's port when the sender left it out (a retry to an address keeps the name)."""
    host = req.headers.get("Host", "")
    out = [host]
    if host and not host.endswith("]") and ":" not in host.rsplit("]", 1)[-1]:
        out.append(f"{host}:{req.local_port}")
    return out


class Account:
    def __init__(self, store, clock):
        self.store = store
        self.clock = clock

    def routes(self):
        return {("GET", "/config"): self.config, ("POST", "/join"): self.join,
                ("POST", "/join/leave"): self.leave}

    def device_of(self, req):
        """(device pub or None, error response or None) for the Norvane-Device header.

        A header whose time is off answers 401 with the service's time in X-Norvane-Time, so the
        caller can sign once more with it; a header that signs something else is refused."""
        value = req.headers.get("Norvane-Device")
        if value is None:
            return None, None
        hdr = proofs.parse_device_header(value)
        if hdr is None:
            return None, err(400, "malformed Norvane-Device header")
        now = self.clock()
        if abs(hdr["ts"] - now) > proofs.MAX_SKEW:
            return None, err(401, "device signature time is off", {"X-Norvane-Time": str(now)})
        if not proofs.device_header_ok(hdr, req.method, _hosts(req), req.target, req.body):
            return None, err(401, "device signature does not match the request")
        return hdr["pub"], None

    def config(self, req):
        pub, bad = self.device_of(req)
        if bad:
            return bad
        auth = req.headers.get("Authorization")
        device = self.store.device(pub) if pub else None
        if auth is not None:
            tok = auth[7:] if auth.startswith("Bearer ") else ""
            u = self.store.token_user(tok)
            if not u:
                return err(401, "invalid or expired token")
        elif device and device["user"]:
            u = self.store.user_by_id(device["user"])
        elif pub:
            return err(401, "device not enrolled")
        else:
            return err(401, "sign in first")
        return js(self.store.config_for(u, device))

    def join(self, req):
        b = req.json()
        if b is None:
            return err(400, "body must be a JSON object")
        pub, token = b.get("pubKey"), b.get("token")
        if not proofs.is_pub_hex(pub) or not isinstance(token, str) or not token:
            return err(400, "pubKey (64 lower-case hex) and token are required")
        net = self.store.redeem_invite(token, pub, str(b.get("deviceId", "")),
                                       str(b.get("name", "")))
        if not net:
            return err(403, "invite is invalid, expired, or already used")
        cfg = self.store.config
        return js({"servers": net.get("servers", cfg.get("servers", [])),
                   "key": net.get("key", cfg.get("key", "")),
                   "transport": net.get("transport", cfg.get("transport", "")),
                   "wsPath": net.get("ws_path", cfg.get("ws_path", "")),
                   "tls": net.get("tls", cfg.get("tls", True)), "name": net.get("name", ""),
                   "networkId": net["id"], "coordURL": net.get("coord_url", ""),
                   "kind": net.get("kind", "")})

    def leave(self, req):
        b = req.json()
        if b is None:
            return err(400, "body must be a JSON object")
        nid, pub, sig = b.get("networkId"), b.get("pubKey"), b.get("sig")
        if not isinstance(nid, str) or not nid or not proofs.leave_sig_ok(pub, nid, sig):
            return err(403, "signature does not prove the device key")
        if not self.store.leave(pub, nid):
            return err(404, "not a member")
        return js({"ok": True})
