// Context: cancellation and deadlines passed down a tree of tasks (Go's context.Context).
// A context is done when it or any ancestor is cancelled or its deadline passes; Err() then tells
// why (ErrCanceled or ErrDeadlineExceeded). Done() is a Waitable for WaitAny.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/waitable.h"

namespace nv::rt {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  const Event& Done() const { return done_; }
  bool IsDone() const { return done_.Fired(); }
  // Empty until done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // kNoDeadline when none applies (own or inherited).
  Time Deadline() const { return deadline_; }
  // Runs fn once when the context is done (at once, on this thread, when it already is).
  // Returns a function that unregisters fn; it returns true if fn had not run yet.
  std::function<bool()> AfterFunc(std::function<void()> fn);

  // Internal: use WithCancel/WithDeadline.
  Context(ContextPtr parent, Time deadline);
  void CancelWith(const Error& why);

 private:
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Time, Clock&);
  ContextPtr parent_;
  Time deadline_;
  Event done_;
  mutable std::mutex mu_;
  Error err_;
  uint64_t next_hook_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_;
  std::function<bool()> parent_unhook_;
  TimerPtr timer_;
};

// The root context: never done.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Time deadline,
                                               Clock& clock = SystemClock());
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d,
                                              Clock& clock = SystemClock());

// Blocks for d on `clock` or until ctx is done; returns ctx's error in the second case.
Error SleepCtx(const ContextPtr& ctx, Duration d, Clock& clock = SystemClock());

}  // namespace nv::rt
