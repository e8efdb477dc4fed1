// Keepalive driven by a fake clock: the test moves time and waits, through the task's observer,
// until the task has handled everything that became due and blocks again.
#include "client/tunnel/keepalive.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/tunnel/testutil.h"
#include "common/rt/chan.h"

namespace nv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ProbeConn;

TEST(KeepaliveSchedule, StretchRule) {
  const Adaptive a{60s, 120s};
  struct Case {
    Duration interval, timeout;
    Adaptive a;
    Duration idle;
    kaSchedule::Plan want;
  } cases[] = {
      {15s, 90s, a, 0s, {15s, 90s, false}},
      {15s, 90s, a, 59s, {15s, 90s, false}},
      {15s, 90s, a, 60s, {30s, 105s, true}},
      {15s, 90s, {20s, 120s}, 20s, {15s, 90s, true}},  // stretched although the interval holds
      {15s, 90s, a, 100s, {50s, 125s, true}},
      {15s, 90s, a, 240s, {120s, 195s, true}},
      {15s, 90s, a, 1h, {120s, 195s, true}},
      {120s, 90s, a, 1h, {120s, 90s, false}},  // interval >= MaxInterval: never
      {15s, 90s, {0s, 120s}, 1h, {15s, 90s, false}},  // IdleAfter 0: off
  };
  Time now = Time(1000h);
  for (const auto& c : cases) {
    kaSchedule s{c.interval, c.timeout, c.a};
    auto got = s.at(now, now - c.idle);
    EXPECT_EQ(got.interval, c.want.interval) << c.idle.count();
    EXPECT_EQ(got.timeout, c.want.timeout) << c.idle.count();
    EXPECT_EQ(got.stretched, c.want.stretched) << c.idle.count();
  }
}

// A fake clock that also counts timer firings, so a test knows whether moving time woke anyone.
class CountingClock : public rt::Clock {
 public:
  CountingClock() : fake_(std::chrono::system_clock::now()) {}
  Time Now() override { return fake_.Now(); }
  rt::TimerPtr NewTimer(Duration d) override {
    return fake_.AfterFunc(d, [this] { ++fires; });
  }
  rt::TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    return fake_.AfterFunc(d, [this, fn] {
      ++fires;
      fn();
    });
  }
  void Advance(Duration d) { fake_.Advance(d); }
  size_t ArmedTimers() { return fake_.ArmedTimers(); }
  std::atomic<int> fires{0};

 private:
  rt::FakeClock fake_;
};

struct Event {
  std::string name;
  Time at;
};

class KeepaliveTest : public ::testing::Test {
 protected:
  void SetUp() override { start_ = clock_.Now(); }

  // a: the watched end (fake clock, probe on its raw stream); b: the far end.
  void Connect(bool peer_answers, obfs::ObfuscatorPtr a_obfs = nullptr) {
    auto [ra, rb] = testing::RawTcpPair();
    probe_ = std::make_shared<ProbeConn>(ra);
    auto cipher = testing::TestCipher();
    a_ = Conn::NewConn(probe_, cipher, clock_);
    if (a_obfs) a_->WithObfs(a_obfs);
    b_ = Conn::NewConn(rb, cipher);
    a_reader_ = std::thread([this] {
      for (;;) {
        auto p = a_->ReadFrame();
        if (!p.ok()) break;
        received_.TrySend(std::string(p->str()));
      }
    });
    if (peer_answers) {
      b_reader_ = std::thread([this] {
        while (b_->ReadFrame().ok()) {
        }
      });
    }
  }

  void Start(Duration interval, Duration timeout, Adaptive a = {}) {
    cancel_ = detail::StartKeepaliveObserved(rt::Background(), a_, {interval, timeout, a},
                                             [this](std::string_view ev) {
                                               std::lock_guard<std::mutex> l(mu_);
                                               events_.push_back({std::string(ev), clock_.Now()});
                                               cv_.notify_all();
                                             });
    ASSERT_TRUE(WaitEvents([&] { return Last() == "waiting"; }));
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (a_) a_->Close();
    if (b_) b_->Close();
    if (a_reader_.joinable()) a_reader_.join();
    if (b_reader_.joinable()) b_reader_.join();
    if (a_) WaitEvents([&] { return Count("end") > 0; });
  }

  bool WaitEvents(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, pred);
  }
  // With mu_ held.
  std::string Last() const { return events_.empty() ? "" : events_.back().name; }
  size_t Count(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }
  size_t CountLocked(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    return Count(name);
  }
  std::vector<Duration> Times(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Duration> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.at - start_);
    }
    return out;
  }

  std::string Dump() {
    std::lock_guard<std::mutex> l(mu_);
    return DumpLocked();
  }
  std::string DumpLocked() const {
    std::string out;
    for (const auto& e : events_) {
      out += e.name + "@" + std::to_string((e.at - start_) / 1ms) + " ";
    }
    return out;
  }

  // Moves the clock and waits until the task has handled what fell due: blocked again with its
  // tick and idle timers (and a ping's watchdog while the write is stuck) re-armed, every ping
  // write finished unless writes are stalled, and, with an answering peer, the pong read.
  // Timers fire inside Advance, so once it returns an unhandled firing shows as a disarmed timer.
  void Step(Duration d, bool writes_finish = true) {
    int f0 = clock_.fires.load();
    clock_.Advance(d);
    if (clock_.fires.load() == f0) return;  // nothing fell due
    ASSERT_TRUE(WaitEvents([&] {
      if (Last() == "end") return true;
      if (Last() != "waiting") return false;
      size_t in_flight = Count("ping") - Count("result");
      if (writes_finish && in_flight > 0) return false;
      return clock_.ArmedTimers() == 2 + in_flight;
    })) << "keepalive did not settle: " << DumpLocked();
    if (writes_finish && b_reader_.joinable()) {
      for (int i = 0; i < 10000 && a_->PingOutstanding() && !a_->Done().Fired(); ++i) {
        std::this_thread::sleep_for(1ms);  // polling for the pong's arrival, not timing it
      }
      ASSERT_TRUE(!a_->PingOutstanding() || a_->Done().Fired()) << "no pong";
    }
  }

  CountingClock clock_;
  Time start_;
  std::shared_ptr<ProbeConn> probe_;
  ConnPtr a_, b_;
  std::thread a_reader_, b_reader_;
  rt::Chan<std::string> received_{100};
  rt::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST_F(KeepaliveTest, AnsweringPeerGetsOnePingEvery15sAndStaysOpen) {
  Connect(/*peer_answers=*/true);
  Start(15s, 90s);
  for (int i = 1; i <= 40; ++i) Step(15s);  // ten minutes
  auto pings = Times("ping");
  ASSERT_EQ(pings.size(), 40u) << Dump();
  for (size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pings[i], 15s * int(i + 1));
  EXPECT_FALSE(a_->Done().Fired()) << Text(a_->CloseCause());
}

TEST_F(KeepaliveTest, SilentPeerClosesAfter90sWithOneUnansweredPing) {
  Connect(/*peer_answers=*/false);
  Start(15s, 90s);
  for (int i = 1; i <= 5; ++i) Step(15s);
  EXPECT_FALSE(a_->Done().Fired());
  Step(15s);  // 90 s after the last received frame (none: since the connection began)
  EXPECT_TRUE(a_->Done().Fired());
  EXPECT_EQ(Text(a_->CloseCause()), "keepalive: nothing received for 1m30s");
  EXPECT_EQ(Times("ping"), std::vector<Duration>{15s});  // no second ping while unanswered
  EXPECT_EQ(CountLocked("end"), 1u);
}

TEST_F(KeepaliveTest, StuckPingWriteClosesWhenItsWatchdogFires) {
  Connect(/*peer_answers=*/false);
  Start(15s, 90s);
  probe_->StallWrites(true);
  Step(15s, /*writes_finish=*/false);
  ASSERT_TRUE(probe_->WaitStalled());
  // Frames keep arriving, so silence is not what ends it.
  ASSERT_FALSE(b_->WriteFrame(Bytes("data")));
  ASSERT_EQ(received_.RecvDeadline(std::chrono::system_clock::now() + 10s), "data");
  for (int i = 0; i < 5; ++i) Step(15s, false);  // 90 s
  ASSERT_FALSE(b_->WriteFrame(Bytes("more")));
  ASSERT_EQ(received_.RecvDeadline(std::chrono::system_clock::now() + 10s), "more");
  EXPECT_FALSE(a_->Done().Fired());
  Step(15s, false);  // the ping has been stuck for the 90 s timeout
  EXPECT_TRUE(a_->Done().Fired());
  EXPECT_EQ(Text(a_->CloseCause()), "keepalive: ping write stuck for 1m30s");
}

// Refuses to wrap 7-byte payloads (pings), nothing else.
class RefusePings : public obfs::Obfuscator {
 public:
  Result<obfs::WrapLayout> Layout(size_t n) const override {
    if (n == 7) return Error::New("boom");
    return obfs::WrapLayout{};
  }
  Result<obfs::Located> Locate(std::span<const uint8_t> d) const override {
    return obfs::Located(d);
  }
};

TEST_F(KeepaliveTest, PingWriteErrorClosesWithItsCause) {
  Connect(/*peer_answers=*/false, std::make_shared<RefusePings>());
  Start(15s, 90s);
  Step(15s);
  EXPECT_TRUE(a_->Done().Fired());
  EXPECT_EQ(Text(a_->CloseCause()), "keepalive: ping: boom");
}

TEST_F(KeepaliveTest, AdaptiveStretchesWhileIdleAndDataWakesIt) {
  Connect(/*peer_answers=*/true);
  ASSERT_FALSE(a_->SetReadIdleTimeout(90s));
  Start(15s, 90s, Adaptive{60s, 120s});
  for (int i = 0; i < 3; ++i) Step(15s);
  EXPECT_FALSE(a_->KeepaliveStretched());
  Step(15s);  // 60 s without data
  EXPECT_TRUE(a_->KeepaliveStretched());
  EXPECT_EQ(probe_->ReadDeadlines().back(), clock_.Now() + 105s);  // read-idle follows
  Step(15s);  // 75 s: the interval is 30 s now, nothing is due
  EXPECT_EQ(Times("ping"), (std::vector<Duration>{15s, 30s, 45s, 60s}));
  Step(15s);
  EXPECT_EQ(Times("ping").back(), 90s);

  for (int i = 0; i < 16; ++i) Step(15s);  // to 330 s: fully stretched
  EXPECT_TRUE(a_->KeepaliveStretched());
  // The read-idle duration followed the stretched timeout: a control frame (not data) shows it.
  ASSERT_FALSE(b_->WriteFrame(std::vector<uint8_t>{0x00, 'X'}));
  ASSERT_TRUE(received_.RecvDeadline(std::chrono::system_clock::now() + 10s).has_value());
  EXPECT_EQ(probe_->ReadDeadlines().back(), clock_.Now() + 195s);

  // Data after the stretched period: stretching ends at once and a ping goes out now.
  size_t pings = Times("ping").size();
  ASSERT_FALSE(a_->WriteFrame(Bytes("data")));
  EXPECT_FALSE(a_->KeepaliveStretched());
  ASSERT_TRUE(WaitEvents([&] { return Count("wake") == 1 && Count("result") == Count("ping"); }));
  ASSERT_EQ(Times("ping").size(), pings + 1);
  EXPECT_EQ(Times("ping").back(), clock_.Now() - start_);
  EXPECT_EQ(probe_->ReadDeadlines().back(), clock_.Now() + 90s);

  // Idle again, then cancelled with no ping in flight: ends at once and clears the flag.
  for (int i = 0; i < 4; ++i) Step(15s);
  ASSERT_TRUE(a_->KeepaliveStretched());
  cancel_();
  ASSERT_TRUE(WaitEvents([&] { return Count("end") == 1; }));
  EXPECT_FALSE(a_->KeepaliveStretched());
  EXPECT_FALSE(a_->Done().Fired());
}

TEST_F(KeepaliveTest, CancelWithAPingInFlightWaitsForItsResult) {
  Connect(/*peer_answers=*/true);
  Start(15s, 90s);
  probe_->StallWrites(true);
  Step(15s, /*writes_finish=*/false);
  ASSERT_TRUE(probe_->WaitStalled());
  cancel_();
  ASSERT_TRUE(WaitEvents([&] { return Count("ctx") == 1 && Last() == "waiting"; }));
  EXPECT_EQ(CountLocked("end"), 0u);
  probe_->StallWrites(false);
  ASSERT_TRUE(WaitEvents([&] { return Count("end") == 1; }));
  EXPECT_EQ(CountLocked("result"), 1u);
  EXPECT_FALSE(a_->Done().Fired());
}

TEST_F(KeepaliveTest, ClosedConnectionEndsTheTask) {
  Connect(/*peer_answers=*/true);
  Start(15s, 90s);
  a_->Close();
  ASSERT_TRUE(WaitEvents([&] { return Count("end") == 1; }));
  EXPECT_EQ(CountLocked("done"), 1u);
  EXPECT_FALSE(a_->CloseCause());
}

}  // namespace
}  // namespace nv::tunnel
