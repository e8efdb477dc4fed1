// Cipher seals and opens tunnel frames and peer datagrams: ChaCha20-Poly1305 with a fresh
// random 12-byte nonce per message, carried in clear in front of the ciphertext, no associated
// data. Sealed message: nonce (12) | ciphertext (n) | tag (16); 28 bytes of overhead.
//
// Thread safety: Encrypt/Decrypt and the span forms may run concurrently from any number of
// threads. WithReplayProtection must be called before the cipher is shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "client/crypto/aead.h"
#include "client/crypto/replay.h"
#include "common/error.h"

namespace nv::crypto {

inline constexpr size_t kOverhead = kNonceSize + kTagSize;

extern const Error& ErrCiphertextTooShort;  // "chacha20: ciphertext too short"
extern const Error& ErrReplay;              // "chacha20: replay detected"

class Cipher {
 public:
  // Fails with "chacha20: <the AEAD's key-size error>" unless key is 32 bytes.
  static Result<std::shared_ptr<Cipher>> NewChaCha20(std::span<const uint8_t> key);

  // Installs a replay window of windowSize nonces; returns this cipher for chaining.
  Cipher& WithReplayProtection(int windowSize);

  int Overhead() const { return int(kOverhead); }

  // One new buffer: nonce | ciphertext | tag. The plaintext is not modified.
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext) const;
  // One new buffer with the plaintext (empty but present for an empty plaintext).
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data) const;

  // Seals the concatenation of `parts` into `out`, which must be exactly kOverhead bytes longer
  // than the parts together: a fresh nonce, then the ciphertext, then the tag. A part may
  // already lie in `out` where its ciphertext goes (out[12 + offset]) and is then sealed in place.
  // Allocates nothing.
  Error SealTo(std::span<uint8_t> out, std::initializer_list<std::span<const uint8_t>> parts) const;
  // Authenticates and decrypts a sealed message where it lies; returns the plaintext, which is
  // data[12 .. size-16). The replay window is consulted only after authentication. On failure
  // the bytes of `data` are meaningless. Allocates nothing.
  Result<std::span<uint8_t>> OpenInPlace(std::span<uint8_t> data) const;
  // The same check and errors as OpenInPlace, but the plaintext goes to `out`, which must be
  // exactly kOverhead bytes shorter than `data` (when data is at least that long) and must not
  // overlap it. Allocates nothing.
  Error OpenTo(std::span<const uint8_t> data, std::span<uint8_t> out) const;

  // The AEAD underneath, for tests with fixed nonces and for benchmarks.
  const ChaCha20Poly1305& aead() const { return *aead_; }

 private:
  explicit Cipher(std::unique_ptr<ChaCha20Poly1305> a) : aead_(std::move(a)) {}
  // Authenticates, then decrypts from `data` (nonce|ct|tag) into `out`, then checks replay.
  Error Open(std::span<const uint8_t> data, std::span<uint8_t> out) const;

  std::unique_ptr<ChaCha20Poly1305> aead_;
  std::unique_ptr<replayFilter> replay_;
};

}  // namespace nv::crypto
