// ChaCha20-Poly1305 (RFC 8439) over OpenSSL, keyed once, with scatter/gather sealing so that the
// frame path can encrypt straight from the caller's bytes into its frame buffer.
//
// OpenSSL cipher contexts are expensive to create and key, so each instance keeps a small pool
// of keyed contexts: a call borrows one, sets only the nonce, and gives it back. Any number of
// threads may call Seal and Open at the same time; each borrows its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace nv::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The AEAD's own errors, with the wording of the reference implementation's messages.
extern const Error& ErrBadKeyLength;  // "chacha20poly1305: bad key length"
extern const Error& ErrOpen;          // "chacha20poly1305: message authentication failed"

class ChaCha20Poly1305 {
 public:
  static Result<std::unique_ptr<ChaCha20Poly1305>> New(std::span<const uint8_t> key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Encrypts the concatenation of `parts` into `out` (whose size must be the parts' total) and
  // writes the tag to `tag`. A part may lie in `out` at exactly the position its ciphertext
  // goes to (encryption in place); no other overlap is allowed.
  Error Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out,
             std::span<uint8_t, kTagSize> tag) const;

  // Decrypts `ct` into `out` (same size; out may be ct itself) and checks `tag`. On failure
  // ErrOpen is returned and the contents of `out` are meaningless.
  Error Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> ct, std::span<const uint8_t, kTagSize> tag,
             std::span<uint8_t> out) const;

  // Unpooled variant for the benchmark that measures what the pool saves: a fresh context is
  // created and keyed for this one message.
  Error SealFreshContext(std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                         std::span<uint8_t> out, std::span<uint8_t, kTagSize> tag) const;

 private:
  ChaCha20Poly1305() = default;
  class Pool;
  struct Lease;
  std::unique_ptr<Pool> seal_pool_;
  std::unique_ptr<Pool> open_pool_;
};

// Fills buf from the operating system's secure random generator (through OpenSSL's DRBG).
Error RandRead(std::span<uint8_t> buf);

}  // namespace nv::crypto
