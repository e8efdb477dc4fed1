// Time and delayed work on the main thread, behind a seam so tests drive every timer by hand.
//
// QtScheduler uses QTimer on the thread that owns it; FakeScheduler (app/testing) runs the
// work whose time has come when the test advances its clock.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <functional>

class QTimer;

class Scheduler {
 public:
  using TimerId = quint64;  // 0 is never a live timer

  virtual ~Scheduler() = default;
  // Monotonic milliseconds; only differences mean anything.
  virtual qint64 elapsedMs() const = 0;
  // Wall-clock time (for log time stamps and the like).
  virtual QDateTime now() const = 0;
  // Runs fn once after ms (0: on the next turn of the loop), unless cancelled first.
  virtual TimerId after(qint64 ms, std::function<void()> fn) = 0;
  // Runs fn every ms until cancelled.
  virtual TimerId every(qint64 ms, std::function<void()> fn) = 0;
  // Cancelling an unknown, fired or already cancelled id does nothing.
  virtual void cancel(TimerId id) = 0;
};

class QtScheduler : public QObject, public Scheduler {
 public:
  explicit QtScheduler(QObject* parent = nullptr);
  ~QtScheduler() override;

  static QtScheduler& shared();

  qint64 elapsedMs() const override;
  QDateTime now() const override;
  TimerId after(qint64 ms, std::function<void()> fn) override;
  TimerId every(qint64 ms, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  TimerId start(qint64 ms, bool repeat, std::function<void()> fn);

  TimerId next_ = 1;
  QHash<TimerId, QTimer*> timers_;
};
