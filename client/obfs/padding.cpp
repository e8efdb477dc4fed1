#include "client/obfs/padding.h"

#include <chrono>

namespace nv::obfs {
namespace {

WrapLayout LengthPrefixed(size_t n, size_t pad) {
  WrapLayout l;
  // A payload longer than 65535 bytes cannot be sent anyway: the connection's size check
  // refuses the wrapped bytes, so the truncated length never reaches the wire.
  l.head = {uint8_t(n >> 8), uint8_t(n)};
  l.head_len = 2;
  l.pad = pad;
  return l;
}

Result<Located> LocateLengthPrefixed(std::span<const uint8_t> data, const char* prefix) {
  if (data.size() < 2) return Errorf("{}: frame too short ({} bytes)", prefix, data.size());
  size_t n = (size_t(data[0]) << 8) | data[1];
  if (2 + n > data.size()) {
    return Errorf("{}: real_len {} exceeds frame size {}", prefix, n, data.size());
  }
  return Located(data.subspan(2, n));
}

}  // namespace

Result<WrapLayout> Padding::Layout(size_t n) const {
  if (JitterMs > 0) {
    auto d = randInt(JitterMs + 1);
    if (!d.ok()) return d.error();
    rt::Clock& c = clock ? *clock : rt::SystemClock();
    c.Sleep(std::chrono::milliseconds(*d));
  }
  auto p = randInt(maxPad() + 1);
  if (!p.ok()) return p.error();
  return LengthPrefixed(n, size_t(*p));
}

Result<Located> Padding::Locate(std::span<const uint8_t> data) const {
  return LocateLengthPrefixed(data, "obfs/padding");
}

int AdaptivePadding::padBound(size_t n) const {
  const int l = largeThreshold();
  if (n >= size_t(l)) return 0;
  double ratio = double(l - int(n)) / double(l);
  return int(double(maxPad()) * ratio);
}

Result<WrapLayout> AdaptivePadding::Layout(size_t n) const {
  int bound = padBound(n);
  int p = 0;
  if (bound > 0) {
    auto r = randInt(bound + 1);
    p = r.ok() ? *r : 0;  // padding is optional: a failed draw sends none
  }
  return LengthPrefixed(n, size_t(p));
}

Result<Located> AdaptivePadding::Locate(std::span<const uint8_t> data) const {
  return LocateLengthPrefixed(data, "obfs/adaptive");
}

}  // namespace nv::obfs
