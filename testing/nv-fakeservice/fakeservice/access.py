"""The /access/ API of a signed-in account: own devices, guests and invites, time from the wallet,
pay methods and web checkouts, and the account's private networks (/access/networks).

Money is minor units (integers) throughout. The wallet balances: every price taken and every
top-up credited changes `balance_minor` by exactly that amount. An invite is redeemed once
(through /join); a redeemed invite's device is the account's guest until it is revoked.
"""
import datetime
import hashlib
import secrets
import urllib.parse

from .web import err, js

PRICES = {"day": (1, 100), "week": (7, 500), "month": (30, 1500)}
INVITE_TTL = 7 * 86400
METHODS = [{"id": "wallet", "kind": "wallet", "title": "Apple Pay"},
           {"id": "card", "kind": "card", "title": "Card"}]
BANKS = {"EE": [("swed-ee", "Swedbank", "HABAEE2X"), ("seb-ee", "SEB", "EEUHEE2X")],
         "LV": [("swed-lv", "Swedbank", "HABALV22")], "LT": [("swed-lt", "Swedbank", "HABALT22")],
         "FI": [("nordea-fi", "Nordea", "NDEAFIHH")], "PL": [("pko-pl", "PKO BP", "BPKOPLPW")]}


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_iso(text):
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
    except (TypeError, ValueError):
        return None


def address(pub):
    return hashlib.sha256(bytes.fromhex(pub)).hexdigest()[:10]


def segment(req, prefix):
    return urllib.parse.unquote(req.path[len(prefix):])


class Access:
    def __init__(self, store, clock, account):
        self.store, self.clock, self.account = store, clock, account
        self.checkouts = {}  # merchantRef -> session

    def routes(self):
        return {("GET", "/access/my-devices"): self.my_devices,
                ("GET", "/access/devices"): self.guests,
                ("DELETE", "/access/devices/*"): self.revoke_guest,
                ("GET", "/access/invites"): self.invites,
                ("POST", "/access/invites"): self.create_invite,
                ("DELETE", "/access/invites/*"): self.cancel_invite,
                ("POST", "/access/self"): self.extend_self,
                ("GET", "/access/pay-methods"): self.pay_methods,
                ("POST", "/access/checkout"): self.create_checkout,
                ("GET", "/access/checkout/*"): self.checkout_status,
                ("POST", "/access/networks"): self.networks,
                ("POST", "/_control/checkout"): self.settle}

    def _user(self, req):
        u, _, bad = self.account.user_of(req)
        return u, bad

    # Devices and guests.
    def my_devices(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        with self.store.lock:
            out = [{"key": pub, "address": address(pub), "online": bool(d.get("online")),
                    "revoked": bool(d.get("revoked")),
                    **({"lastSeen": d["last_seen"]} if d.get("last_seen") else {})}
                   for pub, d in self.store.devices.items() if d["user"] == u.id]
        return js(out)

    def _guest_invites(self, u):
        return [i for i in self.store.invites.values()
                if i.get("owner") == u.id and i.get("used") and i.get("redeemed_by")
                and i["redeemed_by"] in self.store.devices]

    def guests(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        with self.store.lock:
            out = []
            for i in self._guest_invites(u):
                g = {"pubKey": i["redeemed_by"], "name": i.get("name", "")}
                if i.get("grant_until"):
                    g["expiresAt"] = i["grant_until"]
                out.append(g)
        return js(out)

    def revoke_guest(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        pub = segment(req, "/access/devices/")
        with self.store.lock:
            if not any(i["redeemed_by"] == pub for i in self._guest_invites(u)):
                return err(404, "no such guest")
            self.store.devices.pop(pub, None)
        return js({"ok": True})

    # Invites.
    def _pending(self, u):
        return [i for i in self.store.invites.values()
                if i.get("owner") == u.id and not i.get("used")]

    def invites(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        with self.store.lock:
            return js([{"token": i["token"], "name": i.get("name", ""), "sku": i.get("sku", ""),
                        "expiresAt": i.get("expires_at", ""),
                        "grantHours": i.get("grant_hours", 0)} for i in self._pending(u)])

    def _charge(self, u, sku, pay_from):
        """None when the pack was paid, else the refusal."""
        days, price = PRICES.get(sku, (None, None))
        if days is None:
            return err(400, "unknown sku")
        if pay_from == "entitlement":
            until = parse_iso(getattr(u, "valid_until", ""))
            if until is None:
                return err(409, "no entitlement window")
            if until - days * 86400 < self.clock():
                return err(402, "insufficient_entitlement")
            u.valid_until = iso(until - days * 86400)
            return None
        if u.wallet.get("balance_minor", 0) < price:
            return err(402, "insufficient_funds")
        u.wallet["balance_minor"] = u.wallet.get("balance_minor", 0) - price
        return None

    def create_invite(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        b = req.json() or {}
        sku, pay_from = str(b.get("sku", "")), str(b.get("payFrom", "wallet"))
        net = str(b.get("networkId", "")) or (u.networks[0] if u.networks else "")
        with self.store.lock:
            refusal = self._charge(u, sku, pay_from)
            if refusal:
                return refusal
            tok = "inv_" + secrets.token_hex(8)
            days = PRICES[sku][0]
            inv = {"token": tok, "network": net, "used": False, "owner": u.id,
                   "name": str(b.get("name", "")), "sku": sku, "grant_hours": days * 24,
                   "expires_at": iso(self.clock() + INVITE_TTL),
                   "grant_until": iso(self.clock() + days * 86400),
                   "paid_from": pay_from, "price": PRICES[sku][1]}
            self.store.invites[tok] = inv
        return js({"token": tok, "name": inv["name"], "sku": sku, "expiresAt": inv["expires_at"],
                   "grantHours": inv["grant_hours"], "networkId": net})

    def cancel_invite(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        tok = segment(req, "/access/invites/")
        with self.store.lock:
            inv = self.store.invites.get(tok)
            if not inv or inv.get("owner") != u.id or inv.get("used"):
                return err(404, "no such invite")
            del self.store.invites[tok]
            self._refund(u, inv)
        return js({"ok": True})

    def _refund(self, u, inv):
        """An unused invite withdrawn gives back what it held, as the window promises."""
        days = PRICES.get(inv.get("sku"), (0, 0))[0]
        if inv.get("paid_from") == "entitlement":
            until = parse_iso(getattr(u, "valid_until", ""))
            if until is not None:
                u.valid_until = iso(until + days * 86400)
        elif inv.get("paid_from") == "wallet":
            u.wallet["balance_minor"] = u.wallet.get("balance_minor", 0) + inv.get("price", 0)

    # Own time and payments.
    def _extend(self, u, days):
        start = max(parse_iso(getattr(u, "valid_until", "")) or 0, self.clock())
        u.valid_until = iso(start + days * 86400)

    def extend_self(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        sku = str((req.json() or {}).get("sku", ""))
        with self.store.lock:
            refusal = self._charge(u, sku, "wallet")
            if refusal:
                return refusal
            days, price = PRICES[sku]
            self._extend(u, days)
            return js({"sku": sku, "days": days, "validUntil": u.valid_until,
                       "priceMinor": price, "currency": u.wallet.get("currency", "EUR")})

    def pay_methods(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        country = req.query.get("country", "EE")
        banks = [{"id": i, "kind": "bank", "title": t, "bankCode": c}
                 for i, t, c in BANKS.get(country, [])]
        return js({"currency": u.wallet.get("currency", "EUR"),
                   "topupPresetsMinor": [500, 1000, 2000], "methods": METHODS + banks})

    def create_checkout(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        b = req.json() or {}
        intent = b.get("intent")
        if intent == "time" and b.get("sku") not in PRICES:
            return err(400, "unknown sku")
        amount = b.get("amountMinor")
        if intent == "wallet" and (not isinstance(amount, int) or isinstance(amount, bool)
                                   or amount <= 0):
            return err(400, "amountMinor must be a positive integer")
        if intent not in ("time", "wallet"):
            return err(400, "intent must be time or wallet")
        ref = "mr_" + secrets.token_hex(6)
        host = req.headers.get("Host", f"127.0.0.1:{req.local_port}")
        s = {"merchantRef": ref, "checkoutUrl": f"https://{host}/pay/{ref}", "status": "pending",
             "paid": False, "applied": False, "failed": False, "sku": b.get("sku", ""),
             "intent": intent, "validUntil": "", "user": u.id, "amount": amount,
             "returnUrl": b.get("returnUrl", ""), "method": b.get("method", ""),
             "bankCode": b.get("bankCode", "")}
        with self.store.lock:
            self.checkouts[ref] = s
        return js(self._public(s))

    @staticmethod
    def _public(s):
        return {k: v for k, v in s.items() if k not in ("user", "amount", "returnUrl", "method",
                                                        "bankCode")}

    def checkout_status(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        with self.store.lock:
            s = self.checkouts.get(segment(req, "/access/checkout/"))
            if not s or s["user"] != u.id or s["status"] == "expired":
                return err(404, "no such checkout")
            return js(self._public(s))

    def settle(self, req):
        """Control: {"ref", "outcome": "paid" | "failed" | "expired", "applied": true}. A paid
        and applied checkout credits the account once."""
        b = req.json() or {}
        with self.store.lock:
            s = self.checkouts.get(b.get("ref", ""))
            if not s:
                return err(404, "no such checkout")
            outcome = b.get("outcome")
            if outcome == "failed":
                s.update(status="failed", failed=True)
            elif outcome == "expired":
                s["status"] = "expired"
            elif outcome == "paid":
                applied = b.get("applied", True)
                if applied and not s["applied"]:
                    u = self.store.user_by_id(s["user"])
                    if s["intent"] == "wallet":
                        u.wallet["balance_minor"] = u.wallet.get("balance_minor", 0) + s["amount"]
                    else:
                        self._extend(u, PRICES[s["sku"]][0])
                        s["validUntil"] = u.valid_until
                s.update(status="paid", paid=True, applied=bool(applied))
            else:
                return err(400, "outcome must be paid, failed or expired")
        return js({"ok": True})

    # Networks.
    def networks(self, req):
        u, bad = self._user(req)
        if bad:
            return bad
        b = req.json()
        if b is None:
            return err(400, "body must be a JSON object")
        op = b.get("op")
        with self.store.lock:
            if op == "list":
                return js({"networks": [self._network(n) for n in self.store.networks.values()
                                        if n.get("owner") == u.email]})
            if op == "create":
                name, kind = str(b.get("name", "")).strip(), b.get("kind")
                if not name or kind not in ("mesh", "exit"):
                    return err(400, "a name and a kind of mesh or exit are required")
                nid = "net-" + secrets.token_hex(4)
                n = len(self.store.networks) + 10
                self.store.networks[nid] = {"id": nid, "name": name, "kind": kind,
                                            "owner": u.email, "subnet": f"100.64.{n}.0/24"}
                u.networks.append(nid)
                return js({"network": {"id": nid}})
            n = self.store.networks.get(str(b.get("id", "")))
            if not n or n.get("owner") != u.email:
                return err(404, "no such network")
            if op == "rename":
                n["name"] = str(b.get("name", "")).strip() or n["name"]
                return js({"ok": True})
            if op == "delete":
                del self.store.networks[n["id"]]
                if n["id"] in u.networks:
                    u.networks.remove(n["id"])
                return js({"ok": True})
            if op == "invite":
                tok = "inv_" + secrets.token_hex(8)
                self.store.invites[tok] = {"token": tok, "network": n["id"], "used": False,
                                           "owner": u.id, "name": str(b.get("deviceName", "")),
                                           "sku": "", "grant_hours": 0,
                                           "expires_at": iso(self.clock() + INVITE_TTL)}
                host = req.headers.get("Host", f"127.0.0.1:{req.local_port}")
                q = urllib.parse.urlencode({"token": tok, "server": host, "network": n["id"],
                                            "name": str(b.get("deviceName", ""))},
                                           quote_via=urllib.parse.quote)
                return js({"invite": {"link": "norvanetunnel://join?" + q,
                                      "expiresAt": self.store.invites[tok]["expires_at"]}})
        return err(400, "unknown op")

    def _network(self, n):
        members = []
        for i, (pub, d) in enumerate(sorted(self.store.devices.items())):
            owner = self.store.user_by_id(d["user"]) if d["user"] else None
            if n["id"] in d["networks"] or (owner and n["id"] in owner.networks):
                members.append({"pubKey": pub, "username": d.get("name", ""),
                                "assignedIp": f"100.64.0.{len(members) + 2}",
                                "online": bool(d.get("online"))})
        out = {"id": n["id"], "name": n.get("name", ""), "devices": members}
        for k in ("kind", "subnet"):
            if n.get(k):
                out[k] = n[k]
        return out
