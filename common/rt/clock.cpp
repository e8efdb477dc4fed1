#include "common/rt/clock.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace nv::rt {

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  auto t = NewTimer(d);
  WaitAny({t.get()});
}

// ---------------------------------------------------------------------------------------------
// System clock: one lazily started thread serves every timer from a time-ordered map.

namespace {

using Steady = std::chrono::steady_clock;

class SystemTimer;

// A queued expiry. The timer it names is alive while the entry is queued: a timer takes its
// entry out (under the service's lock) when it is stopped, re-armed or destroyed.
struct QueueEntry {
  SystemTimer* t;
  uint64_t gen;
};
using TimerQueue = std::multimap<Steady::time_point, QueueEntry>;

class SystemTimerService;

class SystemTimer : public Timer, public std::enable_shared_from_this<SystemTimer> {
 public:
  SystemTimer(SystemTimerService* svc, std::function<void()> fn) : svc_(svc), fn_(std::move(fn)) {}
  ~SystemTimer() override;
  bool Stop() override;
  void Reset(Duration d) override;
  bool Fired() const override {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }
  void FireNow(uint64_t gen);

  mutable std::mutex mu_;
  SystemTimerService* svc_;
  std::function<void()> fn_;
  bool fired_ = false;
  bool armed_ = false;
  uint64_t gen_ = 0;  // bumped on every Reset/Stop so that an expiry already taken is ignored

  // Guarded by the service's lock: this timer's entry in the queue, if any.
  bool queued_ = false;
  TimerQueue::iterator pos_;
};

class SystemTimerService {
 public:
  // Queues t's expiry in place of the one it had.
  void Schedule(Steady::time_point when, SystemTimer* t, uint64_t gen) {
    bool sooner;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      if (t->queued_) q_.erase(t->pos_);
      t->pos_ = q_.emplace(when, QueueEntry{t, gen});
      t->queued_ = true;
      // The thread wakes by itself at wake_at_ and looks at the queue again then: only an
      // expiry before that needs it woken now. Most limits are set and stopped long before
      // their time (a dial's, one per connection), and cost no wake-up of the thread.
      sooner = when < wake_at_;
    }
    if (sooner) cv_.notify_one();
  }

  // Takes t's expiry out of the queue: a stopped timer (a finished dial's limit, say) leaves
  // nothing behind that lives until its time would have come.
  void Remove(SystemTimer* t) {
    std::lock_guard<std::mutex> l(mu_);
    if (t->queued_) q_.erase(t->pos_);
    t->queued_ = false;
  }

  ~SystemTimerService() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  size_t QueuedForTest() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  void Loop() {
    (void)::pthread_setname_np(::pthread_self(), "nv-timers");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        wake_at_ = Steady::time_point::max();
        cv_.wait(l);
        wake_at_ = Steady::time_point::min();
        continue;
      }
      auto it = q_.begin();
      if (const Steady::time_point when = it->first; when > Steady::now()) {
        // A copy: the entry may be taken out (a timer stopped) while this waits.
        wake_at_ = when;
        cv_.wait_until(l, when);
        wake_at_ = Steady::time_point::min();
        continue;
      }
      QueueEntry e = it->second;
      e.t->queued_ = false;
      // Null when the timer is being destroyed: its destructor waits for this lock to take the
      // entry out, so the pointer is still good here.
      std::shared_ptr<SystemTimer> t = e.t->weak_from_this().lock();
      q_.erase(it);
      l.unlock();
      if (t) t->FireNow(e.gen);
      t.reset();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue q_;
  std::thread thread_;
  bool stop_ = false;
  // When the waiting thread wakes by itself (max: not before it is woken); min while it runs
  // (it looks at the queue before it waits again).
  Steady::time_point wake_at_ = Steady::time_point::min();
};

SystemTimerService& Service() {
  static SystemTimerService* svc = new SystemTimerService();  // never destroyed: timers may
  return *svc;                                                // outlive static destruction
}

SystemTimer::~SystemTimer() { svc_->Remove(this); }

bool SystemTimer::Stop() {
  bool was;
  {
    std::lock_guard<std::mutex> l(mu_);
    was = armed_ && !fired_;
    armed_ = false;
    fired_ = false;
    ++gen_;
  }
  svc_->Remove(this);
  return was;
}

void SystemTimer::Reset(Duration d) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
    fired_ = false;
    gen = ++gen_;
  }
  svc_->Schedule(Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                     std::max(d, Duration::zero())),
                 this, gen);
}

void SystemTimer::FireNow(uint64_t gen) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (gen != gen_ || !armed_ || fired_) return;
    fired_ = true;
    armed_ = false;
  }
  NotifyWaiters();
  if (fn_) fn_();
}

class SystemClockImpl : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  TimerPtr NewTimer(Duration d) override { return AfterFunc(d, nullptr); }
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<SystemTimer>(&Service(), std::move(fn));
    t->Reset(d);
    return t;
  }
};

}  // namespace

size_t SystemTimersQueued() { return Service().QueuedForTest(); }

Clock& SystemClock() {
  // Never destroyed, as the timer service: detached threads (a multiplexer's keep-alive, a
  // noise sender) still read the clock while the process runs its static destructors.
  static SystemClockImpl* c = new SystemClockImpl();
  return *c;
}

// ---------------------------------------------------------------------------------------------
// Fake clock.

namespace {
class FakeTimer;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable cv;  // signalled when the set of armed timers changes
  Time now;
  std::multimap<Time, std::pair<std::weak_ptr<FakeTimer>, uint64_t>> q;
  size_t armed = 0;
};

namespace {

class FakeTimer : public Timer, public std::enable_shared_from_this<FakeTimer> {
 public:
  FakeTimer(std::shared_ptr<FakeClock::State> st, std::function<void()> fn)
      : st_(std::move(st)), fn_(std::move(fn)) {}
  ~FakeTimer() override {
    std::lock_guard<std::mutex> l(st_->mu);
    Disarm();
  }

  bool Stop() override {
    std::lock_guard<std::mutex> l(st_->mu);
    bool was = armed_;
    Disarm();
    fired_ = false;
    ++gen_;
    return was;
  }

  void Reset(Duration d) override {
    bool fire_now;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      Disarm();
      fired_ = false;
      ++gen_;
      fire_now = d <= Duration::zero();
      if (!fire_now) {
        armed_ = true;
        st_->armed++;
        st_->q.emplace(st_->now + d, std::make_pair(weak_from_this(), gen_));
      }
    }
    st_->cv.notify_all();
    if (fire_now) Fire(gen_);
  }

  bool Fired() const override {
    std::lock_guard<std::mutex> l(st_->mu);
    return fired_;
  }

  // Called without the state lock.
  void Fire(uint64_t gen) {
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (gen != gen_ || fired_) return;
      Disarm();
      fired_ = true;
    }
    st_->cv.notify_all();
    NotifyWaiters();
    if (fn_) fn_();
  }

 private:
  void Disarm() {  // state lock held
    if (armed_) {
      armed_ = false;
      st_->armed--;
    }
  }

  std::shared_ptr<FakeClock::State> st_;
  std::function<void()> fn_;
  bool armed_ = false;
  bool fired_ = false;
  uint64_t gen_ = 0;
};

}  // namespace

FakeClock::FakeClock(Time start) : st_(std::make_shared<State>()) { st_->now = start; }
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->now;
}

TimerPtr FakeClock::NewTimer(Duration d) { return AfterFunc(d, nullptr); }

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<FakeTimer>(st_, std::move(fn));
  t->Reset(d);
  return t;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    target = st_->now + d;
  }
  for (;;) {
    std::shared_ptr<FakeTimer> t;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      auto it = st_->q.begin();
      if (it == st_->q.end() || it->first > target) {
        st_->now = target;
        break;
      }
      if (it->first > st_->now) st_->now = it->first;
      t = it->second.first.lock();
      gen = it->second.second;
      st_->q.erase(it);
    }
    if (t) t->Fire(gen);
  }
  st_->cv.notify_all();
}

size_t FakeClock::ArmedTimers() {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->armed;
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->cv.wait_for(l, real_limit, [&] { return st_->armed >= n; });
}

}  // namespace nv::rt
