// Injectable time. Everything that waits for a duration a test would otherwise sit through takes
// a Clock&: production code passes SystemClock(), tests pass a FakeClock and move it by hand.
#pragma once

#include <functional>
#include <memory>

#include "common/rt/time.h"
#include "common/rt/waitable.h"

namespace nv::rt {

// A one-shot timer. It is a Waitable that becomes ready when it fires and stays ready until
// Reset or Stop. A timer made with a callback runs it once on the clock's timer thread when it
// fires (keep callbacks short: they delay other timers).
class Timer : public Waitable {
 public:
  // Disarms the timer. Returns true when it was armed and had not fired yet.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire d from now (d <= 0 fires at once), clearing a previous firing.
  virtual void Reset(Duration d) = 0;
  virtual bool Fired() const = 0;
  bool Ready() const override { return Fired(); }
};

using TimerPtr = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // An armed timer that fires d from now.
  virtual TimerPtr NewTimer(Duration d) = 0;
  // A timer that calls fn when it fires (Go's time.AfterFunc).
  virtual TimerPtr AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Blocks for d as measured by this clock.
  void Sleep(Duration d);
  Duration Since(Time t) { return Now() - t; }
};

Clock& SystemClock();

// Expiries the system clock holds queued (for tests: a stopped or dropped timer holds none).
size_t SystemTimersQueued();

// A clock that only moves when told to. Timers fire, in time order, inside Advance/Set.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::hours(24 * 365 * 50)));
  ~FakeClock() override;
  Time Now() override;
  TimerPtr NewTimer(Duration d) override;
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due on the way at its own time.
  void Advance(Duration d);
  // Number of timers armed and not yet fired.
  size_t ArmedTimers();
  // Blocks (in real time, at most `real_limit`) until at least n timers are armed. Lets a test
  // wait for the code under test to reach its wait before moving the clock.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace nv::rt
