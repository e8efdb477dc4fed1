// Byte-level helpers for TLS wire structures: a writer with nested length prefixes and a
// bounds-checked reader. The reader never throws and never reads past its span; every getter
// returns false once the input is exhausted, so parsers stay crash-free on hostile input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(v >> 8);
    out_.push_back(v & 0xff);
  }
  void U24(uint32_t v) {
    out_.push_back((v >> 16) & 0xff);
    out_.push_back((v >> 8) & 0xff);
    out_.push_back(v & 0xff);
  }
  void Put(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Put(std::string_view s) { Put(AsBytes(s)); }
  // Opens a length prefix of `width` bytes (1, 2 or 3); Close fills it in.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.resize(at + width);
    return at | (size_t(width) << 56);
  }
  void Close(size_t mark) {
    int width = int(mark >> 56);
    size_t at = mark & ((size_t(1) << 56) - 1);
    size_t len = out_.size() - at - width;
    for (int i = width - 1; i >= 0; --i) {
      out_[at + i] = len & 0xff;
      len >>= 8;
    }
  }
  Bytes& out() { return out_; }

 private:
  Bytes& out_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView b) : b_(b) {}
  bool Empty() const { return pos_ >= b_.size(); }
  size_t Left() const { return b_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (Left() < 2) return false;
    v = uint16_t(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t& v) {
    if (Left() < 3) return false;
    v = uint32_t(b_[pos_]) << 16 | uint32_t(b_[pos_ + 1]) << 8 | b_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool Take(size_t n, ByteView& out) {
    if (Left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Reads a length prefix of `width` bytes and the bytes it covers.
  bool Prefixed(int width, ByteView& out) {
    uint32_t n = 0;
    for (int i = 0; i < width; ++i) {
      uint8_t c;
      if (!U8(c)) return false;
      n = n << 8 | c;
    }
    return Take(n, out);
  }
  bool Prefixed(int width, Reader& out) {
    ByteView v;
    if (!Prefixed(width, v)) return false;
    out = Reader(v);
    return true;
  }
  ByteView Rest() const { return b_.subspan(pos_); }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace nv::tls13
