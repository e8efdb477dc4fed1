/*
 * Checks the bucket's arithmetic by passing reserve explicit times, then the waiting itself on a
 * fake clock, so no test depends on real delays.
 */
#include "client/tunnel/throttle.h"

#include <gtest/gtest.h>

#include <future>

#include "client/crypto/test_print.h"

namespace nv::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, ReserveRefillsAndCapsAtOneSecond) {
  rt::FakeClock clock;
  Throttle t(1000, clock);  // 1000 bytes per second, empty bucket
  Time now = clock.Now();
  EXPECT_EQ(t.reserve(500, now), 500ms);
  EXPECT_EQ(t.reserve(500, now), 1000ms);  // debt accumulates
  // After 10 s the bucket holds only one second's worth, minus the 1000-byte debt.
  EXPECT_EQ(t.reserve(1000, now + 10s), 0ns);
  // The refill took -1000 to 9000, the cap cut it to 1000 and the last call spent that, so one
  // byte is new debt.
  EXPECT_EQ(t.reserve(1, now + 10s), 1ms);
  // An earlier time counts as the latest one seen: nothing is refilled and the 1-byte debt stands.
  EXPECT_EQ(t.reserve(0, now + 9s), 1ms);  // time never runs backwards
}

TEST(Throttle, WaitContextWithoutThrottleOnlyChecksTheContext) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  EXPECT_FALSE(WaitContext(nullptr, ctx, 1 << 30));
  cancel();
  EXPECT_EQ(WaitContext(nullptr, ctx, 1), ErrCanceled);
}

TEST(Throttle, WaitContextWaitsOnTheClockOrTheContext) {
  rt::FakeClock clock;
  Throttle t(1000, clock);
  auto ctx = rt::Background();
  auto w = std::async(std::launch::async, [&] { return t.WaitContext(ctx, 500); });
  // Advancing before the sleeper has set its timer would leave it waiting for time already past.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  clock.Advance(499ms);
  EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_FALSE(w.get());

  auto [c2, cancel] = rt::WithCancel(ctx);
  auto w2 = std::async(std::launch::async, [&] { return t.WaitContext(c2, 5000); });
  // The clock stays put from here, so only the cancel can end this wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_EQ(w2.get(), ErrCanceled);
}

}  // namespace
}  // namespace nv::tunnel
