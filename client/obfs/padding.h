// Length-prefixed padding: 2-byte big-endian payload length, the payload, then random bytes.
// Padding pads uniformly up to MaxPad (and may delay each frame by up to JitterMs);
// AdaptivePadding pads small payloads more and stops padding at LargeThreshold.
#pragma once

#include "client/obfs/obfs.h"

namespace nv::obfs {

class Padding : public Obfuscator {
 public:
  Padding() = default;
  Padding(int max_pad, int jitter_ms) : MaxPad(max_pad), JitterMs(jitter_ms) {}

  int MaxPad = 0;    // bytes; 0 means 256
  int JitterMs = 0;  // milliseconds of random delay before each frame; 0 means none
  // The clock the jitter waits on; the system clock when null.
  rt::Clock* clock = nullptr;

  Result<WrapLayout> Layout(size_t n) const override;
  Result<Located> Locate(std::span<const uint8_t> data) const override;
  bool DelaysFrames() const override { return JitterMs > 0; }
  int maxPad() const { return MaxPad > 0 ? MaxPad : 256; }
};

class AdaptivePadding : public Obfuscator {
 public:
  int MaxPad = 0;          // bytes; 0 means 512
  int LargeThreshold = 0;  // bytes; 0 means 8192

  Result<WrapLayout> Layout(size_t n) const override;
  Result<Located> Locate(std::span<const uint8_t> data) const override;
  int maxPad() const { return MaxPad > 0 ? MaxPad : 512; }
  int largeThreshold() const { return LargeThreshold > 0 ? LargeThreshold : 8192; }
  // The upper bound of the padding drawn for an n-byte payload.
  int padBound(size_t n) const;
};

}  // namespace nv::obfs
