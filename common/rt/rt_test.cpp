#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"
#include "common/rt/sync.h"

namespace nv::rt {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedSendRecvClose) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full
  EXPECT_EQ(*c.Recv(), 1);
  c.Close();
  EXPECT_FALSE(c.Send(4));
  EXPECT_EQ(*c.Recv(), 2);  // buffered items drain after close
  EXPECT_FALSE(c.Recv());
  EXPECT_TRUE(c.RecvReady().Ready());
}

TEST(Chan, ReplaceUnreadKeepsNewest) {
  Chan<int> c(1);
  c.ReplaceUnread(1);
  c.ReplaceUnread(2);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(*c.TryRecv(), 2);
}

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  EXPECT_EQ(*c.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(c.Len(), 0u);
}

TEST(Chan, HandOverWithdrawnOnCancel) {
  Chan<int> c(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(c.Send(1, ctx)); });
  while (c.Len() == 0) std::this_thread::yield();
  cancel();
  t.join();
  EXPECT_EQ(c.Len(), 0u);  // a cancelled hand-over leaves nothing behind
}

TEST(Chan, RecvWithContextAndDeadline) {
  Chan<int> c(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_FALSE(c.Recv(ctx));
  t.join();
  EXPECT_TRUE(ctx->Err().Is(ErrCanceled));
  EXPECT_FALSE(c.RecvDeadline(std::chrono::system_clock::now() + 1ms));
}

TEST(Select, WaitAnyPicksTheReadyOne) {
  Chan<int> a(1), b(1);
  Event ev;
  std::thread t([&] { b.Send(3); });
  int idx = WaitAny({&a.RecvReady(), &b.RecvReady(), &ev});
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(*b.TryRecv(), 3);
  EXPECT_EQ(WaitAnyUntil({&a.RecvReady()}, std::chrono::system_clock::now() + 1ms), -1);
}

TEST(Context, CancelPropagatesToChildrenAndHooks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  int hooks = 0;
  child->AfterFunc([&] { ++hooks; });
  auto unhook = child->AfterFunc([&] { hooks += 100; });
  EXPECT_TRUE(unhook());
  EXPECT_FALSE(child->IsDone());
  cancel();
  EXPECT_TRUE(child->Done().Wait());
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  EXPECT_EQ(hooks, 1);
  child->AfterFunc([&] { hooks += 10; });  // runs at once when already done
  EXPECT_EQ(hooks, 11);
  child_cancel();  // harmless after the fact
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 45s, clock);
  EXPECT_EQ(ctx->Deadline(), clock.Now() + 45s);
  auto [child, cc] = WithTimeout(ctx, 1h, clock);
  EXPECT_EQ(child->Deadline(), ctx->Deadline());  // inherits the earlier deadline
  clock.Advance(44s);
  EXPECT_FALSE(ctx->IsDone());
  clock.Advance(1s);
  EXPECT_TRUE(ctx->IsDone());
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded));
}

// A child made without naming the parent's clock inherits its deadline and must follow that
// clock, whichever side of the system's time the parent's clock stands.
TEST(Context, ChildFollowsTheParentsClockForAnInheritedDeadline) {
  for (Time start : {Time{}, SystemClock().Now() + 100h}) {
    FakeClock clock(start);
    auto [ctx, cancel] = WithTimeout(Background(), 45s, clock);
    auto [plain, pc] = WithCancel(ctx);
    auto [later, lc] = WithTimeout(ctx, 1h);  // its own deadline is later: the parent's holds
    EXPECT_FALSE(plain->IsDone());
    EXPECT_FALSE(later->IsDone());
    clock.Advance(45s);
    EXPECT_TRUE(plain->Err().Is(ErrDeadlineExceeded));
    EXPECT_TRUE(later->Err().Is(ErrDeadlineExceeded));
  }
}

TEST(Clock, FakeTimersFireInOrderAndCanBeReset) {
  FakeClock clock;
  std::vector<int> order;
  auto t2 = clock.AfterFunc(2s, [&] { order.push_back(2); });
  auto t1 = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto t3 = clock.NewTimer(3s);
  EXPECT_EQ(clock.ArmedTimers(), 3u);
  EXPECT_TRUE(t2->Stop());
  t2->Reset(5s);
  clock.Advance(3s);
  EXPECT_EQ(order, std::vector<int>({1}));
  EXPECT_TRUE(t3->Ready());
  clock.Advance(2s);
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST(Clock, SleepCtxWakesOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(SleepCtx(ctx, 10s, clock)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  t.join();
  std::thread t2([&, ctx = ctx] { EXPECT_TRUE(SleepCtx(ctx, 10s, clock).Is(ErrCanceled)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t2.join();
}

TEST(Clock, SystemTimerFires) {
  auto t = SystemClock().NewTimer(5ms);
  EXPECT_EQ(WaitAny({t.get()}), 0);
  std::atomic<int> n{0};
  auto f = SystemClock().AfterFunc(1ms, [&] { n++; });
  Event e;
  auto g = SystemClock().AfterFunc(2ms, [&] { e.Fire(); });
  e.Wait();
  EXPECT_EQ(n.load(), 1);
}

// A finished dial stops its hour-long limit; nothing of it may stay queued until the hour is up
// (a burst of connections would leave a live allocation each, pinning the heap's pages).
TEST(Clock, StoppedDroppedAndCancelledSystemTimersLeaveNothingQueued) {
  const size_t before = SystemTimersQueued();
  std::vector<TimerPtr> ts;
  for (int i = 0; i < 100; ++i) ts.push_back(SystemClock().AfterFunc(1h, [] {}));
  EXPECT_EQ(SystemTimersQueued(), before + 100);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(ts[i]->Stop());
  EXPECT_EQ(SystemTimersQueued(), before + 50);
  ts.clear();  // dropped while armed
  EXPECT_EQ(SystemTimersQueued(), before);

  for (int i = 0; i < 10; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    cancel();
  }
  EXPECT_EQ(SystemTimersQueued(), before);

  // Re-arming replaces the queued expiry, and a stopped timer still fires once re-armed.
  auto t = SystemClock().NewTimer(1h);
  t->Reset(1h);
  EXPECT_EQ(SystemTimersQueued(), before + 1);
  t->Stop();
  t->Reset(1ms);
  EXPECT_EQ(WaitAny({t.get()}), 0);
  EXPECT_TRUE(t->Fired());
  EXPECT_EQ(SystemTimersQueued(), before);
}

// The timer thread sleeps until the earliest expiry it knows of, and is woken only for one
// sooner than that: a short limit set while it sleeps on a long one must still fire in time, also
// after the long one was stopped (the thread then still sleeps until the stopped one's time).
TEST(Clock, SystemTimerSoonerThanTheOneSleptOnFires) {
  Event long_fired;
  auto long_timer = SystemClock().AfterFunc(1h, [&] { long_fired.Fire(); });
  for (int i = 0; i < 3; ++i) {
    Event fired;
    auto t = SystemClock().AfterFunc(10ms, [&] { fired.Fire(); });
    EXPECT_TRUE(fired.Wait(std::chrono::system_clock::now() + 30s)) << "round " << i;
  }
  EXPECT_TRUE(long_timer->Stop());
  Event fired;
  auto t = SystemClock().AfterFunc(10ms, [&] { fired.Fire(); });
  EXPECT_TRUE(fired.Wait(std::chrono::system_clock::now() + 30s));
  EXPECT_FALSE(long_fired.Fired());
}

TEST(Once, RunsOnceForManyCallersAndAgainAfterAThrow) {
  Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] { once.Do([&] { runs++; }); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);

  Once failing;
  EXPECT_THROW(failing.Do([] { throw std::runtime_error("first"); }), std::runtime_error);
  int ran = 0;
  failing.Do([&] { ran++; });
  failing.Do([&] { ran++; });
  EXPECT_EQ(ran, 1);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 4);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace nv::rt
