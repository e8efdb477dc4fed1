// Payload: one message returned by Conn::ReadFrame. It owns the frame buffer the message was
// decrypted in and views the payload inside it, so the reader hands it over without a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nv::tunnel {

class Payload {
 public:
  Payload() = default;  // an empty (but present) payload
  Payload(std::unique_ptr<uint8_t[]> buf, size_t off, size_t len)
      : buf_(std::move(buf)), off_(off), len_(len) {}
  explicit Payload(std::span<const uint8_t> copy_of)
      : buf_(std::make_unique_for_overwrite<uint8_t[]>(copy_of.size())), len_(copy_of.size()) {
    std::copy(copy_of.begin(), copy_of.end(), buf_.get());
  }

  const uint8_t* data() const { return buf_ ? buf_.get() + off_ : nullptr; }
  uint8_t* data() { return buf_ ? buf_.get() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  std::span<uint8_t> span() { return {data(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT
  std::string_view str() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::vector<uint8_t> ToVector() const { return {data(), data() + len_}; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace nv::tunnel
