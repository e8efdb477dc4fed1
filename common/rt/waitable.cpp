/*
 * Puts a thread to sleep until one of several pollable objects is ready or a deadline passes. A
 * notification only sets a flag in the sleeper's Waiter; the woken thread polls again to learn
 * which object is ready. Event changes its state before it notifies, so that poll sees the change.
 */
#include "common/rt/waitable.h"

#include <algorithm>

namespace nv::rt {

void Waiter::Notify() {
  {
    std::lock_guard<std::mutex> l(mu_);
    signaled_ = true;
  }
  cv_.notify_all();
}

bool Waiter::Wait(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> l(mu_);
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(l, [&] { return signaled_; });
  } else if (!cv_.wait_until(l, until, [&] { return signaled_; })) {
    return false;
  }
  // Notifications that came before this point count as one; a later one stays set for the next
  // Wait.
  signaled_ = false;
  return true;
}

void Waitable::AddWaiter(Waiter* w) const {
  std::lock_guard<std::mutex> l(wmu_);
  waiters_.push_back(w);
}

void Waitable::RemoveWaiter(Waiter* w) const {
  std::lock_guard<std::mutex> l(wmu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::NotifyWaiters() const {
  std::lock_guard<std::mutex> l(wmu_);
  for (Waiter* w : waiters_) w->Notify();
}

namespace {

// A deadline 5 s ahead becomes steady now + 5 s, so later wall-clock changes don't move it.
std::chrono::steady_clock::time_point SteadyFromWall(Time until) {
  if (until == kNoDeadline) return std::chrono::steady_clock::time_point::max();
  auto left = until - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

int FirstReady(const std::vector<const Waitable*>& ws) {
  for (size_t i = 0; i < ws.size(); ++i) {
    if (ws[i] && ws[i]->Ready()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int WaitAnyUntil(const std::vector<const Waitable*>& ws, Time until) {
  int idx = FirstReady(ws);
  if (idx >= 0) return idx;
  auto steady_until = SteadyFromWall(until);
  Waiter waiter;
  for (auto* w : ws) {
    if (w) w->AddWaiter(&waiter);
  }
  for (;;) {
    idx = FirstReady(ws);
    if (idx >= 0) break;
    if (!waiter.Wait(steady_until)) {
      idx = FirstReady(ws);
      break;
    }
  }
  // The Waiter lives in this stack frame. NotifyWaiters holds wmu_ while it calls Notify, so after
  // removal no call can still reach it.
  for (auto* w : ws) {
    if (w) w->RemoveWaiter(&waiter);
  }
  return idx;
}

int WaitAny(const std::vector<const Waitable*>& ws) { return WaitAnyUntil(ws, kNoDeadline); }

int WaitAny(std::initializer_list<const Waitable*> ws) {
  return WaitAny(std::vector<const Waitable*>(ws));
}

bool Event::Fire() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  // Called with mu_ released, since a Notify override may call Fired(), which locks it.
  NotifyWaiters();
  return true;
}

bool Event::Fired() const {
  std::lock_guard<std::mutex> l(mu_);
  return fired_;
}

bool Event::Wait(Time until) const {
  if (Fired()) return true;
  WaitAnyUntil({this}, until);
  return Fired();
}

}  // namespace nv::rt
