/*
 * Keeps a tunnel connection under watch from a detached task that pings on a timer and closes the
 * connection when a ping write fails or sticks, or when nothing has been heard for the timeout.
 * The schedule turns the time since the last data into a ping interval and a matching timeout, and
 * the task's loop applies it at each tick, wake and idle check. Pings are written on a separate
 * thread, which hands its result back over a channel. Cancelling lets a ping write in flight
 * finish first.
 */
#include "client/tunnel/keepalive.h"

#include <thread>

#include "common/gofmt.h"
#include "common/rt/thread_name.h"

namespace nv::tunnel {

kaSchedule::Plan kaSchedule::at(Time now, Time lastData) const {
  if (interval >= adaptive.MaxInterval || adaptive.IdleAfter <= Duration::zero()) {
    return {interval, timeout, false};
  }
  Duration idle = now - lastData;
  if (idle < adaptive.IdleAfter) return {interval, timeout, false};
  // The interval grows to half the quiet time, within its bounds, and the timeout grows by the
  // same amount. With interval 20s, timeout 60s, IdleAfter 60s and MaxInterval 120s, 100s of quiet
  // gives 50s and 90s.
  Duration cur = std::min(std::max(idle / 2, interval), adaptive.MaxInterval);
  return {cur, timeout + cur - interval, true};
}

// One keepalive task. Every field is touched only by the task's own thread, except the Conn's
// atomics and the channels it shares with the ping writer.
class keepaliveTask {
 public:
  keepaliveTask(rt::ContextPtr ctx, ConnPtr c, kaSchedule s, detail::KeepaliveObserver obs)
      : ctx_(std::move(ctx)), c_(std::move(c)), s_(s), obs_(std::move(obs)),
        clock_(c_->clock()), timeout_(s.timeout) {}

  void Run() {
    tick_ = clock_.NewTimer(s_.interval);
    // Counted from the last activity, so silence before the task started uses up part of the
    // timeout.
    idle_ = clock_.NewTimer(c_->LastActivity() + s_.timeout - clock_.Now());
    Loop();
    c_->kaIdle_.store(false);
    if (watchdog_) watchdog_->Stop();
    idle_->Stop();
    tick_->Stop();
    Report("end");
  }

 private:
  // result_ is set exactly while a ping write's outcome is awaited.
  bool inFlight() const { return result_ != nullptr; }
  void Report(std::string_view ev) {
    if (obs_) obs_(ev);
  }
  Time heard() const { return std::max(c_->LastActivity(), floor_); }

  Duration schedule(Time now) {
    auto p = s_.at(now, c_->LastData());
    if (p.timeout != timeout_) {
      timeout_ = p.timeout;
      c_->adjustReadIdle(timeout_);
      // The silence limit has moved, so the timer is set again from when the peer was last heard,
      // not from now.
      idle_->Reset(heard() + timeout_ - now);
    }
    if (p.stretched != stretched_) {
      stretched_ = p.stretched;
      c_->kaIdle_.store(stretched_);
    }
    return p.interval;
  }

  void sendPing() {
    int64_t none = 0;
    int64_t now = std::chrono::duration_cast<Duration>(clock_.Now().time_since_epoch()).count();
    // When this returns early, result_ stays null, so the callers just set the next tick.
    if (!c_->pingSentAt_.compare_exchange_strong(none, now)) return;  // one still unanswered
    // Room for one result lets the writer thread deliver and exit even if the task has already
    // ended.
    result_ = std::make_shared<rt::Chan<Error>>(1);
    watchdog_ = clock_.NewTimer(timeout_);
    // Its own thread, so that a blocked write cannot keep the task from its watchdog.
    std::thread([c = c_, res = result_] { res->TrySend(c->WriteFrame(pingFrame)); }).detach();
    Report("ping");
  }

  void Loop() {
    for (;;) {
      // Index layout: fixed slots, null when not waited on.
      std::vector<const rt::Waitable*> ws = {
          &c_->Done(),
          result_ ? &result_->RecvReady() : nullptr,
          watchdog_ ? watchdog_.get() : nullptr,
          stopping_ ? nullptr : &ctx_->Done(),
          stopping_ ? nullptr : tick_.get(),
          stopping_ ? nullptr : &c_->kaWake().RecvReady(),
          stopping_ ? nullptr : idle_.get(),
      };
      if (obs_ && !AnyReady(ws)) Report("waiting");
      // The index returned is the slot in ws, so the case numbers below must follow the order of
      // that list.
      int idx = rt::WaitAny(ws);
      Report("woke");
      Time now = clock_.Now();
      switch (idx) {
        case 0:
          Report("done");
          return;
        case 1: {
          auto r = result_->TryRecv();
          if (!r) break;
          result_.reset();
          watchdog_->Stop();
          watchdog_.reset();
          Report("result");
          if (*r) {
            c_->closeWith(Error::Wrap("keepalive: ping", *r));
            return;
          }
          if (stopping_) return;
          break;
        }
        case 2:
          Report("watchdog");
          c_->closeWith(
              Errorf("keepalive: ping write stuck for {}", FormatDuration(timeout_)));
          return;
        case 3:
          Report("ctx");
          if (!inFlight()) return;
          tick_->Stop();
          idle_->Stop();
          // Empties the context, tick, wake and idle slots, leaving the loop to wait for the
          // close, the ping's result or its watchdog.
          stopping_ = true;
          break;
        case 4: {
          Duration iv = schedule(now);
          Duration since = now - c_->LastActivity();
          if (ctx_->IsDone() || inFlight()) {
            tick_->Reset(iv);
          } else if (stretched_ && since < iv / 2) {
            // Recent activity stands in for a ping while stretched: with iv 50s and activity 10s
            // ago, the next tick comes in 40s.
            tick_->Reset(iv - since);
          } else {
            sendPing();
            tick_->Reset(iv);
          }
          Report("tick");
          break;
        }
        case 5: {
          if (!c_->kaWake().TryRecv()) break;
          // Restarts the silence count at the wake, and must precede schedule(), which may set the
          // idle timer from heard().
          floor_ = now;
          Duration iv = schedule(now);
          if (!inFlight()) sendPing();
          tick_->Reset(iv);
          Report("wake");
          break;
        }
        case 6: {
          schedule(now);
          // Activity does not move the idle timer, so its firing proves nothing yet: with a 60s
          // timeout and the peer heard 15s ago, it is set again for 45s.
          Duration left = heard() + timeout_ - now;
          if (left > Duration::zero()) {
            idle_->Reset(left);
            Report("idle");
            break;
          }
          Report("idle");
          c_->closeWith(Errorf("keepalive: nothing received for {}", FormatDuration(timeout_)));
          return;
        }
        default:
          return;
      }
    }
  }

  static bool AnyReady(const std::vector<const rt::Waitable*>& ws) {
    for (auto* w : ws) {
      if (w && w->Ready()) return true;
    }
    return false;
  }

  rt::ContextPtr ctx_;
  ConnPtr c_;
  const kaSchedule s_;
  detail::KeepaliveObserver obs_;
  rt::Clock& clock_;
  Duration timeout_;
  bool stretched_ = false;
  bool stopping_ = false;
  Time floor_{};
  rt::TimerPtr tick_, idle_, watchdog_;
  std::shared_ptr<rt::Chan<Error>> result_;
};

namespace detail {

rt::CancelFunc StartKeepaliveObserved(const rt::ContextPtr& ctx, const ConnPtr& c,
                                      kaSchedule schedule, KeepaliveObserver observer) {
  auto [child, cancel] = rt::WithCancel(ctx);
  // The task owns its context and connection references; it ends by itself (cancel, close, or
  // its own verdict), so it runs detached like any background task of a connection.
  std::thread([child = child, c, schedule, observer = std::move(observer)]() mutable {
    rt::NameThisThread("nv-keepalive");
    keepaliveTask(std::move(child), std::move(c), schedule, std::move(observer)).Run();
  }).detach();
  return cancel;
}

}  // namespace detail

rt::CancelFunc StartAdaptiveKeepalive(const rt::ContextPtr& ctx, const ConnPtr& c,
                                      Duration interval, Duration timeout, Adaptive a) {
  if (interval <= Duration::zero()) interval = kDefaultKeepaliveInterval;
  if (timeout <= Duration::zero()) timeout = kDefaultKeepaliveTimeout;
  return detail::StartKeepaliveObserved(ctx, c, kaSchedule{interval, timeout, a}, nullptr);
}

rt::CancelFunc StartKeepalive(const rt::ContextPtr& ctx, const ConnPtr& c, Duration interval,
                              Duration timeout) {
  return StartAdaptiveKeepalive(ctx, c, interval, timeout, Adaptive{});
}

}  // namespace nv::tunnel
