/*
 * Runs delayed and repeated work on Qt timers. One-shot and repeating requests share start, which
 * files a QTimer under a fresh id in timers_; cancelling, or a one-shot firing, takes the entry
 * out again.
 */
#include "app/core/Scheduler.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {
QElapsedTimer& monotonic() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return t;
}
}  // namespace

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) {}

QtScheduler::~QtScheduler() { qDeleteAll(timers_); }

QtScheduler& QtScheduler::shared() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static QtScheduler* s = new QtScheduler;
  return *s;
}

qint64 QtScheduler::elapsedMs() const { return monotonic().elapsed(); }

QDateTime QtScheduler::now() const { return QDateTime::currentDateTime(); }

Scheduler::TimerId QtScheduler::after(qint64 ms, std::function<void()> fn) {
  return start(ms, false, std::move(fn));
}

Scheduler::TimerId QtScheduler::every(qint64 ms, std::function<void()> fn) {
  return start(ms, true, std::move(fn));
}

Scheduler::TimerId QtScheduler::start(qint64 ms, bool repeat, std::function<void()> fn) {
  TimerId id = next_++;
  auto* timer = new QTimer(this);
  timer->setSingleShot(!repeat);
  timer->setInterval(static_cast<int>(ms));
  connect(timer, &QTimer::timeout, this, [this, id, repeat, fn = std::move(fn)] {
    if (!repeat) {
      // Forget the timer before the work runs: the work may schedule or cancel others.
      if (QTimer* t = timers_.take(id)) t->deleteLater();
    }
    fn();
  });
  timers_.insert(id, timer);
  timer->start();
  return id;
}

void QtScheduler::cancel(TimerId id) {
  if (QTimer* t = timers_.take(id)) {
    // Stopping takes effect at once, while deletion waits for the event loop: work may cancel its
    // own timer while that timer is still emitting.
    t->stop();
    t->deleteLater();
  }
}
