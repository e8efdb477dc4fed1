#include "platform/sleepwake.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace nv::platform {

WakeTimes SuspendTracker::Observe(Duration suspended, Time now) {
  if (!started_) {
    started_ = true;
    base_ = suspended;
    wake_ = sleep_ = now;
  } else if (suspended - base_ >= kMinSleep) {
    // The baseline only moves on a recorded wake, so sub-second jitter between reads can never
    // add up to a phantom sleep nor hide part of a real one.
    Duration slept = suspended - base_;
    base_ = suspended;
    wake_ = now;
    sleep_ = now - slept;
  }
  return {wake_, sleep_, true};
}

namespace {

Result<Duration> ReadClock(clockid_t id, const char* name) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) {
    return Error::New(std::string("clock_gettime ") + name + ": " + std::strerror(errno));
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Result<Duration> SuspendedTotal() {
  auto mono = ReadClock(CLOCK_MONOTONIC, "CLOCK_MONOTONIC");
  if (!mono.ok()) return mono.error();
  auto boot = ReadClock(CLOCK_BOOTTIME, "CLOCK_BOOTTIME");
  if (!boot.ok()) return boot.error();
  return *boot - *mono;
}

WakeTimes KernelWakeTimes() {
  static std::mutex mu;
  static SuspendTracker tracker;
  std::lock_guard<std::mutex> l(mu);
  auto total = SuspendedTotal();
  if (!total.ok()) return {};
  return tracker.Observe(*total, std::chrono::system_clock::now());
}

}  // namespace nv::platform
