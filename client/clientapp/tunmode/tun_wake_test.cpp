// The sleep, maintenance-wake and routing-change watchers on a FakeClock with scripted wall
// clocks, kernel readings and ioreg output.
#include "client/clientapp/tunmode/tun_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/testutil_log.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "platform/fake_runner.h"

namespace nv::clientapp {
namespace {

using platform::WakeTimes;

const Time kStart = Time(1'900'000'000s);

std::optional<Duration> Next(const WakeChanPtr& ch) {
  return ch->RecvDeadline(std::chrono::system_clock::now() + 10s);
}

// Cancels quit and checks that the watcher's channel ends closed and empty.
void StopAndExpectClosed(rt::CancelFunc& cancel, WakeWatch& w) {
  cancel();
  w.Join();
  EXPECT_TRUE(w.ch()->Closed());
  EXPECT_EQ(w.ch()->TryRecv(), std::nullopt);
}

TEST(WatchWakeEvery, AGapCountsOnlyFromTickPlusThreshold) {
  rt::FakeClock fc(kStart);
  std::atomic<Duration> slept{0s};  // time the ticker did not see pass
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchWakeEvery(
      quit, wakeTick, wakeGapThreshold, [&] { return fc.Now() + slept.load(); }, fc);
  ASSERT_TRUE(fc.WaitForTimers(1));

  struct {
    Duration gap;  // between two readings
    std::optional<Duration> want;
  } cases[] = {
      {2s, std::nullopt},   // an ordinary tick
      {31s, std::nullopt},  // under 2 s + 30 s
      {32s, 32s},           // the threshold itself
      {2s, std::nullopt},   // the gap is measured from the previous reading only
      {3600s, 3600s},
  };
  for (const auto& c : cases) {
    slept.store(slept.load() + c.gap - wakeTick);
    fc.Advance(wakeTick);
    ASSERT_TRUE(fc.WaitForTimers(1));  // re-armed: this tick is handled
    EXPECT_EQ(w.ch()->TryRecv(), c.want) << "gap " << FormatDuration(c.gap);
  }

  // Reports nobody reads collapse into the one pending value.
  for (Duration gap : {40s, 50s}) {
    slept.store(slept.load() + gap - wakeTick);
    fc.Advance(wakeTick);
    ASSERT_TRUE(fc.WaitForTimers(1));
  }
  EXPECT_EQ(w.ch()->TryRecv(), std::optional<Duration>(40s));
  EXPECT_EQ(w.ch()->TryRecv(), std::nullopt);
  StopAndExpectClosed(cancel, w);
}

// Kernel readings the test changes between ticks.
struct KernelScript {
  std::mutex mu;
  WakeTimes now;
  int reads = 0;
  WakeTimes Read() {
    std::lock_guard<std::mutex> l(mu);
    reads++;
    return now;
  }
  void Set(WakeTimes t) {
    std::lock_guard<std::mutex> l(mu);
    now = t;
  }
};

TEST(WatchKernelWakes, ReportsEachNewWakeOfAtLeastTheThreshold) {
  rt::FakeClock fc(kStart);
  KernelScript k;
  // A long sleep that ended before the client started.
  k.Set({kStart - 100s, kStart - 100s - 3600s, true});
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchKernelWakes(
      quit, kernelWakeTick, wakeGapThreshold, [&] { return k.Read(); }, fc);
  ASSERT_TRUE(w);
  ASSERT_TRUE(fc.WaitForTimers(1));

  struct {
    const char* what;
    WakeTimes read;
    std::optional<Duration> want;
  } cases[] = {
      {"the wake from before the start", {kStart - 100s, kStart - 100s - 3600s, true}, {}},
      {"29 s asleep", {kStart + 40s, kStart + 11s, true}, {}},
      {"30 s asleep", {kStart + 80s, kStart + 50s, true}, 30s},
      {"the same wake again", {kStart + 80s, kStart + 50s, true}, {}},
      {"a failed read", {Time{}, Time{}, false}, {}},
      {"a wake older than the last", {kStart + 60s, kStart, true}, {}},
      {"an hour asleep", {kStart + 5000s, kStart + 1400s, true}, 3600s},
  };
  for (const auto& c : cases) {
    k.Set(c.read);
    fc.Advance(kernelWakeTick);
    ASSERT_TRUE(fc.WaitForTimers(1));
    EXPECT_EQ(w.ch()->TryRecv(), c.want) << c.what;
  }
  StopAndExpectClosed(cancel, w);
}

TEST(WatchKernelWakes, NoDetectorWhenTheKernelCannotBeRead) {
  rt::FakeClock fc(kStart);
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchKernelWakes(
      quit, kernelWakeTick, wakeGapThreshold, [] { return WakeTimes{}; }, fc);
  EXPECT_FALSE(w);
  EXPECT_EQ(fc.ArmedTimers(), 0u);
  cancel();
}

// Drives mergeWakes one input at a time. `now` counts its calls: the merge calls it once per
// value it takes, so a test that has seen the count grow knows when the value was dated.
class MergeTest : public ::testing::Test {
 protected:
  void Start(bool withKernel) {
    if (withKernel) kernel_ = std::make_shared<WakeChan>(1);
    watch_ = mergeWakes(quit_, kernel_, wall_, wakeDedupWindow, [this] {
      Time t = fc_.Now();
      std::lock_guard<std::mutex> l(mu_);
      dated_++;
      cv_.notify_all();
      return t;
    });
  }
  // Sends v on a source at `at` after the start and waits until the merge has dated it.
  void Feed(const WakeChanPtr& src, Duration at, Duration v) {
    fc_.Advance(kStart + at - fc_.Now());
    int want;
    {
      std::lock_guard<std::mutex> l(mu_);
      want = dated_ + 1;
    }
    ASSERT_TRUE(src->Send(v));
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return dated_ >= want; }));
  }

  rt::FakeClock fc_{kStart};
  rt::ContextPtr quit_;
  rt::CancelFunc cancel_;
  WakeChanPtr kernel_, wall_ = std::make_shared<WakeChan>(1);
  WakeWatch watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  int dated_ = 0;

  void SetUp() override { std::tie(quit_, cancel_) = rt::WithCancel(rt::Background()); }
  void TearDown() override { cancel_(); }
};

TEST_F(MergeTest, EachSleepIsReportedOnceByWhicheverDetectorSeesItFirst) {
  Start(true);
  struct {
    bool fromKernel;
    Duration at;
    Duration value;
    bool passes;
  } events[] = {
      {true, 0s, 45s, true},    // a sleep: the kernel poller notices first
      {false, 2s, 47s, false},  // the wall clock's view of the same sleep
      {true, 92s, 50s, true},   // a second sleep 90 s later
      {false, 94s, 52s, false},
      {false, 300s, 40s, true},  // the wall clock first this time
      {true, 300s + 250ms, 41s, false},
      {false, 340s, 33s, true},  // another sleep 40 s after that one: its own report
      {true, 340s + 500ms, 33s, false},
      {true, 420s, 31s, true},
  };
  // A dropped value would sit in the output and be received in place of the next one.
  for (const auto& e : events) {
    Feed(e.fromKernel ? kernel_ : wall_, e.at, e.value);
    if (e.passes) {
      EXPECT_EQ(Next(watch_.ch()), std::optional<Duration>(e.value));
    }
  }
  StopAndExpectClosed(cancel_, watch_);
}

TEST_F(MergeTest, WithoutKernelDetectorEveryWallClockReportPasses) {
  Start(false);
  Feed(wall_, 0s, 40s);
  EXPECT_EQ(Next(watch_.ch()), std::optional<Duration>(40s));
  Feed(wall_, 10s, 35s);
  EXPECT_EQ(Next(watch_.ch()), std::optional<Duration>(35s));
  // A closed input is no longer waited on; the output stays open until quit.
  wall_->Close();
  EXPECT_FALSE(watch_.ch()->Closed());
  StopAndExpectClosed(cancel_, watch_);
}

TEST(WatchWake, ReportsThroughTheWallClockWhenTheKernelIsUnreadable) {
  rt::FakeClock fc(kStart);
  std::atomic<Duration> slept{0s};
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchWake(
      quit, fc, [&] { return fc.Now() + slept.load(); }, [] { return WakeTimes{}; },
      noClockJumps());
  ASSERT_TRUE(fc.WaitForTimers(1));
  EXPECT_EQ(fc.ArmedTimers(), 1u);  // the wall-clock ticker only
  slept.store(40s);
  fc.Advance(wakeTick);
  EXPECT_EQ(Next(w.ch()), std::optional<Duration>(42s));
  StopAndExpectClosed(cancel, w);
}

TEST(WatchWake, ASleepSeenByTheKernelIsReportedWithItsLength) {
  rt::FakeClock fc(kStart);
  KernelScript k;
  k.Set({kStart, kStart, true});
  std::atomic<Duration> slept{0s};
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchWake(
      quit, fc, [&] { return fc.Now() + slept.load(); }, [&] { return k.Read(); },
      noClockJumps());
  ASSERT_TRUE(fc.WaitForTimers(2));
  slept.store(45s);
  k.Set({fc.Now() + 45s, fc.Now(), true});
  fc.Advance(kernelWakeTick);
  EXPECT_EQ(Next(w.ch()), std::optional<Duration>(45s));
  StopAndExpectClosed(cancel, w);
}

TEST(WatchWallJumps, OnANoticeAJumpOfTheThresholdIsASleep) {
  std::atomic<Duration> wall{0s}, steady{0s};
  std::atomic<int> reads{0};  // steady() is read once per look, after wall()
  auto notices = std::make_shared<NoticeChan>(1);
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchWallJumps(
      quit, notices, wakeGapThreshold, [&] { return kStart + wall.load(); },
      [&] {
        reads++;
        return Time(steady.load());
      });
  struct {
    const char* what;
    Duration wallMoves, steadyMoves;
    std::optional<Duration> want;
  } cases[] = {
      // A report that should not be made would sit in the channel and come out in place of the
      // next case's, so every case without one is followed by one with.
      {"29 s asleep", 29s, 0s, {}},
      {"30 s asleep", 30s, 0s, 30s},
      {"time passing while awake", 600s, 600s, {}},
      {"the clock set back an hour", -3600s, 0s, {}},
      {"an hour asleep, noticed 5 s after the wake", 3605s, 5s, 3600s},
  };
  for (const auto& c : cases) {
    wall.store(wall.load() + c.wallMoves);
    steady.store(steady.load() + c.steadyMoves);
    const int before = reads.load();
    ASSERT_TRUE(notices->Send(true));
    // The next case's clocks are set only once this look has read them.
    for (int i = 0; i < 10000 && reads.load() == before; i++) std::this_thread::sleep_for(1ms);
    if (c.want) {
      EXPECT_EQ(Next(w.ch()), c.want) << c.what;
    }
  }
  StopAndExpectClosed(cancel, w);
}

// The kernel's notices of clock jumps, sent by the test.
struct FakeJumps {
  std::mutex mu;
  std::function<void()> fn;
  std::weak_ptr<void> sub;
  ClockJumpSource Source() {
    return [this](std::function<void()> f) -> std::shared_ptr<void> {
      std::lock_guard<std::mutex> l(mu);
      fn = std::move(f);
      auto s = std::make_shared<int>(0);
      sub = s;
      return s;
    };
  }
  void Jump() {
    std::lock_guard<std::mutex> l(mu);
    fn();
  }
};

TEST(WatchWake, OnTheKernelsNoticesAResumeIsReportedAndNothingTicksMeanwhile) {
  rt::FakeClock fc(kStart);
  KernelScript k;
  k.Set({kStart, kStart, true});
  std::atomic<Duration> slept{0s};
  FakeJumps jumps;
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  WakeWatch w = watchWake(
      quit, fc, [&] { return fc.Now() + slept.load(); }, [&] { return k.Read(); },
      jumps.Source(), [&] { return fc.Now(); });
  EXPECT_EQ(fc.ArmedTimers(), 0u);  // an idle session holds no timer for them

  // A resume as the kernel's suspended total tells it, the wall clock not yet moved.
  k.Set({kStart + 45s, kStart, true});
  jumps.Jump();
  EXPECT_EQ(Next(w.ch()), std::optional<Duration>(45s));

  // Later, with the kernel's times unreadable: the wall clock's jump alone.
  fc.Advance(200s);
  k.Set({});
  slept.store(40s);
  jumps.Jump();
  EXPECT_EQ(Next(w.ch()), std::optional<Duration>(40s));
  EXPECT_EQ(fc.ArmedTimers(), 0u);
  StopAndExpectClosed(cancel, w);
  EXPECT_TRUE(jumps.sub.expired());  // the subscription ends with the detectors
}

TEST(ConnPredatesSleep, ComparesTheConnectionWithTheStartOfTheSleep) {
  const Time now = kStart + 1000s;
  const Duration gap = 45s;  // slept from now-57s to now-12s
  auto ns = [](Time t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  struct {
    const char* what;
    int64_t connectedAt;
    Duration gapArg;
    bool want;
  } cases[] = {
      {"no connection yet", 0, gap, true},
      {"up 10 s after the wake", ns(now - 2s), gap, false},
      {"up before the sleep", ns(now - 600s), gap, true},
      {"up at the moment the sleep began", ns(now - gap), gap, true},
      {"up a nanosecond later", ns(now - gap) + 1, gap, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connPredatesSleep(c.connectedAt, now, c.gapArg), c.want) << c.what;
  }
}

TEST(DarkWakeIn, TheGraphicsBitTellsAMaintenanceWake) {
  auto dump = [](const std::string& v) {
    return "+-o IOPMrootDomain  <class IOPMrootDomain>\n  | {\n  | \"System Capabilities\" = " + v +
           "\n  | }\n";
  };
  struct {
    std::string out;
    bool want;
  } cases[] = {
      {dump("0"), false},
      {dump("3"), false},  // graphics bit set: full wake
      {dump("1"), true},
      {dump("2"), false},
      {dump("248"), true},
      {dump("99999999999999999999999"), false},  // does not fit: unreadable
      {"", false},
      {"  | \"IOPowerManagement\" = {\"CurrentPowerState\"=4}\n", false},
      {"System Capabilities = 1\n", false},  // the quotes are part of the key
      {"\"System Capabilities\" = 1\n\"System Capabilities\" = 3\n", true},  // the first counts
  };
  for (const auto& c : cases) EXPECT_EQ(darkWakeIn(c.out), c.want) << c.out;
}

const char* kIoreg = "/usr/sbin/ioreg -n IOPMrootDomain -d1 -r";

TEST(InDarkWake, AsksIoregAndTreatsFailureAsNo) {
  {
    platform::FakeRunner r;
    r.On(kIoreg, "  | \"System Capabilities\" = 1\n");
    EXPECT_TRUE(inDarkWake(r));
    ASSERT_EQ(r.Commands().size(), 1u);
    EXPECT_EQ(r.Commands()[0].timeout, 2s);
    EXPECT_EQ(r.Commands()[0].output, platform::OutputMode::kStdout);
  }
  {
    platform::FakeRunner r;
    r.Fail(kIoreg, "  | \"System Capabilities\" = 1\n", "signal: killed");
    EXPECT_FALSE(inDarkWake(r));
  }
}

TEST(WaitOutDarkWake, HoldsWhileInAMaintenanceWakeForAtMostFiveMinutes) {
  const std::string dark = "  | \"System Capabilities\" = 1\n";
  const std::string full = "  | \"System Capabilities\" = 3\n";
  const std::string held = "tun: maintenance wake (Power Nap) — reconnecting when the user is back";
  struct Case {
    const char* what;
    std::vector<std::string> replies;  // the last one repeats; "fail" fails the command
    int polls;                         // 3 s waits before it returns
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"full wake", {full}, 0, {}},
      {"ioreg fails", {"fail"}, 0, {}},
      {"the user comes back", {dark, dark, dark, full}, 3, {held, "tun: full wake — reconnecting"}},
      {"ioreg fails while holding", {dark, "fail"}, 1, {held, "tun: full wake — reconnecting"}},
      {"a ten-minute maintenance wake",
       {dark},
       100,
       {held, "tun: still a maintenance wake after 5m0s — reconnecting anyway"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log;
    rt::FakeClock fc(kStart);
    platform::FakeRunner r;
    for (const auto& rep : c.replies) {
      if (rep == "fail") {
        r.Fail(kIoreg, "", "exit status 1");
      } else {
        r.On(kIoreg, rep);
      }
    }
    auto [quit, cancel] = rt::WithCancel(rt::Background());
    auto res = std::async(std::launch::async, [&, q = quit] { return waitOutDarkWake(q, fc, r); });
    for (int i = 0; i < c.polls; i++) {
      ASSERT_TRUE(fc.WaitForTimers(1)) << "poll " << i;
      fc.Advance(darkWakePoll);
    }
    EXPECT_FALSE(res.get());
    EXPECT_EQ(fc.Now() - kStart, c.polls * darkWakePoll);
    EXPECT_EQ(r.Calls().size(), static_cast<size_t>(c.polls + 1));
    EXPECT_EQ(log.Lines(), c.lines);
    cancel();
  }
}

TEST(WaitOutDarkWake, QuitWhileHoldingReturnsTrue) {
  LogLines log;
  rt::FakeClock fc(kStart);
  platform::FakeRunner r;
  r.On(kIoreg, "  | \"System Capabilities\" = 1\n");
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto res = std::async(std::launch::async, [&, q = quit] { return waitOutDarkWake(q, fc, r); });
  ASSERT_TRUE(fc.WaitForTimers(1));
  fc.Advance(darkWakePoll);
  ASSERT_TRUE(fc.WaitForTimers(1));
  cancel();
  EXPECT_TRUE(res.get());
  EXPECT_EQ(r.Calls().size(), 2u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(RouteRetryGate, OneRetryPerUplinkPerMinute) {
  routeRetryGate g;
  struct {
    Duration at;
    const char* gw;
    const char* iface;
    bool want;
  } steps[] = {
      {0s, "192.168.1.1", "en0", true},
      {30s, "192.168.1.1", "en0", false},  // same uplink within a minute
      {31s, "10.0.0.1", "en0", true},      // another gateway: at once
      {32s, "10.0.0.1", "en1", true},      // another interface: at once
      {91s, "10.0.0.1", "en1", false},     // 59 s after the last retry
      {92s, "10.0.0.1", "en1", true},      // a full minute
      {93s, "", "", false},                // no uplink
      {94s, "10.0.0.1", "en1", true},      // the uplink is back: the gate forgot it
      {95s, "10.0.0.1", "", false},        // half an uplink is none
      {96s, "10.0.0.1", "en1", true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(g.allow(kStart + s.at, s.gw, s.iface), s.want)
        << FormatDuration(s.at) << " " << s.gw << " " << s.iface;
  }
}

}  // namespace
}  // namespace nv::clientapp
