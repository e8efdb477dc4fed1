#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "client/crypto/test_print.h"
#include "client/obfs/noise.h"
#include "common/rt/chan.h"
#include "common/testutil_threads.h"

namespace nv::obfs {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  rt::Chan<std::vector<uint8_t>> frames{100};
  SendFunc Send() {
    return [this](std::span<const uint8_t> f) {
      frames.TrySend(std::vector<uint8_t>(f.begin(), f.end()));
      return Error();
    };
  }
};

// Each wait is 100-299 ms of the clock. The clock moves a millisecond at a time and waits for
// the frame once its timer has fired: the frame's worker arms the next wait, and a longer step
// could let that wait expire inside the same step.
TEST(NoiseSender, SendsNoiseFramesAtRandomIntervals) {
  rt::FakeClock clock;
  Noise n;
  n.clock = &clock;
  Recorder rec;
  auto stop = n.Start(rec.Send());
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(rec.frames.Len(), 0u);
    int waited = 0;
    while (clock.ArmedTimers() == 1 && rec.frames.Len() == 0 && waited < 300) {
      clock.Advance(1ms);
      waited++;
    }
    EXPECT_GE(waited, 100);
    EXPECT_LE(waited, 299);
    auto f = rec.frames.RecvDeadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(f.has_value()) << "round " << i;
    EXPECT_EQ((*f)[0], 0x00);
    EXPECT_GE(f->size(), 2u);
    EXPECT_LE(f->size(), 65u);
  }
  stop();
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST(NoiseSender, NoFrameBeforeTheShortestWait) {
  rt::FakeClock clock;
  Noise n;
  n.clock = &clock;
  n.IntervalMs = 1000;  // waits of 500-1499 ms
  Recorder rec;
  auto stop = n.Start(rec.Send());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(499ms);
  EXPECT_EQ(rec.frames.Len(), 0u);
  clock.Advance(1000ms);
  EXPECT_TRUE(rec.frames.RecvDeadline(std::chrono::system_clock::now() + 10s).has_value());
  stop();
}

TEST(NoiseSender, TwoSendersRunIndependently) {
  rt::FakeClock clock;
  Noise n;
  n.clock = &clock;
  Recorder a, b;
  auto stop_a = n.Start(a.Send());
  auto stop_b = n.Start(b.Send());
  ASSERT_TRUE(clock.WaitForTimers(2));
  stop_a();  // returns once A's thread has ended
  clock.Advance(299ms);
  EXPECT_TRUE(b.frames.RecvDeadline(std::chrono::system_clock::now() + 10s).has_value());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(299ms);
  EXPECT_TRUE(b.frames.RecvDeadline(std::chrono::system_clock::now() + 10s).has_value());
  EXPECT_EQ(a.frames.Len(), 0u);
  stop_b();
  stop_b();  // a second stop is harmless
}

TEST(NoiseSender, StopsAtOnceOnTheSystemClock) {
  Noise n;
  n.IntervalMs = 3600 * 1000;
  Recorder rec;
  auto stop = n.Start(rec.Send());
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the hour of the interval
  EXPECT_EQ(rec.frames.Len(), 0u);
}

TEST(NoiseSender, SendFailureEndsTheSenderAndStopFromInsideSendIsSafe) {
  rt::FakeClock clock;
  Noise n;
  n.clock = &clock;
  // Shared with the sender thread, which may outlive this test body by a few instructions after
  // it stopped itself.
  struct State {
    std::atomic<int> calls{0};
    rt::Event sent;
    std::mutex mu;
    StopFunc stop;
  };
  auto st = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->stop = n.Start([st](std::span<const uint8_t>) {
      ++st->calls;
      {
        std::lock_guard<std::mutex> l(st->mu);
        st->stop();  // what a closing connection does from inside a failed noise write
      }
      st->sent.Fire();
      return Error::New("write failed");
    });
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(299ms);
  ASSERT_TRUE(st->sent.Wait(std::chrono::system_clock::now() + 10s));
  clock.Advance(10s);
  EXPECT_EQ(st->calls.load(), 1);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  // Taken out of the state: the state holds the sender, whose send function holds the state.
  StopFunc stop;
  {
    std::lock_guard<std::mutex> l(st->mu);
    stop = std::exchange(st->stop, nullptr);
  }
  stop();
}

size_t Threads() { return ProcessThreads(); }

// A connection's noise waits between frames without a thread of its own: a proxy holds
// hundreds of idle connections, each with its sender.
TEST(NoiseSender, WaitingSendersHoldNoThread) {
  rt::FakeClock clock;
  Noise n;
  n.clock = &clock;
  constexpr size_t kSenders = 100;
  std::vector<Recorder> recs(kSenders);
  std::vector<StopFunc> stops;
  const size_t before = Threads();
  for (auto& r : recs) stops.push_back(n.Start(r.Send()));
  ASSERT_TRUE(clock.WaitForTimers(kSenders));
  EXPECT_LT(Threads(), before + kSenders / 4);
  clock.Advance(299ms);
  for (auto& r : recs) {
    EXPECT_TRUE(r.frames.RecvDeadline(std::chrono::system_clock::now() + 10s).has_value());
  }
  for (auto& s : stops) s();
}

}  // namespace
}  // namespace nv::obfs
