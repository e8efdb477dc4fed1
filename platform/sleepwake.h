// The kernel's last sleep and wake times (macOS kern.sleeptime / kern.waketime) on Linux.
//
// Linux keeps no such record, but CLOCK_BOOTTIME counts time spent suspended and
// CLOCK_MONOTONIC does not, so their difference is the total time suspended since boot. A
// growth of that total between two reads means the machine slept that long and woke up since
// the earlier read; the wake is dated at the read that notices it. Before any growth is seen
// both times are the moment of the first read, so a sleep from before the process started is
// never reported as a fresh wake.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::platform {

struct WakeTimes {
  Time wake{};   // when the machine last woke up
  Time sleep{};  // when that sleep began
  bool ok = false;
};

// Turns readings of the suspended total into wake and sleep times. Not thread-safe.
class SuspendTracker {
 public:
  // Less growth than this is clock-read jitter (the two clocks are read one after the other),
  // not a sleep.
  static constexpr Duration kMinSleep = std::chrono::seconds(1);

  // suspended: time spent suspended since boot; now: the wall clock at that reading.
  WakeTimes Observe(Duration suspended, Time now);

 private:
  bool started_ = false;
  Duration base_{};  // suspended total when the last wake was recorded (or at the first read)
  Time wake_{}, sleep_{};
};

// CLOCK_BOOTTIME - CLOCK_MONOTONIC, or the error of the clock that could not be read.
Result<Duration> SuspendedTotal();

// The process-wide reading of both times. ok is false when a clock cannot be read.
// Thread-safe.
WakeTimes KernelWakeTimes();

// The kernel's word that the wall clock moved by a jump rather than by ticking: a resume from
// suspend (CLOCK_REALTIME went on while CLOCK_MONOTONIC stood still) or a clock set by hand or by
// NTP. A CLOCK_REALTIME timerfd armed with TFD_TIMER_CANCEL_ON_SET for a time that never comes
// is cancelled by every such jump; it waits on the process-wide watch, so until a jump nothing
// runs at all. Each jump calls changed once, on the watch thread (keep it short), until the
// object is destroyed; destruction waits for a call under way.
class ClockJumps {
 public:
  // Null when the kernel cannot tell (no timerfd, or no cancel-on-set): then a caller polls.
  static std::unique_ptr<ClockJumps> Open(std::function<void()> changed);
  ~ClockJumps();
  ClockJumps(const ClockJumps&) = delete;
  ClockJumps& operator=(const ClockJumps&) = delete;

  struct State;

 private:
  explicit ClockJumps(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace nv::platform
