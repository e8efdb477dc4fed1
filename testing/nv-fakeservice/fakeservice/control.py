"""/_control/...: what tests use to script faults, read the request log and look at the store."""
from . import proofs
from .web import err, js


class Clock:
    """The service's clock: real time plus an offset a test may set."""

    def __init__(self, now):
        self.now = now
        self.offset = 0

    def __call__(self):
        return int(self.now()) + self.offset


class Control:
    def __init__(self, service, store, clock, google, doh):
        self.service, self.store, self.clock = service, store, clock
        self.google, self.doh = google, doh

    def routes(self):
        return {("POST", "/_control/fault"): self._with(self.service.faults.set),
                ("GET", "/_control/log"): lambda req: js(self.service.log.all()),
                ("POST", "/_control/reset"): self.reset,
                ("POST", "/_control/clock"): self._with(self.set_clock),
                ("POST", "/_control/google"): self._with(self.google.control),
                ("POST", "/_control/dns"): self._with(self.doh.set),
                ("GET", "/_control/state"): lambda req: js(self.store.snapshot()),
                ("POST", "/_control/totp"): self.totp}

    def _with(self, apply):
        def route(req):
            spec = req.json()
            if spec is None:
                return err(400, "body must be a JSON object")
            try:
                apply(spec)
            except (ValueError, TypeError, KeyError) as e:
                return err(400, str(e))
            return js({"ok": True})
        return route

    def set_clock(self, spec):
        off = spec.get("offset", 0)
        if isinstance(off, bool) or not isinstance(off, int):
            raise ValueError("offset must be an integer number of seconds")
        self.clock.offset = off

    def reset(self, req):
        self.service.faults.clear()
        self.service.log.clear()
        return js({"ok": True})

    def totp(self, req):
        """The current code of a user's TOTP secret, by the service's clock."""
        spec = req.json() or {}
        u = self.store.user(spec.get("email", ""))
        if not u or not u.totp_secret:
            return err(404, "no such user with a TOTP secret")
        return js({"code": proofs.totp(u.totp_secret, self.clock())})
