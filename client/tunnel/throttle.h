// Throttle: a token bucket consulted by the stream relay before it moves bytes. Both directions
// of a relay may share one. WaitContext also works without a throttle (null): it then only
// reports whether the context has ended, which is how a finished relay stops both directions.
#pragma once

#include <memory>
#include <mutex>

#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::tunnel {

class Throttle;
Error WaitContext(Throttle* t, const rt::ContextPtr& ctx, int64_t n);

class Throttle {
 public:
  // A bucket that refills at bytesPerSecond, holds at most one second's worth, and starts empty.
  Throttle(double bytesPerSecond, rt::Clock& clock = rt::SystemClock());

  // Takes n bytes' worth of tokens (the bucket may go into debt) and returns how long the
  // caller must wait for them: zero when they were there.
  Duration reserve(int64_t n, Time now);
  Error WaitContext(const rt::ContextPtr& ctx, int64_t n);

 private:
  friend Error WaitContext(Throttle* t, const rt::ContextPtr& ctx, int64_t n);
  rt::Clock& clock_;
  std::mutex mu;
  double rate;    // bytes per nanosecond
  double tokens;  // may be negative: a debt
  Time last;
};

// The context's error once it has ended; otherwise waits for n bytes of t (when present).
Error WaitContext(Throttle* t, const rt::ContextPtr& ctx, int64_t n);

}  // namespace nv::tunnel
