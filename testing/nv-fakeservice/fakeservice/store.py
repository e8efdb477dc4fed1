"""The account store: users, tokens, devices, networks, invites and what later calls need.

Everything lives in memory behind one lock; the seed JSON gives the starting state. Handlers
read and change it only through the methods here so a later endpoint adds a method, not a lock.
"""
import copy
import json
import os
import secrets
import threading

DEFAULT_SEED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "seed-default.json")

CONFIG_KEYS = ("servers", "key", "transport", "obfs", "ws_path", "tls", "discovery_url",
               "report_url", "fleet_console_url", "update_base_url", "reality_public_key",
               "reality_short_id", "reality_server_name", "reality_fingerprint")


class User:
    def __init__(self, uid, d):
        self.id = uid
        self.email = d["email"].strip().lower()
        self.password = d.get("password", "")
        self.totp_secret = d.get("totp_secret") or None
        self.first_name = d.get("first_name", "")
        self.last_name = d.get("last_name", "")
        self.admin = bool(d.get("admin", False))
        self.pending_approval = bool(d.get("pending_approval", False))
        self.networks = list(d.get("networks", []))
        self.config = dict(d.get("config", {}))
        self.wallet = dict(d.get("wallet", {"currency": "EUR", "balance_minor": 0}))
        self.bypass_profiles = dict(d.get("bypass_profiles", {}))
        self.bypass_suggested = dict(d.get("bypass_suggested", {}))
        self.chat = list(d.get("chat", []))

    def public(self):
        return {"id": self.id, "email": self.email, "first_name": self.first_name,
                "last_name": self.last_name, "admin": self.admin,
                "pending_approval": self.pending_approval, "networks": self.networks,
                "wallet": self.wallet}


class Store:
    def __init__(self, seed):
        self.lock = threading.RLock()
        self.api_key = seed.get("api_key", "")
        self.approval_on_register = bool(seed.get("registration_requires_approval", False))
        self.config = {k: v for k, v in seed.get("config", {}).items()}
        self.users = {}
        self.next_uid = 1
        for u in seed.get("users", []):
            self._add_user(u)
        self.tokens = {}
        for u in seed.get("users", []):
            for t in u.get("tokens", []):
                self.tokens[t] = self.users[u["email"].strip().lower()].id
        self.devices = {}  # pub hex -> {"user", "name", "platform", "app_version", "networks"}
        for d in seed.get("devices", []):
            self.devices[d["pub"].lower()] = {
                "user": self.user(d["user"]).id if d.get("user") else 0,
                "name": d.get("name", ""), "platform": d.get("platform", ""),
                "app_version": d.get("app_version", ""), "networks": list(d.get("networks", []))}
        self.networks = {n["id"]: dict(n) for n in seed.get("networks", [])}
        self.invites = {i["token"]: dict(i, used=bool(i.get("used", False)))
                        for i in seed.get("invites", [])}
        self.pending_2fa = {}  # session id -> user id
        self.google_accounts = list(seed.get("google", {}).get("accounts", []))
        self.google_client_ids = list(seed.get("google", {}).get("client_ids", []))
        self.dns = {k.lower().rstrip("."): v for k, v in seed.get("dns", {}).items()}
        self.extra = {k: copy.deepcopy(seed[k]) for k in ("bypass_base", "offers") if k in seed}
        self.bypass_country = seed.get("bypass_country", "DE")
        self.advice_script = []  # scripted /access/bypass-advice answers, see /_control/advice
        self.advice_log = []     # bodies of advice requests and suggestions, in order

    @classmethod
    def load(cls, path=None):
        with open(path or DEFAULT_SEED, encoding="utf-8") as f:
            return cls(json.load(f))

    # Users and tokens.
    def _add_user(self, d):
        u = User(self.next_uid, d)
        self.next_uid += 1
        self.users[u.email] = u
        return u

    def user(self, email):
        return self.users.get((email or "").strip().lower())

    def user_by_id(self, uid):
        return next((u for u in self.users.values() if u.id == uid), None)

    def register(self, email, password, first="", last=""):
        with self.lock:
            if self.user(email):
                return None
            return self._add_user({"email": email, "password": password, "first_name": first,
                                   "last_name": last,
                                   "pending_approval": self.approval_on_register})

    def issue_token(self, user):
        with self.lock:
            tok = "nvt_" + secrets.token_hex(16)
            self.tokens[tok] = user.id
            return tok

    def token_user(self, tok):
        with self.lock:
            uid = self.tokens.get(tok)
            return self.user_by_id(uid) if uid else None

    def revoke_token(self, tok):
        with self.lock:
            return self.tokens.pop(tok, None) is not None

    def start_2fa(self, user):
        with self.lock:
            sid = "2fa_" + secrets.token_hex(12)
            self.pending_2fa[sid] = user.id
            return sid

    def has_2fa(self, sid, user):
        with self.lock:
            return self.pending_2fa.get(sid) == user.id

    def take_2fa(self, sid, user):
        with self.lock:
            if self.pending_2fa.get(sid) != user.id:
                return False
            del self.pending_2fa[sid]
            return True

    # Devices.
    def device(self, pub):
        with self.lock:
            return self.devices.get(pub)

    def bind_device(self, pub, user, name, platform, app_version):
        """Binds the key to the account; False when another account holds it."""
        with self.lock:
            d = self.devices.get(pub)
            if d and d["user"] and d["user"] != user.id:
                return False
            self.devices[pub] = {"user": user.id, "name": name, "platform": platform,
                                 "app_version": app_version,
                                 "networks": d["networks"] if d else []}
            return True

    # Configuration.
    def config_for(self, user, device=None):
        with self.lock:
            cfg = dict(self.config)
            cfg.update(user.config)
            ids = list(user.networks) + [n for n in (device or {}).get("networks", [])
                                         if n not in user.networks]
            nets = []
            for nid in ids:
                n = self.networks.get(nid, {"id": nid})
                item = {"id": nid}
                if n.get("name"):
                    item["name"] = n["name"]
                if n.get("kind"):
                    item["kind"] = n["kind"]
                nets.append(item)
            out = {k: cfg[k] for k in CONFIG_KEYS if k in cfg}
            out["is_admin"] = user.admin
            out["networks"] = nets
            w = user.wallet
            out["share"] = cfg.get("share", {"can_share": True, "currency": w.get("currency", "EUR"),
                                             "balance_minor": w.get("balance_minor", 0),
                                             "wallet_ready": True,
                                             "skus": [{"id": "day", "days": 1, "price_minor": 100},
                                                      {"id": "week", "days": 7, "price_minor": 500},
                                                      {"id": "month", "days": 30,
                                                       "price_minor": 1500}],
                                             "valid_until": getattr(user, "valid_until", "")})
            return out

    # Networks and invites.
    def redeem_invite(self, token, pub, device_id, name):
        """The network record for a valid, unused invite (now used), else None."""
        with self.lock:
            inv = self.invites.get(token)
            if not inv or inv["used"] or inv["network"] not in self.networks:
                return None
            inv["used"] = True
            inv["redeemed_by"] = pub
            d = self.devices.setdefault(pub, {"user": 0, "name": name, "platform": "",
                                              "app_version": "", "networks": []})
            d["device_id"] = device_id
            if inv["network"] not in d["networks"]:
                d["networks"].append(inv["network"])
            return self.networks[inv["network"]]

    def leave(self, pub, network_id):
        """True when the device was a member (and is no longer)."""
        with self.lock:
            d = self.devices.get(pub)
            if d and network_id in d["networks"]:
                d["networks"].remove(network_id)
                return True
            u = self.user_by_id(d["user"]) if d and d["user"] else None
            if u and network_id in u.networks:
                u.networks.remove(network_id)
                return True
            return False

    def snapshot(self):
        with self.lock:
            return {"users": [u.public() for u in self.users.values()],
                    "devices": copy.deepcopy(self.devices),
                    "invites": copy.deepcopy(self.invites),
                    "networks": copy.deepcopy(self.networks),
                    "tokens": len(self.tokens)}

    # Pairing and self-revocation.
    def start_pairing(self, pub, name, ttl):
        """A new pairing for the identity key: {"id", "code", "secret"}."""
        with self.lock:
            if not hasattr(self, "pairings"):
                self.pairings = {}
            p = {"id": "pair_" + secrets.token_hex(8),
                 "code": "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789")
                                 for _ in range(6)),
                 "secret": secrets.token_hex(16), "pub": pub, "name": name, "user": 0,
                 "expires": ttl}
            self.pairings[p["id"]] = p
            return dict(p)

    def pairing(self, pid):
        with self.lock:
            p = getattr(self, "pairings", {}).get(pid)
            return dict(p) if p else None

    def approve_pairing(self, code, user):
        """Binds the waiting key of the pairing with that code to the account; the pairing, or
        None for an unknown or decided code."""
        with self.lock:
            for p in getattr(self, "pairings", {}).values():
                if p["code"] == code and not p["user"]:
                    d = self.devices.get(p["pub"])
                    if d and d["user"] and d["user"] != user.id:
                        return None
                    p["user"] = user.id
                    self.devices[p["pub"]] = {"user": user.id, "name": p["name"],
                                              "platform": "", "app_version": "",
                                              "networks": d["networks"] if d else []}
                    return dict(p)
            return None

    def expire_pairings(self):
        with self.lock:
            for p in getattr(self, "pairings", {}).values():
                p["expires"] = 0

    def revoke_device(self, pub):
        """True when the key was known (it is forgotten either way)."""
        with self.lock:
            return self.devices.pop(pub, None) is not None
