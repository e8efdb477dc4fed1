// TLS 1.3 cipher suites and the key schedule of RFC 8446 section 7: HKDF-Expand-Label,
// Derive-Secret, the handshake and application secrets, traffic keys and Finished values.
#pragma once

#include <optional>

#include "client/tls13/crypto.h"

namespace nv::tls13 {

constexpr uint16_t kTlsAes128GcmSha256 = 0x1301;
constexpr uint16_t kTlsAes256GcmSha384 = 0x1302;
constexpr uint16_t kTlsChaCha20Poly1305Sha256 = 0x1303;

struct CipherSuite {
  uint16_t id;
  AeadAlg aead;
  HashAlg hash;
  const char* name;
};

// The suite with this id, or nullopt for anything that is not a TLS 1.3 suite.
std::optional<CipherSuite> LookupSuite(uint16_t id);

Bytes ExpandLabel(HashAlg h, ByteView secret, std::string_view label, ByteView context, size_t len);

// Traffic key and IV for one direction of one epoch.
struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
TrafficKeys DeriveTrafficKeys(const CipherSuite& s, ByteView secret);
// The next application traffic secret after a KeyUpdate.
Bytes NextTrafficSecret(HashAlg h, ByteView secret);
// verify_data of a Finished message for `base_secret` over `transcript_hash`.
Bytes FinishedMac(HashAlg h, ByteView base_secret, ByteView transcript_hash);

// The running secret chain of one handshake (no PSK: the early secret is from zeros).
class KeySchedule {
 public:
  explicit KeySchedule(HashAlg h);
  // Mixes in the ECDHE secret; afterwards the handshake traffic secrets can be derived.
  void SetSharedSecret(ByteView ecdhe);
  // Derived from the transcript hash through ServerHello.
  Bytes ClientHandshakeSecret(ByteView th) const;
  Bytes ServerHandshakeSecret(ByteView th) const;
  // Moves on to the master secret; afterwards the application secrets can be derived.
  void DeriveMaster();
  // Derived from the transcript hash through the server's Finished.
  Bytes ClientAppSecret(ByteView th) const;
  Bytes ServerAppSecret(ByteView th) const;

 private:
  Bytes DeriveSecret(std::string_view label, ByteView th) const;
  HashAlg h_;
  Bytes secret_;
};

// The handshake transcript: raw handshake messages, hashed on demand once the suite is known.
// Handshakes are a few kilobytes, so keeping bytes keeps the HelloRetryRequest rule simple.
class Transcript {
 public:
  void Add(ByteView msg) { buf_.insert(buf_.end(), msg.begin(), msg.end()); }
  Bytes Hash(HashAlg h) const { return Digest(h, buf_); }
  // After a HelloRetryRequest the first ClientHello is replaced by message_hash
  // (RFC 8446 section 4.4.1).
  void ReplaceWithMessageHash(HashAlg h);

 private:
  Bytes buf_;
};

}  // namespace nv::tls13
