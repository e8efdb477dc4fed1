// The OpenSSL primitives the engine needs, behind small value types: hashes, HMAC and HKDF
// (RFC 5869), AEAD contexts keyed once and reused per record, key-share generation and ECDH for
// X25519 and P-256, and a secure random source.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "client/tls13/bytes.h"
#include "common/error.h"

namespace nv::tls13 {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Fills `out` from the system's secure random source (aborts if it is unavailable, which
// OpenSSL only reports when the kernel cannot supply entropy at all).
void RandomBytes(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);
uint32_t RandomU32();

// Hash functions used by the TLS 1.3 suites and by REALITY.
enum class HashAlg { kSha256, kSha384, kSha512 };
const EVP_MD* Md(HashAlg h);
size_t HashLen(HashAlg h);
Bytes Digest(HashAlg h, ByteView data);
Bytes Hmac(HashAlg h, ByteView key, ByteView data);
Bytes HkdfExtract(HashAlg h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(HashAlg h, ByteView prk, ByteView info, size_t len);

// AEAD algorithms of the TLS 1.3 suites (and AES-256-GCM for REALITY).
enum class AeadAlg { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
size_t AeadKeyLen(AeadAlg a);
constexpr size_t kAeadTagLen = 16;
constexpr size_t kAeadNonceLen = 12;

// One AEAD key. The cipher context is set up once with the key; each Seal/Open only sets the
// nonce, so per-record cost is the cipher work itself. Not thread-safe: one per direction.
class Aead {
 public:
  Aead(AeadAlg alg, ByteView key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts data in place and writes the 16-byte tag to `tag`. `tag` may follow `data` in the
  // same buffer.
  bool Seal(ByteView nonce, ByteView aad, std::span<uint8_t> data, uint8_t* tag);
  // Decrypts data in place; false when the tag does not authenticate.
  bool Open(ByteView nonce, ByteView aad, std::span<uint8_t> data, const uint8_t* tag);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Named groups the engine can complete a key exchange on.
constexpr uint16_t kGroupP256 = 0x0017;
constexpr uint16_t kGroupP384 = 0x0018;
constexpr uint16_t kGroupP521 = 0x0019;
constexpr uint16_t kGroupX25519 = 0x001d;

bool GroupSupported(uint16_t group);
// A fresh private key for `group` (X25519 or P-256).
Result<PkeyPtr> GenerateKey(uint16_t group);
// The key-share encoding of the public half: 32 raw bytes for X25519, the 65-byte uncompressed
// point for P-256.
Result<Bytes> PublicShare(EVP_PKEY* key);
// ECDH of `priv` with the peer's key-share bytes in `group`.
Result<Bytes> Ecdh(uint16_t group, EVP_PKEY* priv, ByteView peer_share);
// X25519 keys from raw bytes (REALITY keys are raw 32-byte values).
Result<PkeyPtr> X25519FromPrivate(ByteView raw);
Result<PkeyPtr> X25519FromPublic(ByteView raw);

// Lower-case hex, for diagnostics and tests.
std::string Hex(ByteView b);

}  // namespace nv::tls13
