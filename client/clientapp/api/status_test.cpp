/*
 * Tests the session record alone, with a recording fake, over a real connection pair and with the
 * real prober behind the adapter. The fake shows which calls the record forwards and in what
 * order, and hands back the installed frame sender so a test can act as the prober. The threaded
 * tests check that counters, texts and read-and-clear flags hold up under races, and the switch
 * callback is run with and without TUN mode.
 */
#include "client/clientapp/api/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/tunnel/testutil.h"

namespace nv::clientapp {
namespace {

using tunnel::testing::RawTcpPair;
using tunnel::testing::TestCipher;

// Logs forwarded calls as text in one list, so a test can check arguments and order together. The
// list has no lock, so calls must come from one thread at a time.
class FakeProber : public StatusProber {
 public:
  void SetFrameSender(FrameSender send) override { sender = std::move(send); }
  void SetGatewayReportURL(const std::string& url) override { calls.push_back("url " + url); }
  std::string ReportURL() override { return "https://r.example/report"; }
  void ResetReportFailures() override { calls.push_back("reset"); }
  void Tick() override { calls.push_back("tick"); }
  Error FlushEvents(Duration) override {
    calls.push_back("flush");
    // Fails on purpose: the record's FlushEvents returns nothing, so this error must not disturb
    // the calls after it.
    return Error::New("ignored");
  }
  void RecordEvent(const std::string& kind, const std::string& note) override {
    calls.push_back("event " + kind + " " + note);
  }
  std::vector<ProbeSample> LastProbes() override { return probes; }

  FrameSender sender;
  std::vector<std::string> calls;
  std::vector<ProbeSample> probes;
};

TEST(TunnelStatus, FreshRecordHasNothingSet) {
  TunnelStatus st;
  EXPECT_EQ(st.Server(), "");
  EXPECT_EQ(st.State(), "");
  EXPECT_EQ(st.Gateway(), "");
  EXPECT_EQ(st.Reconnects(), 0);
  EXPECT_EQ(st.ConnectedAtNs(), 0);
  EXPECT_EQ(st.Conn(), nullptr);
  EXPECT_FALSE(st.TakeReset());
  EXPECT_FALSE(st.TakeWakeDrop());
}

TEST(TunnelStatus, PassThroughsWithoutProberDoNothing) {
  TunnelStatus st;
  // With no prober set, these calls pass by simply returning; only ReportURL has a result to
  // check.
  st.SetGatewayReportURL("http://10.0.0.1/r");
  st.ResetReportFailures();
  st.KickProbe();
  st.FlushEvents(std::chrono::seconds(1));
  st.RecordEvent("connected", "");
  EXPECT_EQ(st.ReportURL(), "");
}

TEST(TunnelStatus, PassThroughsReachTheProber) {
  TunnelStatus st;
  auto p = std::make_shared<FakeProber>();
  st.SetProber(p);
  st.SetGatewayReportURL("http://10.0.0.1/r");
  st.ResetReportFailures();
  st.KickProbe();
  st.FlushEvents(std::chrono::seconds(1));
  st.RecordEvent("connected", "via en0");
  EXPECT_EQ(st.ReportURL(), "https://r.example/report");
  // Six calls leave five entries, because the fake's ReportURL answers without logging.
  EXPECT_THAT(p->calls, ::testing::ElementsAre("url http://10.0.0.1/r", "reset", "tick", "flush",
                                               "event connected via en0"));
}

TEST(TunnelStatus, ReportFrameNeedsALiveConnection) {
  TunnelStatus st;
  auto p = std::make_shared<FakeProber>();
  st.SetProber(p);
  ASSERT_TRUE(p->sender) << "SetProber installs the frame sender";
  std::vector<uint8_t> body = {'{', '}'};
  Error e = p->sender(body);
  // Checks identity as well as the text, since the prober recognises this error with Is.
  EXPECT_TRUE(e.Is(ErrNoTunnel));
  EXPECT_EQ(e.Message(), "no tunnel");

  auto [a, b] = RawTcpPair();
  auto local = tunnel::Conn::NewConn(a, TestCipher());
  auto remote = tunnel::Conn::NewConn(b, TestCipher());
  st.SetConn(local);
  // An Error tests true when it holds a failure, so false means the frame was written. The sender
  // was installed before this connection existed and still reaches it, because the connection is
  // looked up on each call.
  ASSERT_FALSE(p->sender(body));
  auto got = remote->ReadFrame();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The prefix is spelled out in bytes rather than taken from the code under test: eight bytes of
  // prefix, then the two of the body.
  std::vector<uint8_t> want = {0x00, 0x52, 0x45, 0x50, 0x4F, 0x52, 0x54, 0x20, '{', '}'};
  EXPECT_EQ(got->ToVector(), want);

  // Clearing the record only drops its reference; the test still has to close both ends itself.
  st.SetConn(nullptr);
  EXPECT_TRUE(st.sendReportFrame(body).Is(ErrNoTunnel));
  local->Close();
  remote->Close();
}

TEST(TunnelStatus, TwoResetRequestsCauseOneRebuild) {
  TunnelStatus st;
  st.RequestReset();
  st.RequestReset();
  EXPECT_TRUE(st.TakeReset());
  // Both requests set the same flag and nothing counts them, so the first take uses up both.
  EXPECT_FALSE(st.TakeReset());
}

// Writers and readers in many tasks: counters lose nothing, texts are never torn, and a
// read-and-clear flag is consumed by exactly one of the racing takers.
TEST(TunnelStatus, ConcurrentUpdatesAreAtomic) {
  TunnelStatus st;
  constexpr int kThreads = 8, kRounds = 5000;
  // The texts differ in length and content, so a mix of the two would match neither.
  const std::string a(200, 'a'), b(300, 'b');
  std::atomic<int> torn{0}, resetsTaken{0}, wakesTaken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) {
        st.AddReconnect();
        st.SetServer(i % 2 ? a : b);
        // May be another thread's text, but never empty, as this thread has already stored one.
        std::string s = st.Server();
        if (s != a && s != b) torn++;
        st.SetState(r % 2 ? "connected" : "reconnecting");
        if (st.TakeReset()) resetsTaken++;
        if (st.TakeWakeDrop()) wakesTaken++;
      }
    });
  }
  // One requester: every request is taken at most once, and none after the last take.
  int requests = 0;
  // Runs while the workers are taking, so several requests may merge into one take.
  for (int r = 0; r < 2000; r++) {
    st.RequestReset();
    st.SetWakeDrop();
    requests++;
  }
  for (auto& t : ts) t.join();
  // Picks up a request set after the workers' last take. Without it, workers that finished before
  // the first request would leave the count at zero and fail the lower bound below.
  if (st.TakeReset()) resetsTaken++;
  if (st.TakeWakeDrop()) wakesTaken++;
  // 8 threads of 5000 rounds must give exactly 40000; a separate load and store would lose some.
  EXPECT_EQ(st.Reconnects(), kThreads * kRounds);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(resetsTaken.load(), 1);
  EXPECT_LE(resetsTaken.load(), requests);
  EXPECT_LE(wakesTaken.load(), requests);
  EXPECT_FALSE(st.TakeReset());
  EXPECT_THAT(st.State(), ::testing::AnyOf("connected", "reconnecting"));
}

TEST(TunnelStatus, OneWakeDropIsTakenOnce) {
  // Each round races four takers on a fresh record; repeating it gives a faulty read-then-clear
  // many chances to show up.
  for (int round = 0; round < 200; round++) {
    TunnelStatus st;
    st.SetWakeDrop();
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
      ts.emplace_back([&] {
        if (st.TakeWakeDrop()) taken++;
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_EQ(taken.load(), 1);
  }
}

TEST(SwitchCallback, StoresAndQueuesOnlyInTUNMode) {
  for (bool tun : {false, true}) {
    SCOPED_TRACE(tun ? "tun" : "socks");
    auto active = std::make_shared<Holder<std::string>>("a:1");
    auto st = std::make_shared<TunnelStatus>();
    auto ch = std::make_shared<rt::Chan<std::string>>(4);
    auto fn = SwitchCallback(active, st, ch, tun);
    // Six switches with nobody reading: none waits, the queue keeps the first four.
    for (int i = 1; i <= 6; i++) fn("s" + std::to_string(i) + ":1");
    // Both stores happen on every switch, even when the queue has no room left.
    EXPECT_EQ(active->Load(), "s6:1");
    EXPECT_EQ(st->Server(), "s6:1");
    std::vector<std::string> queued;
    while (auto v = ch->TryRecv()) queued.push_back(*v);
    if (tun) {
      // The full queue refuses s5 and s6 rather than pushing out older entries, so its last entry
      // lags behind the active server, s6.
      EXPECT_EQ(queued, (std::vector<std::string>{"s1:1", "s2:1", "s3:1", "s4:1"}));
    } else {
      // The channel was passed in here too, so it is the mode alone that keeps it empty.
      EXPECT_TRUE(queued.empty());
    }
  }
}

TEST(AdaptProber, TheRealProberBehindTheRecord) {
  probe::Config cfg{.Servers = {"s1:1"}, .ReportURL = "http://127.0.0.1:1/r"};
  cfg.PublicIPURL = "http://127.0.0.1:1/ip?format=text";
  cfg.InternetTargets = {"127.0.0.1:1"};
  // The test keeps its own pointer to the prober, to compare what the record shows with what the
  // prober itself holds.
  auto p = probe::Prober::New(cfg, nullptr);
  TunnelStatus st;
  st.SetProber(AdaptProber(p));
  EXPECT_EQ(st.ReportURL(), "http://127.0.0.1:1/r");
  st.SetGatewayReportURL("http://10.8.0.1:7070/v1/metrics");
  // Read from the prober directly, which proves the URL passed through the adapter and took the
  // place of the configured one.
  EXPECT_EQ(p->ReportURL(), "http://10.8.0.1:7070/v1/metrics");
  st.RecordEvent("connected", "s1:1 attempt 1");
  EXPECT_EQ(p->PendingEvents(), 1u);
  p->SetLastProbes({{"s1:1", 3, 0, 0, true}});
  EXPECT_EQ(st.Prober()->LastProbes(), p->LastProbes());
  // No live connection, a gateway URL: the report stays queued, and the sender's error is the
  // prober's own ErrNoTunnel.
  p->report({});
  EXPECT_EQ(p->PendingEvents(), 1u);
  // Compares addresses: both names must refer to one object, not to two equal errors.
  EXPECT_EQ(&ErrNoTunnel, &probe::ErrNoTunnel);
  // A drain of the only server: it is shown failed, and there is nowhere to go.
  EXPECT_TRUE(st.ForceSwitchFrom("s1:1"));
  // The good measurement stored above is replaced by a failed one, while Current stays on s1:1 for
  // want of another server.
  EXPECT_EQ(p->LastProbes(), (std::vector<probe::Probe>{{"s1:1", 0, 0, 100, false}}));
  EXPECT_EQ(p->Current(), "s1:1");
  TunnelStatus bare;
  EXPECT_FALSE(bare.ForceSwitchFrom("s1:1"));
}

}  // namespace
}  // namespace nv::clientapp
