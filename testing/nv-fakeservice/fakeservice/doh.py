"""DNS-over-HTTPS in the JSON form (application/dns-json): A and AAAA answers from a table."""
import ipaddress

from .web import err, js

TYPES = {"A": 1, "AAAA": 28}


class DoH:
    def __init__(self, store):
        self.store = store

    def routes(self):
        return {("GET", "/dns-query"): self.query, ("GET", "/resolve"): self.query}

    def set(self, spec):
        name = spec.get("name")
        if not isinstance(name, str) or not name:
            raise ValueError("dns entry needs a name")
        entry = {}
        for t in TYPES:
            for a in spec.get(t, []):
                ipaddress.ip_address(a)
            if t in spec:
                entry[t] = list(spec[t])
        with self.store.lock:
            self.store.dns[name.lower().rstrip(".")] = entry

    def query(self, req):
        name = req.query.get("name", "")
        qtype = req.query.get("type", "A").upper()
        qtype = {str(v): k for k, v in TYPES.items()}.get(qtype, qtype)
        if not name or qtype not in TYPES:
            return err(400, "name and type A or AAAA are required")
        key = name.lower().rstrip(".")
        with self.store.lock:
            entry = self.store.dns.get(key)
        fq = key + "."
        answer = {"Status": 0 if entry is not None else 3, "TC": False, "RD": True, "RA": True,
                  "AD": False, "CD": False, "Question": [{"name": fq, "type": TYPES[qtype]}]}
        records = (entry or {}).get(qtype, [])
        if records:
            answer["Answer"] = [{"name": fq, "type": TYPES[qtype], "TTL": 300, "data": a}
                                for a in records]
        resp = js(answer, headers={"Cache-Control": "no-store"})
        resp.content_type = "application/dns-json"
        return resp
