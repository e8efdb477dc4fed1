/*
 * Keeps timers in a map by id and runs them only inside advance(), which steps the clock from one
 * due time to the next.
 */
#include "app/testing/FakeScheduler.h"

#include <algorithm>

Scheduler::TimerId FakeScheduler::after(qint64 ms, std::function<void()> fn) {
  TimerId id = next_++;
  timers_[id] = Timer{now_ + ms, 0, std::move(fn)};
  return id;
}

Scheduler::TimerId FakeScheduler::every(qint64 ms, std::function<void()> fn) {
  TimerId id = next_++;
  // A period of at least 1 keeps a zero interval from looping forever in advance().
  timers_[id] = Timer{now_ + ms, std::max<qint64>(ms, 1), std::move(fn)};
  return id;
}

void FakeScheduler::advance(qint64 ms) {
  const qint64 end = now_ + ms;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison lets the lower id, the older timer, win a tie.
      if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due))
        due = it;
    }
    if (due == timers_.end()) break;
    now_ = std::max(now_, due->second.due);
    // Copied because the erase below, or a callback cancelling itself, destroys the stored
    // function.
    std::function<void()> fn = due->second.fn;
    if (due->second.period > 0)
      due->second.due += due->second.period;
    else
      timers_.erase(due);
    fn();
  }
  now_ = end;
}

std::vector<qint64> FakeScheduler::pendingDelays() const {
  std::vector<qint64> out;
  for (const auto& [id, t] : timers_) out.push_back(t.due - now_);
  std::sort(out.begin(), out.end());
  return out;
}
