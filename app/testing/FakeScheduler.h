// A Scheduler whose clock moves only when the test says so. advance() runs, in time order, all
// the work that falls due, including work scheduled by work that ran.
#pragma once

#include <QDateTime>
#include <map>

#include "app/core/Scheduler.h"

class FakeScheduler : public Scheduler {
 public:
  qint64 elapsedMs() const override { return now_; }
  QDateTime now() const override { return wallStart_.addMSecs(now_); }
  TimerId after(qint64 ms, std::function<void()> fn) override;
  TimerId every(qint64 ms, std::function<void()> fn) override;
  void cancel(TimerId id) override { timers_.erase(id); }

  void advance(qint64 ms);
  // Delays of the pending one-shot and repeating timers, from now, in due order.
  std::vector<qint64> pendingDelays() const;
  size_t pending() const { return timers_.size(); }
  void setWallStart(const QDateTime& t) { wallStart_ = t; }

 private:
  struct Timer {
    qint64 due;
    qint64 period;  // 0 for one-shot
    std::function<void()> fn;
  };
  TimerId next_ = 1;
  qint64 now_ = 0;
  QDateTime wallStart_ = QDateTime::currentDateTime();
  std::map<TimerId, Timer> timers_;
};
