"""What the application fetches beside the API: the update manifest and its archives, the
bootstrap manifest's web mirrors, and signed bootstrap envelopes made on request."""
import base64
import json
import os
import threading

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from .web import Response, err, js

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "keys")
MIRRORS = ("1", "2")


def _b64(data, alphabet, pad):
    text = (base64.urlsafe_b64encode(data) if alphabet == "url" else base64.b64encode(data)).decode()
    return text if pad else text.rstrip("=")


class Release:
    def __init__(self):
        self.lock = threading.Lock()
        self.manifest = None
        self.archives = {}
        self.mirrors = {}
        with open(os.path.join(KEYS, "bootstrap-signing.seed")) as f:
            self.boot_key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(f.read().strip()))

    def routes(self):
        r = {("GET", "/v1/update/macos"): self.update_manifest,
             ("GET", "/v1/update/archive"): self.archive}
        for m in MIRRORS:
            r[("GET", f"/mirror/{m}/manifest.txt")] = lambda req, m=m: self.mirror(m)
        return r

    def control_routes(self, with_spec):
        return {("POST", "/_control/update"): with_spec(self.set_update),
                ("POST", "/_control/mirror"): with_spec(self.set_mirror),
                ("POST", "/_control/envelope"): self.envelope}

    def update_manifest(self, req):
        with self.lock:
            m = self.manifest
        return js(m) if m is not None else err(404, "no update published")

    def archive(self, req):
        with self.lock:
            data = self.archives.get(req.query.get("name", ""))
        if data is None:
            return err(404, "no such archive")
        return Response(200, data, "application/zip")

    def mirror(self, m):
        with self.lock:
            body = self.mirrors.get(m)
        if body is None:
            return err(404, "nothing on this mirror")
        return Response(200, body.encode("utf-8"), "text/plain; charset=utf-8")

    def set_update(self, spec):
        archives = {}
        for name, b64 in (spec.get("archives") or {}).items():
            archives[name] = base64.b64decode(b64, validate=True)
        manifest = spec.get("manifest")
        if manifest is not None and not isinstance(manifest, dict):
            raise ValueError("manifest must be an object or null")
        with self.lock:
            self.manifest = manifest
            self.archives.update(archives)

    def set_mirror(self, spec):
        m = str(spec.get("mirror"))
        if m not in MIRRORS:
            raise ValueError("mirror must be 1 or 2")
        body = spec.get("body")
        if body is not None and not isinstance(body, str):
            raise ValueError("body must be text or null")
        with self.lock:
            self.mirrors[m] = body

    def envelope(self, req):
        """{"manifest": object, or "payload": text; "kid", "alphabet": "std"|"url", "pad",
        "corrupt": true to spoil the signature} -> {"envelope": text}, signed with the test
        bootstrap key."""
        spec = req.json()
        if spec is None:
            return err(400, "body must be a JSON object")
        if "payload" in spec:
            payload = spec["payload"].encode("utf-8")
        else:
            payload = json.dumps(spec.get("manifest"), separators=(",", ":")).encode("utf-8")
        sig = bytearray(self.boot_key.sign(payload))
        if spec.get("corrupt"):
            sig[0] ^= 1
        alphabet, pad = spec.get("alphabet", "url"), spec.get("pad", False)
        env = {"v": 1, "kid": spec.get("kid", "boot-2026-01"),
               "payload": _b64(payload, alphabet, pad), "sig": _b64(bytes(sig), alphabet, pad)}
        return js({"envelope": json.dumps(env, separators=(",", ":"))})
