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
                ("POST", "/join/leave"): self.leave,
                ("POST", "/access/bypass-profiles"): self.bypass_profiles,
                ("POST", "/access/bypass-base"): self.bypass_base,
                ("POST", "/access/bypass-suggest"): self.bypass_suggest,
                ("POST", "/access/bypass-advice"): self.bypass_advice}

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

    def user_of(self, req):
        """(user, device record or None, error response or None) of a bearer token or an
        enrolled device's signed header."""
        pub, bad = self.device_of(req)
        if bad:
            return None, None, bad
        auth = req.headers.get("Authorization")
        device = self.store.device(pub) if pub else None
        if auth is not None:
            tok = auth[7:] if auth.startswith("Bearer ") else ""
            u = self.store.token_user(tok)
            if not u:
                return None, None, err(401, "invalid or expired token")
        elif device and device["user"]:
            u = self.store.user_by_id(device["user"])
        elif pub:
            return None, None, err(401, "device not enrolled")
        else:
            return None, None, err(401, "sign in first")
        return u, device, None

    def config(self, req):
        u, device, bad = self.user_of(req)
        if bad:
            return bad
        return js(self.store.config_for(u, device))

    def bypass_profiles(self, req):
        u, _, bad = self.user_of(req)
        if bad:
            return bad
        b = req.json()
        if b is None or not isinstance(b.get("profiles"), dict):
            return err(400, "body must hold \"profiles\"")
        with self.store.lock:
            book = merge_books(u.bypass_profiles, b["profiles"])
            u.bypass_profiles = book
            country = self.store.bypass_country
            base = self.store.extra.get("bypass_base", {}).get(country)
        answer = {"profiles": book, "country": country, "canEditBase": u.admin,
                  "suggested": getattr(u, "bypass_suggested", {})}
        if base is not None:
            answer["base"] = base
        return js(answer)


    def bypass_base(self, req):
        """An editor's change of a country's ready-made list: {country, add|remove: [domain]}."""
        u, _, bad = self.user_of(req)
        if bad:
            return bad
        if not u.admin:
            return err(403, "only editors change the ready-made lists")
        b = req.json() or {}
        country = b.get("country")
        change = b.get("add") if "add" in b else b.get("remove")
        if not isinstance(country, str) or not isinstance(change, list):
            return err(400, "country and add or remove are required")
        with self.store.lock:
            lists = self.store.extra.setdefault("bypass_base", {}).setdefault(country, [])
            if not lists:
                lists.append({"country": country, "name": country, "domains": []})
            domains = [d for d in lists[0]["domains"] if d not in change]
            if "add" in b:
                domains += change
            lists[0]["domains"] = domains
        return js({"ok": True})

    def bypass_suggest(self, req):
        """A user's suggestion for a ready-made list: {country, kind, item, on}; answers the
        user's suggestions as they now stand."""
        u, _, bad = self.user_of(req)
        if bad:
            return bad
        b = req.json() or {}
        country, kind, item, on = b.get("country"), b.get("kind"), b.get("item"), b.get("on")
        if not all(isinstance(v, str) for v in (country, kind, item)) or not isinstance(on, bool):
            return err(400, "country, kind, item and on are required")
        with self.store.lock:
            mine = getattr(u, "bypass_suggested", {})
            items = [i for i in mine.get(country, {}).get(kind, []) if i != item]
            if on:
                items.append(item)
            mine.setdefault(country, {})[kind] = items
            u.bypass_suggested = mine
            self.store.advice_log.append({"suggest": b})
        return js({"suggested": mine})

    def bypass_advice(self, req):
        """Bypass advice: the scripted answers of /_control/advice in turn (the last one
        repeats), else every host that ends in ".ru" as a direct tip. Each request is kept."""
        u, _, bad = self.user_of(req)
        if bad:
            return bad
        b = req.json()
        if not isinstance(b, dict) or not isinstance(b.get("hosts"), list):
            return err(400, "hosts is required")
        with self.store.lock:
            self.store.advice_log.append(b)
            script = self.store.advice_script
            if script:
                return js(script.pop(0) if len(script) > 1 else script[0])
        tips = [{"domain": h, "route": "direct", "reason": "local service"}
                for h in b["hosts"] if isinstance(h, str) and h.endswith(".ru")]
        return js({"advice": tips, "country": b.get("country", ""), "pending": 0})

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


def _at(field):
    return field.get("at", 0) if isinstance(field, dict) else 0


def merge_books(stored, incoming):
    """Per profile and per field the later change wins (a tie keeps the stored one); the later
    deletion mark is kept."""
    out = {k: dict(v) for k, v in stored.items()}
    for name, entry in incoming.items():
        if not isinstance(entry, dict):
            continue
        cur = out.setdefault(name, {})
        for field in ("domains", "apps"):
            if field in entry and _at(entry[field]) > _at(cur.get(field)):
                cur[field] = entry[field]
        if "deleted_at" in entry and entry["deleted_at"] > cur.get("deleted_at", 0):
            cur["deleted_at"] = entry["deleted_at"]
    return out
