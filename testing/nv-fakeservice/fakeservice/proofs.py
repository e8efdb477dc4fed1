"""TOTP codes (RFC 6238) and the Ed25519 device proofs, checked independently of the C++ code."""
import base64
import binascii
import hashlib
import hmac
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

# How far a signed time may stray from the service's clock before the service answers with its
# own time in X-Norvane-Time.
MAX_SKEW = 300


def totp(secret_b32, t, step=30, digits=6):
    secret = secret_b32.strip().replace(" ", "").upper()
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", int(t) // step), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    code = (struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % (10 ** digits)
    return str(code).zfill(digits)


def totp_ok(secret_b32, code, now, window=1):
    code = (code or "").strip()
    return any(hmac.compare_digest(totp(secret_b32, now + d * 30), code)
               for d in range(-window, window + 1))


def verify(pub_hex, message, sig_bytes):
    try:
        pub = bytes.fromhex(pub_hex)
        if len(pub) != 32:
            return False
        Ed25519PublicKey.from_public_bytes(pub).verify(sig_bytes, message)
        return True
    except (ValueError, InvalidSignature):
        return False


def b64(text):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError, TypeError):
        return None


def is_pub_hex(text):
    return isinstance(text, str) and len(text) == 64 and text == text.lower() and \
        all(c in "0123456789abcdef" for c in text)


def enroll_ok(pub_hex, ts, sig_b64, kind="enroll"):
    """The proof of "norvane-<kind>\\n<pub>\\n<ts>" made with the device's identity key."""
    sig = b64(sig_b64) if isinstance(sig_b64, str) else None
    if not is_pub_hex(pub_hex) or sig is None or isinstance(ts, bool) or not isinstance(ts, int):
        return False
    return verify(pub_hex, f"norvane-{kind}\n{pub_hex}\n{ts}".encode(), sig)


def parse_device_header(value):
    """{"pub", "ts", "sig"} of a "pub=..; ts=..; sig=.." value, or None when malformed."""
    parts = {}
    for item in value.split(";"):
        k, sep, v = item.strip().partition("=")
        if not sep:
            return None
        parts[k] = v
    try:
        ts = int(parts["ts"])
    except (KeyError, ValueError):
        return None
    sig = b64(parts.get("sig", ""))
    if not is_pub_hex(parts.get("pub")) or sig is None:
        return None
    return {"pub": parts["pub"], "ts": ts, "sig": sig}


def canonical(method, host, uri, ts, body):
    return "\n".join([method, host, uri, str(ts), hashlib.sha256(body).hexdigest()]).encode()


def device_header_ok(hdr, method, hosts, uri, body):
    """True when the header signs this request for one of the host spellings given."""
    return any(verify(hdr["pub"], canonical(method, h, uri, hdr["ts"], body), hdr["sig"])
               for h in hosts)


def leave_sig_ok(pub_hex, network_id, sig_hex):
    try:
        sig = bytes.fromhex(sig_hex)
    except (ValueError, TypeError):
        return False
    return is_pub_hex(pub_hex) and verify(pub_hex, f"leave:{network_id}".encode(), sig)
