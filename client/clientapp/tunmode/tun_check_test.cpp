// The early test of a live TUN connection, on a fake clock against a real far end over loopback
// TCP: what starts a test (a send that nothing answered, a local address gone or down) and what
// a test decides (a far end that answers keeps the connection, a silent one has it closed).
#include "client/clientapp/tunmode/tun_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/tunnel/testutil.h"

namespace nv::clientapp {
namespace {

using tunnel::testing::Bytes;

enum class Trigger { kSilence, kAddressGone, kLinkDown, kAddressUp };

struct Row {
  const char* name;
  Trigger trigger;
  bool farEndAnswers;
  bool wantClosed;
};

class TunnelCheckTest : public ::testing::TestWithParam<Row> {};

// A tunnel connection on the test's clock against a far end over loopback TCP: the session's
// reader (it takes the pongs), and a far end that reads (and so answers pings) or does nothing.
struct CheckedPair {
  CheckedPair(rt::Clock& clock, bool farAnswers) {
    auto [a, b] = tunnel::testing::RawTcpPair();
    auto cipher = tunnel::testing::TestCipher();
    enc = tunnel::Conn::NewConn(a, cipher, clock);
    far = tunnel::Conn::NewConn(b, cipher);
    reader = std::thread([this] {
      while (enc->ReadFrame().ok()) {
      }
    });
    farReader = std::thread([this, farAnswers] {
      while (farAnswers && far->ReadFrame().ok()) {
      }
    });
  }
  ~CheckedPair() {
    enc->Close();
    far->Close();
    reader.join();
    farReader.join();
  }
  tunnel::ConnPtr enc, far;
  std::thread reader, farReader;
};

// One step of the fake clock: 50 ms while the check waits on it or is parked until the next
// send (time passing changes nothing for it then), else real time to get there. A pong on its
// way comes in real time: the test's limit on the fake clock waits for it.
void Step(rt::FakeClock& clock, const tunnel::Conn& enc, bool farAnswers) {
  for (int i = 0; i < 5000 && farAnswers && enc.PingOutstanding(); i++) {
    std::this_thread::sleep_for(1ms);
  }
  if (clock.ArmedTimers() > 0 || enc.SendWatched()) {
    clock.Advance(50ms);
  } else {
    std::this_thread::sleep_for(1ms);
  }
}

TEST_P(TunnelCheckTest, TestsWhenTheConnectionIsLikelyDeadAndClosesItWithoutAnAnswer) {
  const Row& row = GetParam();
  rt::FakeClock clock;
  CheckedPair pair(clock, row.farEndAnswers);
  const tunnel::ConnPtr& enc = pair.enc;
  std::atomic<LocalPath> path{LocalPath::kUp};
  {
    TunnelCheck check(enc, [&](const std::string& ip) {
      EXPECT_EQ(ip, "127.0.0.1");
      return path.load();
    });
    switch (row.trigger) {
      case Trigger::kSilence:
        EXPECT_TRUE(clock.WaitForTimers(1));
        clock.Advance(1s);
        EXPECT_FALSE(enc->WriteFrame(Bytes("a packet")));
        break;
      case Trigger::kAddressGone:
        path = LocalPath::kGone;
        check.PathChanged();
        break;
      case Trigger::kLinkDown:
        path = LocalPath::kDown;
        check.PathChanged();
        break;
      case Trigger::kAddressUp:
        check.PathChanged();
        break;
    }
    // Twelve seconds in small steps: past the silence, a whole test, and some.
    const Time end = clock.Now() + 12s;
    const auto realEnd = std::chrono::steady_clock::now() + 20s;
    while (!enc->Done().Fired() && clock.Now() < end &&
           std::chrono::steady_clock::now() < realEnd) {
      Step(clock, *enc, row.farEndAnswers);
    }
    // A verdict reached at the last step may still be on its way to the close.
    for (int i = 0; i < 1000 && row.wantClosed && !enc->Done().Fired(); i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(enc->Done().Fired(), row.wantClosed);
    if (row.wantClosed) {
      EXPECT_EQ(enc->CloseCause().Message(), "tunnel check: no answer within 4s");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelCheckTest,
    ::testing::Values(Row{"SentAndTheFarEndAnswers", Trigger::kSilence, true, false},
                      Row{"SentAndTheFarEndIsSilent", Trigger::kSilence, false, true},
                      Row{"AddressGoneAndTheFarEndIsSilent", Trigger::kAddressGone, false, true},
                      Row{"LinkDownAndTheFarEndIsSilent", Trigger::kLinkDown, false, true},
                      Row{"LinkDownButTheFarEndAnswers", Trigger::kLinkDown, true, false},
                      Row{"AddressStillUpIsNotTested", Trigger::kAddressUp, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelCheck, AnIdleTunnelHoldsNoTimerUntilTrafficGoesOut) {
  rt::FakeClock clock;
  auto [a, b] = tunnel::testing::RawTcpPair();
  auto cipher = tunnel::testing::TestCipher();
  auto enc = tunnel::Conn::NewConn(a, cipher, clock);
  auto far = tunnel::Conn::NewConn(b, cipher);
  {
    TunnelCheck check(enc, [](const std::string&) { return LocalPath::kUp; });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(tunSilenceCheck);  // the first look: nothing sent
    for (int i = 0; i < 1000 && !(enc->SendWatched() && clock.ArmedTimers() == 0); i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(enc->SendWatched());
    EXPECT_EQ(clock.ArmedTimers(), 0u);
    // A send: the silence after it is timed again.
    EXPECT_FALSE(enc->WriteFrame(Bytes("a packet")));
    EXPECT_TRUE(clock.WaitForTimers(1));
  }
  enc->Close();
  far->Close();
}

// A fake clock that also tells how many timers of at least `least` were armed.
class CountingClock : public rt::FakeClock {
 public:
  explicit CountingClock(Duration least) : least_(least) {}
  rt::TimerPtr NewTimer(Duration d) override {
    if (d >= least_) ++armed_;
    return FakeClock::NewTimer(d);
  }
  int armed() const { return armed_.load(); }

 private:
  const Duration least_;
  std::atomic<int> armed_{0};
};

// A send that nothing but the test's ping answers: the silence is looked at a tick later and
// once more when it can first have lasted tunSilentAfter; the answered test parks the check
// again. Two looks in all, not one a second.
TEST(TunnelCheck, AnUnansweredSendIsLookedAtTwice) {
  CountingClock clock(500ms);  // the looks, not the test's short waits for its answer
  CheckedPair pair(clock, true);  // the far end answers pings, and nothing else
  const tunnel::ConnPtr& enc = pair.enc;
  {
    TunnelCheck check(enc, [](const std::string&) { return LocalPath::kUp; });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(tunSilenceCheck);  // the first look: nothing sent, it parks
    auto parked = [&] { return enc->SendWatched() && clock.ArmedTimers() == 0; };
    for (int i = 0; i < 1000 && !parked(); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(parked());
    const int before = clock.armed();
    const Time testAt = enc->LastActivity() + tunSilentAfter;
    EXPECT_FALSE(enc->WriteFrame(Bytes("a packet")));
    const auto realEnd = std::chrono::steady_clock::now() + 20s;
    while (!(clock.Now() >= testAt && parked()) && std::chrono::steady_clock::now() < realEnd) {
      Step(clock, *enc, true);
    }
    ASSERT_GE(clock.Now(), testAt);
    ASSERT_TRUE(parked());
    EXPECT_EQ(clock.armed() - before, 2);
    EXPECT_FALSE(enc->Done().Fired());
  }
}

TEST(LocalPathOf, KnowsAddressesOfThisHost) {
  EXPECT_EQ(localPathOf("127.0.0.1"), LocalPath::kUp);
  EXPECT_EQ(localPathOf("192.0.2.250"), LocalPath::kGone);  // documentation range: on no host
  EXPECT_EQ(localPathOf("0.0.0.0"), LocalPath::kUnknown);
  EXPECT_EQ(localPathOf("::"), LocalPath::kUnknown);
  EXPECT_EQ(localPathOf(""), LocalPath::kUnknown);
  EXPECT_EQ(localPathOf("not an address"), LocalPath::kUnknown);
}

}  // namespace
}  // namespace nv::clientapp
