// Replay window over nonces: remembers the last `size` accepted nonces, first in first out.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "client/crypto/aead.h"

namespace nv::crypto {

class replayFilter {
 public:
  explicit replayFilter(int size);
  // True when the nonce is new (and is now remembered); false for one already in the window.
  bool check(std::span<const uint8_t, kNonceSize> nonce);

 private:
  using Nonce = std::array<uint8_t, kNonceSize>;
  struct NonceHash {
    size_t operator()(const Nonce& n) const;
  };

  std::mutex mu;
  std::unordered_set<Nonce, NonceHash> seen;
  std::vector<Nonce> ring;
  size_t size;
  size_t next = 0;
};

}  // namespace nv::crypto
