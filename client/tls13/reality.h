// REALITY: a browser-shaped TLS 1.3 handshake whose legacy session id carries a token sealed for
// the tunnel server, and a server certificate that proves the server could open it.
//
// Token (32-byte session id): AES-256-GCM under authKey, nonce = random[20..32], plaintext =
// {0, 0, 1, 0, unix time (32-bit big-endian), short id (8 bytes)}, additional data = the whole
// ClientHello message with a zero session id. authKey = HKDF-SHA256(X25519(client share key,
// server public key), salt = random[0..20], info = "REALITY", 32 bytes).
// Proof: the server's leaf has an Ed25519 key and its signature value is
// HMAC-SHA512(authKey, that public key).
#pragma once

#include <array>

#include "client/tls13/client.h"
#include "client/tls13/server.h"

namespace nv::tls13 {

using ShortId = std::array<uint8_t, 8>;

// Unpadded URL-safe base64 of 32 bytes (43 characters).
Result<Bytes> ParseRealityKey(std::string_view text);
// Up to 8 bytes of hex, copied to the front of 8 zero bytes.
Result<ShortId> ParseRealityShortID(std::string_view text);

// Seals the token into `st` (raw bytes 39..70 and the parsed session id) and returns authKey.
// Errors carry the texts "bad public key: %w", "fingerprint has no TLS 1.3 keyshare" and
// "ECDH failed: %w".
Result<Bytes> RealitySealHello(ClientHelloState& st, ByteView server_public_key,
                               const ShortId& short_id, uint32_t unix_time);

// The certificate check: "no peer certificates", "server did not present an ed25519 REALITY
// certificate", "server cert signature mismatch (not our REALITY server)".
Error RealityVerifyCertificate(const PeerCertificates& certs, ByteView auth_key);

struct RealityConfig {
  std::string server_name;
  std::string fingerprint = "chrome";  // profile name; empty means "chrome"
  Bytes public_key;                    // the server's X25519 public key
  ShortId short_id{};
  std::function<uint32_t()> now;  // Unix seconds; the system clock when unset
  RandomFn rand;                  // template choices (tests)
};

// The REALITY handshake over an open connection (bound it with a deadline on `raw`). Errors:
// "reality: build handshake state: %w", the sealing errors above, "tls handshake: %w" (which
// carries the certificate check's errors) and "server cert not verified". `raw` is not closed.
Result<std::shared_ptr<TlsConn>> RealityHandshake(net::StreamConnPtr raw, const RealityConfig& cfg);
// The same handshake without a thread waiting, as ClientHandshakeAsync runs it; on failure raw
// is closed.
std::function<void(Error)> RealityHandshakeAsync(net::StreamConnPtr raw, const RealityConfig& cfg,
                                                 HandshakeDone done);

// --- server side, for the test server ---

struct RealityToken {
  Bytes auth_key;
  std::array<uint8_t, 4> version{};
  uint32_t unix_time = 0;
  ShortId short_id{};
};

// Opens the token of a received hello with the server's X25519 private key. An error means the
// hello is not from a REALITY client holding our public key.
Result<RealityToken> RealityOpenHello(ByteView server_private_key, const IncomingHello& in);

struct RealityServerOptions {
  Bytes private_key;               // X25519, 32 bytes
  std::vector<ShortId> short_ids;  // accepted ids
  uint32_t max_time_diff = 0;      // seconds either way; 0 accepts any time
  std::function<uint32_t()> now;   // Unix seconds; the system clock when unset
};

// The listener's decision: the token of a hello from a REALITY client that holds our public key
// and an accepted short id within the time window, or an error (then the listener behaves as an
// ordinary site: ServerHandshake with its own certificate, or relaying `consumed` elsewhere).
Result<RealityToken> RealityAuthenticate(const RealityServerOptions& opt, const IncomingHello& in);

// An Ed25519 certificate whose signature value can be replaced per connection by the proof.
class RealityCertificate {
 public:
  static Result<RealityCertificate> Generate();
  // The certificate whose signature is HMAC-SHA512(auth_key, public key).
  ServerCertificate For(ByteView auth_key) const;

 private:
  Bytes der_;
  Bytes public_key_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The X25519 public key for a raw private key (to print a server's key pair).
Result<Bytes> X25519PublicFromPrivate(ByteView private_key);

}  // namespace nv::tls13
