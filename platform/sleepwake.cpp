#include "platform/sleepwake.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "common/net/readable_watch.h"

namespace nv::platform {

WakeTimes SuspendTracker::Observe(Duration suspended, Time now) {
  if (!started_) {
    started_ = true;
    base_ = suspended;
    wake_ = sleep_ = now;
  } else if (suspended - base_ >= kMinSleep) {
    // The baseline only moves on a recorded wake, so sub-second jitter between reads can never
    // add up to a phantom sleep nor hide part of a real one.
    Duration slept = suspended - base_;
    base_ = suspended;
    wake_ = now;
    sleep_ = now - slept;
  }
  return {wake_, sleep_, true};
}

namespace {

Result<Duration> ReadClock(clockid_t id, const char* name) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) {
    return Error::New(std::string("clock_gettime ") + name + ": " + std::strerror(errno));
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Result<Duration> SuspendedTotal() {
  auto mono = ReadClock(CLOCK_MONOTONIC, "CLOCK_MONOTONIC");
  if (!mono.ok()) return mono.error();
  auto boot = ReadClock(CLOCK_BOOTTIME, "CLOCK_BOOTTIME");
  if (!boot.ok()) return boot.error();
  return *boot - *mono;
}

WakeTimes KernelWakeTimes() {
  static std::mutex mu;
  static SuspendTracker tracker;
  std::lock_guard<std::mutex> l(mu);
  auto total = SuspendedTotal();
  if (!total.ok()) return {};
  return tracker.Observe(*total, std::chrono::system_clock::now());
}

struct ClockJumps::State {
  std::mutex mu;
  int fd = -1;
  uint64_t watch = 0;  // the pending watch of fd; 0 once stopped
  bool stopped = false;
  std::function<void()> changed;

  // Arms the timer for the far future, cancelled by the next jump. A jump between the last
  // one and this call cancels it at once: the read that follows sees ECANCELED, nothing lost.
  bool Arm() {
    itimerspec far{};
    far.it_value.tv_sec = std::numeric_limits<int32_t>::max();
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
  }

  // Under mu.
  void WatchNext(const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    watch = net::ReadableWatch::Shared().Watch(fd, [weak] {
      if (auto s = weak.lock()) s->Fired(s);
    });
  }

  void Fired(const std::shared_ptr<State>& self) {
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return;
    uint64_t n;
    // ECANCELED is the jump; EAGAIN a readiness already consumed. Either way: re-arm.
    bool jumped = ::read(fd, &n, sizeof n) < 0 && errno == ECANCELED;
    if (!Arm()) {
      watch = 0;
      return;
    }
    WatchNext(self);
    if (jumped && changed) changed();
  }
};

std::unique_ptr<ClockJumps> ClockJumps::Open(std::function<void()> changed) {
  auto s = std::make_shared<State>();
  s->changed = std::move(changed);
  s->fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s->fd < 0) return nullptr;
  std::lock_guard<std::mutex> l(s->mu);
  if (!s->Arm()) {
    ::close(s->fd);
    return nullptr;
  }
  s->WatchNext(s);
  if (s->watch == 0) {
    ::close(s->fd);
    return nullptr;
  }
  return std::unique_ptr<ClockJumps>(new ClockJumps(s));
}

ClockJumps::~ClockJumps() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->stopped = true;
  // After Cancel the watch thread no longer uses the fd; a call under way is waiting for mu
  // and finds the state stopped.
  net::ReadableWatch::Shared().Cancel(s_->watch);
  s_->watch = 0;
  ::close(s_->fd);
  s_->fd = -1;
}

}  // namespace nv::platform
