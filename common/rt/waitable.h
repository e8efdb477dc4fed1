// Waiting on several things at once (Go's select), with no lost wake-ups.
//
// A Waitable is anything whose readiness can be polled (Ready) and that notifies registered
// Waiters when its state changes: a channel with data or closed, a fired Event, a fired Timer, a
// cancelled Context. WaitAny registers one Waiter on each, re-checks readiness, and sleeps on the
// Waiter until one of them notifies. Readiness is a hint for the caller, who then takes the item
// with a non-blocking call (TryRecv) and loops when another consumer won the race.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/rt/time.h"

namespace nv::rt {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called by a Waitable whose state changed, under that Waitable's own lock: an override
  // (a hook run when an event fires) must not wait on that Waitable.
  virtual void Notify();
  // Blocks until notified (or the steady-clock deadline passes); clears the notification.
  // Returns false on timeout.
  bool Wait(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a wait on this would not block now.
  virtual bool Ready() const = 0;

  void AddWaiter(Waiter* w) const;
  void RemoveWaiter(Waiter* w) const;

 protected:
  // Call after every state change that can make Ready() true, outside the object's own lock.
  void NotifyWaiters() const;

 private:
  mutable std::mutex wmu_;
  mutable std::vector<Waiter*> waiters_;
};

// Blocks until one of ws is ready and returns its index (the lowest ready one).
int WaitAny(std::initializer_list<const Waitable*> ws);
int WaitAny(const std::vector<const Waitable*>& ws);
// As above, but gives up at the wall-clock deadline `until` (kNoDeadline: never) and returns -1.
int WaitAnyUntil(const std::vector<const Waitable*>& ws, Time until);

// A one-shot event: once fired it stays ready forever (Go's closed channel).
class Event : public Waitable {
 public:
  // Returns true for the call that fired it.
  bool Fire();
  bool Fired() const;
  bool Ready() const override { return Fired(); }
  // Blocks until fired or until the deadline; returns Fired().
  bool Wait(Time until = kNoDeadline) const;

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
};

}  // namespace nv::rt
