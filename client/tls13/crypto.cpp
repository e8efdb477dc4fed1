/*
 * Wraps OpenSSL primitives and turns their failures into one of three outcomes: an abort when
 * randomness or a cipher context is unavailable, a bool from Seal and Open, and an Error built
 * from OpenSSL's error queue for key handling. HKDF is built on Hmac, which like Digest picks its
 * function through Md. For a key exchange, GenerateKey makes the private half, PublicShare encodes
 * what goes to the peer, and Ecdh validates the peer's bytes through PeerKey before deriving. Raw
 * OpenSSL keys are wrapped in PkeyPtr on return, so the caller owns them.
 */
#include "client/tls13/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace nv::tls13 {

namespace {

// Takes the oldest queued error as the message, then clears the rest so that a later failure on
// this thread does not report a stale cause. An empty queue leaves the text at "unknown error".
Error OsslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("{}: {}", what, buf);
}

const EVP_CIPHER* Cipher(AeadAlg a) {
  switch (a) {
    case AeadAlg::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlg::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadAlg::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

}  // namespace

// Aborting rather than returning an error means callers never continue with a predictable key or
// nonce. The length is passed to OpenSSL as an int, so a request must fit in one.
void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomBytes(b);
  return b;
}

uint32_t RandomU32() {
  uint8_t b[4];
  RandomBytes(b);
  // The first byte is the most significant: 12 34 56 78 gives 0x12345678.
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

const EVP_MD* Md(HashAlg h) {
  switch (h) {
    case HashAlg::kSha256:
      return EVP_sha256();
    case HashAlg::kSha384:
      return EVP_sha384();
    case HashAlg::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

size_t HashLen(HashAlg h) { return size_t(EVP_MD_get_size(Md(h))); }

Bytes Digest(HashAlg h, ByteView data) {
  // Sized for the largest digest, then trimmed to the n bytes actually written, for example 32 for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, Md(h), nullptr);
  out.resize(n);
  return out;
}

Bytes Hmac(HashAlg h, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  // An empty view may hold a null pointer, so kEmpty gives HMAC a valid address to go with the
  // zero key length.
  static const uint8_t kEmpty = 0;
  HMAC(Md(h), key.empty() ? &kEmpty : key.data(), int(key.size()), data.data(), data.size(),
       out.data(), &n);
  out.resize(n);
  return out;
}

Bytes HkdfExtract(HashAlg h, ByteView salt, ByteView ikm) {
  // An absent salt is a string of HashLen zeros (RFC 5869 section 2.2).
  if (salt.empty()) {
    Bytes zeros(HashLen(h), 0);
    return Hmac(h, zeros, ikm);
  }
  return Hmac(h, salt, ikm);
}

// Each block is HMAC(prk, previous block | info | counter), and blocks are appended until len
// bytes exist. With SHA-256 and len 42, the first round gives 32 bytes and the second contributes
// 10. The counter is a single byte, so HKDF defines at most 255 blocks, 8160 bytes for SHA-256. A
// len of 0 returns an empty result.
Bytes HkdfExpand(HashAlg h, ByteView prk, ByteView info, size_t len) {
  Bytes out;
  out.reserve(len);
  Bytes t;
  Bytes block;
  for (uint8_t i = 1; out.size() < len; ++i) {
    // The previous output must be copied in before t is overwritten below. In the first round t is
    // empty, so the block starts with info.
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(h, prk, block);
    size_t take = std::min(t.size(), len - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  return out;
}

size_t AeadKeyLen(AeadAlg a) { return a == AeadAlg::kAes128Gcm ? 16 : 32; }

// OpenSSL reads AeadKeyLen(alg) bytes through key.data(), so key must hold at least that many.
// Encryption and decryption get separate contexts because a context is initialised for one
// direction.
Aead::Aead(AeadAlg alg, ByteView key) {
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_) std::abort();
  const EVP_CIPHER* c = Cipher(alg);
  // The order matters: the cipher is chosen first, then the nonce length that depends on it, then
  // the key. No nonce is given here; Seal and Open supply it per message.
  EVP_EncryptInit_ex(enc_, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_SET_IVLEN, int(kAeadNonceLen), nullptr);
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_IVLEN, int(kAeadNonceLen), nullptr);
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, key.data(), nullptr);
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// The nonce must be kAeadNonceLen bytes and must not repeat for two messages under one key, or
// both GCM and ChaCha20-Poly1305 lose their protection. After a false return, data may already be
// partly encrypted.
bool Aead::Seal(ByteView nonce, ByteView aad, std::span<uint8_t> data, uint8_t* tag) {
  int n = 0;
  // Passing only a nonce restarts the context for a new message and keeps the cipher and key set
  // by the constructor.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer marks the input as additional data: it is authenticated but not
  // encrypted, and has to come before the message itself.
  if (!aad.empty() && EVP_EncryptUpdate(enc_, nullptr, &n, aad.data(), int(aad.size())) != 1)
    return false;
  if (!data.empty() && EVP_EncryptUpdate(enc_, data.data(), &n, data.data(), int(data.size())) != 1)
    return false;
  // Both kinds of cipher are stream-like, so this adds no bytes to data. It completes the tag,
  // which can only be fetched afterwards.
  if (EVP_EncryptFinal_ex(enc_, data.data() + data.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagLen), tag) == 1;
}

// Data is overwritten with plaintext before the tag is checked, so after a false return its
// contents are unauthenticated and must be discarded.
bool Aead::Open(ByteView nonce, ByteView aad, std::span<uint8_t> data, const uint8_t* tag) {
  int n = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(dec_, nullptr, &n, aad.data(), int(aad.size())) != 1)
    return false;
  if (!data.empty() && EVP_DecryptUpdate(dec_, data.data(), &n, data.data(), int(data.size())) != 1)
    return false;
  // The expected tag has to be set before the final call, which does the comparison. OpenSSL takes
  // a non-const pointer here but only reads the tag.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagLen),
                          const_cast<uint8_t*>(tag)) != 1)
    return false;
  return EVP_DecryptFinal_ex(dec_, data.data() + data.size(), &n) == 1;
}

// Must agree with the branches in GenerateKey and PeerKey. P-384 and P-521 have constants in the
// header but are refused here.
bool GroupSupported(uint16_t group) { return group == kGroupX25519 || group == kGroupP256; }

Result<PkeyPtr> GenerateKey(uint16_t group) {
  EVP_PKEY* k = nullptr;
  if (group == kGroupX25519) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (group == kGroupP256) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    return Errorf("tls: unsupported key share group {:#06x}", group);
  }
  if (!k) return OsslError("tls: generate key");
  return PkeyPtr(k);
}

// The encoding is chosen from the key's own type, so no group has to be passed in.
Result<Bytes> PublicShare(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "X25519")) {
    Bytes out(32);
    size_t n = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != 32)
      return OsslError("tls: x25519 public key");
    return out;
  }
  // 133 bytes hold an uncompressed P-521 point, 1 + 2 * 66. A P-256 key uses 65 of them and the
  // result is trimmed to that.
  Bytes out(133);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                      out.size(), &n) != 1)
    return OsslError("tls: ec public key");
  out.resize(n);
  return out;
}

namespace {

// Turns untrusted key-share bytes into a public key, checking the exact length first. An
// uncompressed P-256 share is 65 bytes: the prefix 4, then two 32-byte coordinates.
Result<PkeyPtr> PeerKey(uint16_t group, ByteView share) {
  if (group == kGroupX25519) {
    if (share.size() != 32) return Error::New("tls: invalid x25519 key share");
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share.data(), 32);
    if (!k) return OsslError("tls: x25519 peer key");
    return PkeyPtr(k);
  }
  if (group == kGroupP256) {
    // Only the uncompressed form is allowed in TLS 1.3 (RFC 8446 section 4.2.8.2).
    if (share.size() != 65 || share[0] != 4) return Error::New("tls: invalid P-256 key share");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!ctx) return OsslError("tls: ec context");
    char group_name[] = "P-256";
    // These entries point at group_name and share without copying, so both must stay alive until
    // the fromdata call. Length 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(share.data()), share.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* k = nullptr;
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok || !k) return OsslError("tls: invalid P-256 key share");
    // fromdata does not check that the point lies on the curve; the check does.
    EVP_PKEY_CTX* chk = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    bool valid = chk && EVP_PKEY_public_check(chk) == 1;
    EVP_PKEY_CTX_free(chk);
    // The key is still a raw pointer on this path and must be freed by hand. Clearing the queue
    // keeps the failed check out of a later OsslError message.
    if (!valid) {
      EVP_PKEY_free(k);
      ERR_clear_error();
      return Error::New("tls: invalid P-256 key share");
    }
    return PkeyPtr(k);
  }
  return Errorf("tls: unsupported key share group {:#06x}", group);
}

}  // namespace

Result<Bytes> Ecdh(uint16_t group, EVP_PKEY* priv, ByteView peer_share) {
  auto peer = PeerKey(group, peer_share);
  if (!peer) return peer.error();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  if (!ctx) return OsslError("tls: ecdh");
  Bytes out;
  size_t n = 0;
  // Deriving with a null buffer only reports the size needed. The second derive writes the secret
  // and may lower n, hence the second resize.
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer->get()) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &n) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(ctx, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return OsslError("tls: ecdh");
  // An all-zero X25519 result means a small-order peer point (RFC 7748 section 6.1).
  bool zero = true;
  // Every byte is visited with no early exit. The flag starts true, so an empty result would be
  // rejected as well.
  for (uint8_t c : out) zero &= c == 0;
  if (zero) return Error::New("tls: ecdh produced an all-zero secret");
  return out;
}

Result<PkeyPtr> X25519FromPrivate(ByteView raw) {
  if (raw.size() != 32) return Errorf("x25519: private key must be 32 bytes, got {}", raw.size());
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (!k) return OsslError("x25519: private key");
  return PkeyPtr(k);
}

Result<PkeyPtr> X25519FromPublic(ByteView raw) {
  if (raw.size() != 32) return Errorf("x25519: public key must be 32 bytes, got {}", raw.size());
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (!k) return OsslError("x25519: public key");
  return PkeyPtr(k);
}

std::string Hex(ByteView b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

}  // namespace nv::tls13
