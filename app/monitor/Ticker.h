// A frame ticker on the Scheduler: calls back about 60 times a second while running, so an
// animation's progress is read from the scheduler's clock and tests drive it by advancing it.
#pragma once

#include <functional>

#include "app/core/Scheduler.h"

class Ticker {
 public:
  static constexpr qint64 kFrameMs = 16;
  Ticker(Scheduler& scheduler, std::function<void()> onFrame)
      : scheduler_(scheduler), onFrame_(std::move(onFrame)) {}
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void start() {
    if (!id_) id_ = scheduler_.every(kFrameMs, onFrame_);
  }
  void stop() {
    if (id_) scheduler_.cancel(id_);
    id_ = 0;
  }
  bool running() const { return id_ != 0; }
  qint64 now() const { return scheduler_.elapsedMs(); }

 private:
  Scheduler& scheduler_;
  std::function<void()> onFrame_;
  Scheduler::TimerId id_ = 0;
};
