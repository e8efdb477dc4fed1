/*
 * Turns changes in clock readings and in kernel wake times into reported sleep lengths, and
 * decides when a reconnect may go ahead after one. In watchWake two detector tasks each feed a
 * one-value channel, and a merge task reads both and offers the surviving reports on the channel
 * the caller sees. The baselines a detector compares against live in shared state that its own
 * task updates after the first reading. Cancelling quit ends the tasks, and it has to come before
 * Join or the destructor, which otherwise wait forever.
 */
#include "client/clientapp/tunmode/tun_wake.h"

#include <re2/re2.h>

#include <charconv>

#include "client/clientapp/startup/process_values.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/rt/thread_name.h"
#include "common/rt/waitable.h"

namespace nv::clientapp {

WakeWatch::WakeWatch(WakeChanPtr ch, std::thread task) : ch_(std::move(ch)) {
  if (task.joinable()) tasks_.push_back(std::move(task));
}

// The old tasks are joined first because destroying a joinable std::thread terminates the process.
// Assigning over a running watch therefore blocks until its quit is done.
WakeWatch& WakeWatch::operator=(WakeWatch&& o) noexcept {
  if (this != &o) {
    Join();
    ch_ = std::move(o.ch_);
    tasks_ = std::move(o.tasks_);
    kept_ = std::move(o.kept_);
  }
  return *this;
}

// Only threads and kept objects move; this watch's own channel stays as it is. Clearing the source
// lists leaves other with nothing to join.
void WakeWatch::Adopt(WakeWatch&& other) {
  for (auto& t : other.tasks_) tasks_.push_back(std::move(t));
  other.tasks_.clear();
  for (auto& r : other.kept_) kept_.push_back(std::move(r));
  other.kept_.clear();
}

void WakeWatch::Join() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  // Released only after every task has been joined, so a kept subscription outlives the tasks it
  // feeds.
  kept_.clear();
}

namespace {

// Runs fn every tick of clock until quit is done, then closes ch. The timer is re-armed after
// fn returns, so a test that sees it armed again knows the tick has been handled.
std::thread TickTask(const char* name, const rt::ContextPtr& quit, Duration tick,
                     rt::Clock& clock, WakeChanPtr ch, std::function<void()> fn) {
  return std::thread([name, quit, tick, &clock, ch = std::move(ch), fn = std::move(fn)] {
    rt::NameThisThread(name);
    auto timer = clock.NewTimer(tick);
    while (rt::WaitAny({&quit->Done(), timer.get()}) != 0) {
      fn();
      timer->Reset(tick);
    }
    timer->Stop();
    ch->Close();
  });
}

// Runs fn at each notice until quit is done, then closes ch. Between notices it holds no timer.
std::thread NoticeTask(const char* name, const rt::ContextPtr& quit, NoticeChanPtr notices,
                       WakeChanPtr ch, std::function<void()> fn) {
  return std::thread([name, quit, notices = std::move(notices), ch = std::move(ch),
                      fn = std::move(fn)] {
    rt::NameThisThread(name);
    while (rt::WaitAny({&quit->Done(), &notices->RecvReady()}) != 0) {
      // Taking the notice out is what makes the channel unready again; otherwise the loop would
      // spin on the same one.
      if (notices->TryRecv()) fn();
    }
    ch->Close();
  });
}

// What the kernel detector does with one reading, on a tick or a notice.
std::function<void()> KernelStep(const WakeChanPtr& ch, Time firstWake, Duration threshold,
                                 KernelWakeReader read) {
  // Held by pointer because the closure is const and std::function may copy it; all copies then
  // share one last-seen wake time.
  auto lastWake = std::make_shared<Time>(firstWake);
  return [=] {
    platform::WakeTimes t = read();
    // A failed or repeated reading leaves the baseline alone, so the next good one is still
    // compared with the last wake seen.
    if (!t.ok || t.wake <= *lastWake) return;
    *lastWake = t.wake;
    Duration gap = t.wake - t.sleep;
    if (gap >= threshold) ch->TrySend(gap);
  };
}

}  // namespace

WakeWatch watchWakeEvery(const rt::ContextPtr& quit, Duration tick, Duration threshold,
                         WallClockFn wall, rt::Clock& clock) {
  auto ch = std::make_shared<WakeChan>(1);
  auto prev = std::make_shared<Time>(wall());
  auto task = TickTask("nv-wake-clock", quit, tick, clock, ch, [=] {
    Time now = wall();
    // The gap includes the time awake between readings, hence the tick added to the threshold.
    // With a 2 s tick and a 30 s threshold, readings at 1000 s and 1045 s offer 45 s, while a gap
    // of 31 s is ignored.
    Duration gap = now - *prev;
    *prev = now;
    if (gap >= tick + threshold) ch->TrySend(gap);
  });
  return WakeWatch(ch, std::move(task));
}

WakeWatch watchKernelWakes(const rt::ContextPtr& quit, Duration tick, Duration threshold,
                           KernelWakeReader read, rt::Clock& clock) {
  platform::WakeTimes first = read();
  if (!first.ok) return {};
  auto ch = std::make_shared<WakeChan>(1);
  auto task = TickTask("nv-wake-kernel", quit, tick, clock, ch,
                       KernelStep(ch, first.wake, threshold, std::move(read)));
  return WakeWatch(ch, std::move(task));
}

WakeWatch watchKernelWakesOn(const rt::ContextPtr& quit, NoticeChanPtr notices,
                             Duration threshold, KernelWakeReader read) {
  platform::WakeTimes first = read();
  if (!first.ok) return {};
  auto ch = std::make_shared<WakeChan>(1);
  auto task = NoticeTask("nv-wake-kernel", quit, std::move(notices), ch,
                         KernelStep(ch, first.wake, threshold, std::move(read)));
  return WakeWatch(ch, std::move(task));
}

WakeWatch watchWallJumps(const rt::ContextPtr& quit, NoticeChanPtr notices, Duration threshold,
                         WallClockFn wall, SteadyClockFn steady) {
  auto ch = std::make_shared<WakeChan>(1);
  // Awake, both clocks advance together and this difference holds still. If it goes from 1000 s to
  // 1040 s, the jump is 40 s. A clock set back gives a negative jump, which is not offered but
  // still becomes the new baseline.
  auto offset = std::make_shared<Duration>(wall() - steady());
  auto task = NoticeTask("nv-wake-clock", quit, std::move(notices), ch, [=] {
    Duration now = wall() - steady();
    Duration jump = now - *offset;
    *offset = now;
    if (jump >= threshold) ch->TrySend(jump);
  });
  return WakeWatch(ch, std::move(task));
}

ClockJumpSource kernelClockJumps() {
  return [](std::function<void()> fn) -> std::shared_ptr<void> {
    return platform::ClockJumps::Open(std::move(fn));
  };
}

ClockJumpSource noClockJumps() {
  return [](std::function<void()>) -> std::shared_ptr<void> { return nullptr; };
}

platform::WakeTimes kernelWakeTimes() { return platform::KernelWakeTimes(); }

WakeWatch mergeWakes(const rt::ContextPtr& quit, WakeChanPtr kernel, WakeChanPtr wall,
                     Duration window, std::function<Time()> now) {
  auto out = std::make_shared<WakeChan>(1);
  std::thread task([quit, kernel, wall, window, now = std::move(now), out] {
    rt::NameThisThread("nv-wake-merge");
    WakeChanPtr in[2] = {kernel, wall};
    Time last[2] = {};
    bool seen[2] = {false, false};
    for (;;) {
      // Rebuilt on each pass because a closed input drops out. Index 0 is quit, so src maps ready
      // index w to its input through w - 1.
      std::vector<const rt::Waitable*> ws{&quit->Done()};
      std::vector<int> src;
      for (int i = 0; i < 2; i++) {
        if (!in[i]) continue;
        ws.push_back(&in[i]->RecvReady());
        src.push_back(i);
      }
      int w = rt::WaitAny(ws);
      if (w == 0) break;
      int i = src[w - 1];
      auto v = in[i]->TryRecv();
      if (!v) {
        if (in[i]->Closed()) in[i].reset();
        continue;
      }
      // Recorded before the duplicate test, so even a dropped report counts as its source's
      // latest.
      Time t = now();
      last[i] = t;
      seen[i] = true;
      // The other detector's report is of this same sleep only when it came after the sleep
      // began: a second sleep soon after the first must not be lost to the window.
      int other = 1 - i;
      // With a 60 s window, a kernel report at 1000 s and a wall report of 40 s at 1001 s are one
      // sleep: it began at 961 s, before the kernel's report. A wall report of 35 s at 1040 s
      // began at 1005 s, after it, and passes.
      if (seen[other] && t - last[other] < window && last[other] >= t - *v) continue;
      out->TrySend(*v);
    }
    out->Close();
  });
  return WakeWatch(out, std::move(task));
}

WakeWatch watchWake(const rt::ContextPtr& quit, rt::Clock& clock, WallClockFn wall,
                    KernelWakeReader kernel, ClockJumpSource jumps, SteadyClockFn steady) {
  if (!wall) wall = [&clock] { return wallClock(clock); };
  if (!kernel) kernel = kernelWakeTimes;
  if (!jumps) jumps = kernelClockJumps();
  if (!steady) {
    steady = [] { return Time(std::chrono::steady_clock::now().time_since_epoch()); };
  }
  // Each detector gets its own notices: a channel has one reader.
  auto kernelNotices = std::make_shared<NoticeChan>(1);
  auto wallNotices = std::make_shared<NoticeChan>(1);
  // Subscribed before the detectors take their first readings, so a jump right after a reading
  // already has a channel to leave its notice in.
  std::shared_ptr<void> sub = jumps([kernelNotices, wallNotices] {
    kernelNotices->TrySend(true);
    wallNotices->TrySend(true);
  });
  WakeWatch k, w;
  if (sub) {
    k = watchKernelWakesOn(quit, kernelNotices, wakeGapThreshold, kernel);
    w = watchWallJumps(quit, wallNotices, wakeGapThreshold, wall, steady);
  } else {
    k = watchKernelWakes(quit, kernelWakeTick, wakeGapThreshold, kernel, clock);
    w = watchWakeEvery(quit, wakeTick, wakeGapThreshold, wall, clock);
  }
  // If the kernel times could not be read, k is empty and its null channel is skipped by the
  // merge, leaving the wall detector alone.
  WakeWatch m = mergeWakes(quit, k.ch(), w.ch(), wakeDedupWindow, wall);
  m.Adopt(std::move(k));
  m.Adopt(std::move(w));
  if (sub) m.Keep(std::move(sub));
  return m;
}

Time wallClock(rt::Clock& clock) { return clock.Now(); }

// A connection time of 0 counts as predating the sleep. Otherwise, with now at 1000 s and a gap of
// 40 s the sleep began at 960 s: a connection from 950 s gives true, one from 980 s false.
bool connPredatesSleep(int64_t connectedAt, Time now, Duration gap) {
  if (connectedAt == 0) return true;
  int64_t began =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - gap).time_since_epoch()).count();
  return began >= connectedAt;
}

bool darkWakeIn(std::string_view output) {
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), CapabilitiesPattern(),
                         &digits)) {
    return false;
  }
  int64_t caps = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), caps);
  // The whole number must parse; a value too large for int64_t is rejected as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // A value of 1 gives true, while 3 has the graphics bit set and gives false.
  return caps != 0 && (caps & capGraphics) == 0;
}

bool inDarkWake(platform::CommandRunner& runner) {
  platform::Command cmd;
  cmd.name = "/usr/sbin/ioreg";
  cmd.args = {"-n", "IOPMrootDomain", "-d1", "-r"};
  cmd.output = platform::OutputMode::kStdout;
  cmd.timeout = ioregTimeout;
  platform::CommandResult r = runner.Run(cmd);
  if (!r.err.ok()) return false;
  return darkWakeIn(r.output);
}

bool waitOutDarkWake(const rt::ContextPtr& quit, rt::Clock& clock,
                     platform::CommandRunner& runner) {
  if (!inDarkWake(runner)) return false;
  log::Print("tun: maintenance wake (Power Nap) — reconnecting when the user is back");
  Time deadline = clock.Now() + darkWakeMaxWait;
  // The limit is tested only between polls, so the hold can overrun it by one poll and one ioreg
  // run.
  while (clock.Now() < deadline) {
    if (!rt::SleepCtx(quit, darkWakePoll, clock).ok()) return true;
    if (!inDarkWake(runner)) {
      log::Print("tun: full wake — reconnecting");
      return false;
    }
  }
  log::Printf("tun: still a maintenance wake after {} — reconnecting anyway",
              FormatDuration(darkWakeMaxWait));
  return false;
}

bool routeRetryGate::allow(Time now, const std::string& gw, const std::string& ifc) {
  if (gw.empty() || ifc.empty()) {
    *this = routeRetryGate{};
    return false;
  }
  // A refusal does not move last, so repeated changes cannot postpone the retry: allowed at 100 s,
  // refused at 130 s, allowed again at 160 s. Only the latest uplink is remembered, so alternating
  // between two passes each time.
  if (gw == gateway && ifc == iface && now - last < routeRetryPeriod) return false;
  last = now;
  gateway = gw;
  iface = ifc;
  return true;
}

}  // namespace nv::clientapp
