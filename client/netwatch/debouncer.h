// The merge rule of route-change signals as plain state over explicit times, so the rule is
// tested without threads or clocks. The running merger (debounce in netwatch.h) drives one with
// its clock and a timer armed for Deadline().
#pragma once

#include "common/rt/time.h"

namespace nv::netwatch {

class Debouncer {
 public:
  Debouncer(Duration settle, Duration minInterval) : settle_(settle), minInterval_(minInterval) {}

  // A routing message arrived at now: the quiet period starts again.
  void Message(Time now) { deadline_ = now + settle_; }

  // When the timer should fire next; kNoDeadline while nothing is pending.
  Time Deadline() const { return deadline_; }

  // The timer fired at now. True when a signal goes out now; false when nothing is due yet or
  // the last signal went out less than minInterval ago, in which case the deadline moves to the
  // end of that interval.
  bool Fire(Time now) {
    if (deadline_ == kNoDeadline || now < deadline_) return false;
    if (sent_ && now - last_ < minInterval_) {
      deadline_ = last_ + minInterval_;
      return false;
    }
    deadline_ = kNoDeadline;
    last_ = now;
    sent_ = true;
    return true;
  }

 private:
  Duration settle_;
  Duration minInterval_;
  Time deadline_ = kNoDeadline;
  bool sent_ = false;  // a signal went out, at last_
  Time last_{};
};

}  // namespace nv::netwatch
