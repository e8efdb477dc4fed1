/*
 * Turns a byte count into a wait: reserve settles refill and debt under the lock, and the free
 * WaitContext sleeps outside it, so other callers can reserve meanwhile.
 */
#include "client/tunnel/throttle.h"

#include <algorithm>
#include <cmath>

namespace nv::tunnel {

Throttle::Throttle(double bytesPerSecond, rt::Clock& clock)
    : clock_(clock), rate(bytesPerSecond / 1e9), tokens(0), last(clock.Now()) {}

Duration Throttle::reserve(int64_t n, Time now) {
  std::lock_guard<std::mutex> l(mu);
  Time t = std::max(now, last);
  tokens += double((t - last).count()) * rate;
  tokens = std::min(tokens, rate * 1e9);
  last = t;
  tokens -= double(n);
  if (tokens >= 0) return Duration::zero();
  // Rounded up to a whole nanosecond; at 1000 bytes per second, a balance of -500 gives 500 ms.
  return Duration(int64_t(std::ceil(-tokens / rate)));
}

Error Throttle::WaitContext(const rt::ContextPtr& ctx, int64_t n) {
  return tunnel::WaitContext(this, ctx, n);
}

Error WaitContext(Throttle* t, const rt::ContextPtr& ctx, int64_t n) {
  if (Error e = ctx->Err()) return e;
  if (t && n > 0) {
    Duration w = t->reserve(n, t->clock_.Now());
    if (w > Duration::zero()) return rt::SleepCtx(ctx, w, t->clock_);
  }
  return {};
}

}  // namespace nv::tunnel
