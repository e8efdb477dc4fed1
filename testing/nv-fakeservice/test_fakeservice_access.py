"""Self-test of nv-fakeservice's /access/ API: a wallet that balances, invites redeemed once,
guests revoked, checkouts settled once, networks and their invite links."""
import unittest
import urllib.parse

from fakeservice_client import API_KEY, DeviceKey, FakeService


class Access(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fs = FakeService()

    @classmethod
    def tearDownClass(cls):
        cls.fs.stop()

    def setUp(self):
        st, obj, _ = self.fs.call("POST", "/auth/login", {"email": "user@example.com",
                                                          "password": "correct horse",
                                                          "apiKey": API_KEY})
        self.assertEqual(st, 200)
        self.auth = {"Authorization": "Bearer " + obj["accessToken"]}

    def call(self, method, path, body=None):
        st, obj, _ = self.fs.call(method, path, body, self.auth)
        return st, obj

    def balance(self):
        return self.call("GET", "/config")[1]["share"]["balance_minor"]

    def test_wallet_balances_and_invite_is_used_once(self):
        before = self.balance()
        st, inv = self.call("POST", "/access/invites", {"name": "mum & dad", "sku": "week",
                                                        "payFrom": "wallet"})
        self.assertEqual(st, 200)
        self.assertEqual(self.balance(), before - 500)
        self.assertIn(inv["token"], [i["token"] for i in self.call("GET", "/access/invites")[1]])
        key = DeviceKey()
        join = {"deviceId": "d", "name": "phone", "pubKey": key.pub, "token": inv["token"]}
        self.assertEqual(self.fs.call("POST", "/join", join)[0], 200)
        self.assertEqual(self.fs.call("POST", "/join", join)[0], 403, "one use per invite")
        guests = self.call("GET", "/access/devices")[1]
        self.assertIn(key.pub, [g["pubKey"] for g in guests])
        self.assertEqual(self.call("DELETE", "/access/devices/" + key.pub)[0], 200)
        self.assertEqual(self.call("DELETE", "/access/devices/" + key.pub)[0], 404)
        # Buying more than the wallet holds is refused and takes nothing.
        while self.balance() >= 1500:
            self.assertEqual(self.call("POST", "/access/self", {"sku": "month"})[0], 200)
        left = self.balance()
        self.assertEqual(self.call("POST", "/access/self", {"sku": "month"})[0], 402)
        self.assertEqual(self.balance(), left)

    def test_cancelled_unused_invite_returns_what_it_held(self):
        before = self.balance()
        for sku in ("day", "week"):
            st, inv = self.call("POST", "/access/invites", {"name": "x", "sku": sku,
                                                            "payFrom": "wallet"})
            self.assertEqual(st, 200)
            self.assertLess(self.balance(), before)
            self.assertEqual(self.call("DELETE", "/access/invites/" + inv["token"])[0], 200)
            self.assertEqual(self.balance(), before, sku)
            # A second cancel finds nothing and returns nothing twice.
            self.assertEqual(self.call("DELETE", "/access/invites/" + inv["token"])[0], 404)
            self.assertEqual(self.balance(), before)

    def test_checkout_credits_once(self):
        before = self.balance()
        st, co = self.call("POST", "/access/checkout", {"intent": "wallet", "amountMinor": 1000,
                                                        "returnUrl": "norvanetunnel://pay"})
        self.assertEqual(st, 200)
        ref = co["merchantRef"]
        self.assertTrue(co["checkoutUrl"].startswith("https://"))
        self.assertFalse(self.call("GET", "/access/checkout/" + ref)[1]["paid"])
        for _ in range(2):
            self.fs.control("checkout", {"ref": ref, "outcome": "paid"})
        s = self.call("GET", "/access/checkout/" + ref)[1]
        self.assertTrue(s["paid"] and s["applied"])
        self.assertEqual(self.balance(), before + 1000)
        self.fs.control("checkout", {"ref": ref, "outcome": "expired"})
        self.assertEqual(self.call("GET", "/access/checkout/" + ref)[0], 404)

    def test_network_ops_and_invite_link(self):
        st, _ = self.call("POST", "/access/networks", {"op": "create", "name": "Family",
                                                       "kind": "exit"})
        self.assertEqual(st, 200)
        nets = self.call("POST", "/access/networks", {"op": "list"})[1]["networks"]
        fam = next(n for n in nets if n["name"] == "Family")
        st, obj = self.call("POST", "/access/networks", {"op": "invite", "id": fam["id"],
                                                         "deviceName": "a&b=c"})
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(obj["invite"]["link"]).query)
        self.assertEqual((q["network"][0], q["name"][0]), (fam["id"], "a&b=c"))
        key = DeviceKey()
        self.assertEqual(self.fs.call("POST", "/join", {"deviceId": "d", "name": "tv",
                                                        "pubKey": key.pub,
                                                        "token": q["token"][0]})[0], 200)
        nets = self.call("POST", "/access/networks", {"op": "list"})[1]["networks"]
        fam = next(n for n in nets if n["id"] == fam["id"])
        self.assertIn(key.pub, [d["pubKey"] for d in fam["devices"]])
        self.assertEqual(self.call("POST", "/access/networks", {"op": "delete",
                                                                "id": fam["id"]})[0], 200)
        self.assertEqual(self.call("POST", "/access/networks", {"op": "rename", "id": fam["id"],
                                                                "name": "x"})[0], 404)


if __name__ == "__main__":
    unittest.main()
