// Noise tags each data frame with 0x01 and, while a connection runs, sends noise frames of its
// own (0x00 and 1..MaxSize random bytes) at random intervals around IntervalMs.
#pragma once

#include "client/obfs/obfs.h"

namespace nv::obfs {

class Noise : public ActiveObfuscator {
 public:
  int IntervalMs = 0;  // 0 means 200: waits of 100-299 ms
  int MaxSize = 0;     // 0 means 64
  // The clock the sender waits on; the system clock when null.
  rt::Clock* clock = nullptr;

  Result<WrapLayout> Layout(size_t n) const override;
  Result<Located> Locate(std::span<const uint8_t> data) const override;
  StopFunc Start(SendFunc send) const override;

  int intervalMs() const { return IntervalMs > 0 ? IntervalMs : 200; }
  int maxSize() const { return MaxSize > 0 ? MaxSize : 64; }
  // One noise frame: 0x00 then 1..maxSize() random bytes.
  Result<std::vector<uint8_t>> noiseFrame() const;
};

}  // namespace nv::obfs
