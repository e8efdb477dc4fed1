#!/usr/bin/env python3
"""Independent computation of a REALITY session id with python3-cryptography.

Usage: reality_seal.py {<client hello hex> <client x25519 private hex> <server x25519 public hex>
                        <short id hex (8 bytes)> <unix time>}...
For each group of five arguments, prints the expected 32-byte session id and the 32-byte auth
key, hex, one per line. The hello
may carry any session id: bytes 39..70 are zeroed here before they are used as additional data.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def seal(args):
    hello = bytearray(bytes.fromhex(args[0]))
    client_priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(args[1]))
    server_pub = X25519PublicKey.from_public_bytes(bytes.fromhex(args[2]))
    short_id = bytes.fromhex(args[3])
    now = int(args[4])

    assert hello[0] == 1 and hello[38] == 32, "not a ClientHello with a 32-byte session id"
    random = bytes(hello[6:38])
    hello[39:71] = bytes(32)

    shared = client_priv.exchange(server_pub)
    auth_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    plaintext = bytes([0, 0, 1, 0]) + now.to_bytes(4, "big") + short_id
    sealed = AESGCM(auth_key).encrypt(random[20:], plaintext, bytes(hello))
    print(sealed.hex())
    print(auth_key.hex())


argv = sys.argv[1:]
assert argv and len(argv) % 5 == 0, __doc__
for i in range(0, len(argv), 5):
    seal(argv[i:i + 5])
