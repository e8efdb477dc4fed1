// The sleep/wake stand-in: from readings of the suspended total to wake and sleep times.
#include "platform/sleepwake.h"

#include <gtest/gtest.h>

#include <atomic>

namespace nv::platform {
namespace {

using namespace std::chrono_literals;

TEST(SuspendTracker, GrowthOfTheSuspendedTotalIsOneSleepEndingAtTheRead) {
  const Time t0 = Time(1'800'000'000s);
  struct Read {
    Duration suspended;
    Duration at;  // wall clock, from t0
    Duration wantWake, wantSleep;
  };
  // A machine that had already slept 500 s before the first read.
  const Read reads[] = {
      {500s, 0s, 0s, 0s},                    // first read: both times are now
      {500s + 400ms, 10s, 0s, 0s},           // jitter: no sleep
      {501s - 1ms, 20s, 0s, 0s},             // jitter piling up stays under a second
      {500s, 30s, 0s, 0s},                   // a reading a little smaller
      {545s, 100s, 100s, 55s},               // slept 45 s, noticed at 100 s
      {545s + 200ms, 110s, 100s, 55s},       // awake: unchanged
      {546s, 120s, 120s, 119s},              // a one-second sleep counts
      {4146s, 4000s, 4000s, 4000s - 3600s},  // an hour
  };
  SuspendTracker tr;
  for (const auto& r : reads) {
    WakeTimes w = tr.Observe(r.suspended, t0 + r.at);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.wake, t0 + r.wantWake) << "read at " << r.at.count();
    EXPECT_EQ(w.sleep, t0 + r.wantSleep) << "read at " << r.at.count();
  }
}

TEST(SuspendTracker, RealClocksGiveATotalAndStableTimes) {
  auto total = SuspendedTotal();
  ASSERT_TRUE(total.ok()) << total.error().Message();
  EXPECT_GE(*total, -1ms);
  WakeTimes a = KernelWakeTimes();
  WakeTimes b = KernelWakeTimes();
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.wake, b.wake);
  EXPECT_EQ(a.sleep, b.sleep);
  EXPECT_LE(a.sleep, a.wake);
  // The wake detector counts on the kernel's word about clock jumps; nothing jumps here.
  std::atomic<int> calls{0};
  auto jumps = ClockJumps::Open([&] { calls++; });
  ASSERT_NE(jumps, nullptr);
  jumps.reset();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace nv::platform
