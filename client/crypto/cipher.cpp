/*
 * Packs each message as a random nonce, the ciphertext and the tag in one buffer, and opens such
 * buffers again. Sealing goes through SealTo; the decrypting entry points check the length and
 * then share Open, which authenticates first and consults the optional replay filter last.
 */
#include "client/crypto/cipher.h"

namespace nv::crypto {

const Error& ErrCiphertextTooShort = Error::Sentinel("chacha20: ciphertext too short");
const Error& ErrReplay = Error::Sentinel("chacha20: replay detected");

Result<std::shared_ptr<Cipher>> Cipher::NewChaCha20(std::span<const uint8_t> key) {
  auto a = ChaCha20Poly1305::New(key);
  if (!a.ok()) return Error::Wrap("chacha20", a.error());
  return std::shared_ptr<Cipher>(new Cipher(std::move(*a)));
}

// Replaces an earlier filter along with what it has recorded. The pointer is set without a lock,
// so call this before other threads use the cipher.
Cipher& Cipher::WithReplayProtection(int windowSize) {
  replay_ = std::make_unique<replayFilter>(windowSize);
  return *this;
}

// The parts must total out.size() - kOverhead bytes, or the AEAD returns an error.
Error Cipher::SealTo(std::span<uint8_t> out,
                     std::initializer_list<std::span<const uint8_t>> parts) const {
  if (out.size() < kOverhead) return Error::New("chacha20: seal buffer too small");
  auto nonce = out.first(kNonceSize);
  if (Error e = RandRead(nonce)) return e;
  return aead_->Seal(nonce, {}, parts, out.subspan(kNonceSize, out.size() - kOverhead),
                     out.last<kTagSize>());
}

Result<std::vector<uint8_t>> Cipher::Encrypt(std::span<const uint8_t> plaintext) const {
  std::vector<uint8_t> out(plaintext.size() + kOverhead);
  if (Error e = SealTo(out, {plaintext})) return e;
  return out;
}

// Callers must have checked that data holds kOverhead bytes and sized out to the remainder.
Error Cipher::Open(std::span<const uint8_t> data, std::span<uint8_t> out) const {
  auto nonce = data.first<kNonceSize>();
  if (Error e = aead_->Open(nonce, {}, data.subspan(kNonceSize, out.size()), data.last<kTagSize>(),
                            out)) {
    return e;
  }
  // Runs after authentication, so a forged message never reaches the filter. On ErrReplay, out
  // already holds the plaintext.
  if (replay_ && !replay_->check(nonce)) return ErrReplay;
  return {};
}

Result<std::vector<uint8_t>> Cipher::Decrypt(std::span<const uint8_t> data) const {
  if (data.size() < kNonceSize) return ErrCiphertextTooShort;
  if (data.size() < kOverhead) return ErrOpen;
  std::vector<uint8_t> out(data.size() - kOverhead);
  if (Error e = Open(data, out)) return e;
  return out;
}

// The result points into data and lives only as long as that buffer; the ciphertext is overwritten
// even when opening fails.
Result<std::span<uint8_t>> Cipher::OpenInPlace(std::span<uint8_t> data) const {
  if (data.size() < kNonceSize) return ErrCiphertextTooShort;
  if (data.size() < kOverhead) return ErrOpen;
  auto pt = data.subspan(kNonceSize, data.size() - kOverhead);
  if (Error e = Open(data, pt)) return e;
  return pt;
}

// out may be larger than the plaintext but must not be smaller, as first() requires.
Error Cipher::OpenTo(std::span<const uint8_t> data, std::span<uint8_t> out) const {
  if (data.size() < kNonceSize) return ErrCiphertextTooShort;
  if (data.size() < kOverhead) return ErrOpen;
  return Open(data, out.first(data.size() - kOverhead));
}

}  // namespace nv::crypto
