/*
 * Keeps the accepted nonces twice, in a hash set for lookup and in a ring for age, both changed
 * under one mutex so they hold the same entries.
 */
#include "client/crypto/replay.h"

#include <algorithm>
#include <cstring>

namespace nv::crypto {

size_t replayFilter::NonceHash::operator()(const Nonce& n) const {
  // Nonces are uniformly random, so any 8 of their bytes are already a good hash.
  uint64_t h;
  std::memcpy(&h, n.data(), sizeof h);
  uint32_t t;
  std::memcpy(&t, n.data() + 8, sizeof t);
  return size_t(h ^ (uint64_t(t) << 17));
}

// A window of zero or less becomes 1, so the modulo in check never divides by zero.
replayFilter::replayFilter(int window) : size(size_t(std::max(window, 1))) {
  seen.reserve(size);
  ring.reserve(size);
}

bool replayFilter::check(std::span<const uint8_t, kNonceSize> nonce) {
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  std::lock_guard<std::mutex> l(mu);
  if (seen.count(n)) return false;
  // Once the ring is full, next is the oldest slot: with size 3, the fourth nonce replaces slot 0
  // and next becomes 1.
  if (ring.size() == size) {
    seen.erase(ring[next]);
    ring[next] = n;
    next = (next + 1) % size;
  } else {
    ring.push_back(n);
  }
  seen.insert(n);
  return true;
}

}  // namespace nv::crypto
