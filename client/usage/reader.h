// A byte cursor whose every read checks the bounds first; a failed read leaves it unchanged.
#pragma once

#include <cstdint>
#include <span>

namespace nv::usage {

class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size() - pos_; }
  size_t pos() const { return pos_; }
  bool u8(uint8_t* v) {
    if (left() < 1) return false;
    *v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t* v) {
    if (left() < 2) return false;
    *v = uint16_t(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // QUIC variable-length integer.
  bool varint(uint64_t* v) {
    if (left() < 1) return false;
    size_t n = size_t(1) << (b_[pos_] >> 6);
    if (left() < n) return false;
    uint64_t x = b_[pos_] & 0x3f;
    for (size_t i = 1; i < n; ++i) x = x << 8 | b_[pos_ + i];
    pos_ += n;
    *v = x;
    return true;
  }
  bool take(uint64_t n, std::span<const uint8_t>* out) {
    if (n > left()) return false;
    *out = b_.subspan(pos_, size_t(n));
    pos_ += size_t(n);
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    pos_ += size_t(n);
    return true;
  }
  // A vector with a 1- or 2-byte big-endian length.
  bool skipVec(int lenBytes) {
    size_t save = pos_;
    uint16_t n = 0;
    uint8_t n8 = 0;
    bool ok = lenBytes == 1 ? u8(&n8) : u16(&n);
    if (ok && lenBytes == 1) n = n8;
    if (!ok || !skip(n)) {
      pos_ = save;
      return false;
    }
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace nv::usage
