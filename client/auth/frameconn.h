// FrameConn: the two operations of a tunnel connection that the sign-in exchanges use.
//
// The exchanges speak whole payloads over an already sealed connection; pings, pongs and noise
// are handled below this interface. Keeping the exchanges on this seam (rather than on the
// tunnel connection type itself) lets the auth package stay free of the frame layer and lets
// the test server run the same texts from its side.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace nv::auth {

class FrameConn {
 public:
  virtual ~FrameConn() = default;
  // Sends one payload as one frame. Thread-safe with respect to other writers.
  virtual Error WriteFrame(std::span<const uint8_t> data) = 0;
  // The next payload for the caller. One reader at a time.
  virtual Result<std::vector<uint8_t>> ReadFrame() = 0;
};

// Adapts any connection type with WriteFrame(span) -> Error and a ReadFrame() whose result
// holds a contiguous byte range (a vector or a view). The adapted object must outlive this.
template <typename C>
class FrameConnRef final : public FrameConn {
 public:
  explicit FrameConnRef(C& c) : c_(c) {}
  Error WriteFrame(std::span<const uint8_t> data) override { return c_.WriteFrame(data); }
  Result<std::vector<uint8_t>> ReadFrame() override {
    auto r = c_.ReadFrame();
    if (!r.ok()) return r.error();
    std::span<const uint8_t> p = *r;
    return std::vector<uint8_t>(p.begin(), p.end());
  }

 private:
  C& c_;
};

}  // namespace nv::auth
