// The TUN session loop against the recording host fakes and a fake clock: backoff, the restart
// window, fail-open, route repair, shutdown and the exit paths, without real waits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "client/clientapp/api/api.h"
#include "client/hostnet/hostnet_fake.h"
#include "common/testutil_log.h"
#include "client/clientapp/api/testutil_prober.h"
#include "client/clientapp/tunmode/tun_host.h"
#include "client/clientapp/tunmode/tun_migrate.h"
#include "client/clientapp/tunmode/tun_rotate.h"
#include "client/clientapp/startup/run.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/clientapp/tunmode/tun_watch.h"
#include "client/crypto/cipher.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/test_names.h"
#include "platform/fake_runner.h"

namespace nv::clientapp {
namespace {

using hostnet::RelayEnd;

class FakeProber : public StubProber {
 public:
  void SetGatewayReportURL(const std::string& u) override { Add("gwurl", u); }
  Error FlushEvents(Duration) override {
    Add("flush", "");
    return {};
  }
  void RecordEvent(const std::string& kind, const std::string& note) override { Add(kind, note); }
  void ForceSwitchFrom(const std::string& server) override { Add("force_switch", server); }
  int64_t ConsecutiveReportFailures() override { return reportFailures.load(); }
  std::atomic<int64_t> reportFailures{0};
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  void Add(const std::string& k, const std::string& n) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(n.empty() ? k : k + " " + n);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The host fake with a relay that can stay up until its connection closes, and route repair
// that can report a change.
class LoopHost : public hostnet::FakeHostNet {
 public:
  std::atomic<bool> blockRelay{false};
  std::atomic<bool> repairChanges{false};
  std::deque<RelayEnd> ends;  // one per session; relayEnd after they run out

  RelayEnd RelayWithPeers(hostnet::RelayDevice&, tunnel::Conn& conn, hostnet::PeerRouter*,
                          tunnel::ByteCounters*, hostnet::UsageTracker*) override {
    Rec("RelayWithPeers", {});
    // Stays up until the server's end hangs up (or the loop closes the connection).
    if (blockRelay) {
      while (conn.ReadFrame().ok()) {
      }
    }
    conn.Close();
    std::lock_guard<std::mutex> g(endsMu_);
    if (ends.empty()) return relayEnd;
    RelayEnd e = ends.front();
    ends.pop_front();
    return e;
  }
  // With holdConfigure set, the interface step waits (inside the session set-up, with the
  // host's lock held) until the test lets it go.
  std::atomic<bool> holdConfigure{false};
  rt::Event configuring, letConfigure;
  Error ConfigureInterface(const std::string& name, const std::string& cidr, const std::string& gw,
                           const std::string& cidr6, const std::string& gw6) override {
    if (holdConfigure) {
      configuring.Fire();
      rt::WaitAny({&letConfigure});
    }
    return FakeHostNet::ConfigureInterface(name, cidr, gw, cidr6, gw6);
  }
  bool RepairRoutes(const std::string& t, const std::string& s, const std::string& gw,
                    const std::string& ifc) override {
    Rec("RepairRoutes", {t, s, gw, ifc});
    return repairChanges;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex endsMu_;
};

// A tunnel connection over a socket pair whose far end stays open until the test ends.
struct ConnPool {
  tunnel::ConnPtr New() {
    auto pair = net::SocketPair();
    std::lock_guard<std::mutex> g(mu);
    peers.push_back(pair->second);
    return tunnel::Conn::NewConn(pair->first,
                                 *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 7)));
  }
  std::shared_ptr<TunMigration> Spare(const std::string& server) {
    return std::make_shared<TunMigration>(
        TunMigration{New(), server, hostnet::Assignment{"10.90.0.9/24", "10.90.0.1"}});
  }
  void HangUp() {
    std::lock_guard<std::mutex> g(mu);
    for (auto& p : peers) p->Close();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<net::FdConn>> peers;
};

bool ClosedSoon(const tunnel::ConnPtr& c) {
  return rt::WaitAnyUntil({&c->Done()}, Clock_t::now() + 10s) == 0;
}

class TUNLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::make_shared<TunnelStatus>();
    st_->SetProber(prober_);
    st_->SetState("connecting");
    p_.serverVal = std::make_shared<Holder<std::string>>("203.0.113.5:443");
    p_.tunName = "utun7";
    p_.store = std::make_shared<TokenHolder>("tok");
    p_.devKey = std::make_shared<DeviceKeyHolder>();
    p_.st = st_;
    deps_.host = host_.Set();
    deps_.clock = &clock_;
    deps_.signals = signals_;
    deps_.runner = &power_;  // no power manager: never a maintenance wake
    deps_.exit = [this](int code) { exitCode_ = code; };
    deps_.isFatalAuth = [](const Error& e) {
      return e.Message().find("AUTH_ERR") != std::string::npos;
    };
    deps_.dial = [this](const std::string&) -> Result<net::StreamConnPtr> {
      std::lock_guard<std::mutex> g(mu_);
      if (dialOK_ > 0) {
        --dialOK_;
        auto pair = net::SocketPair();
        peers_.push_back(pair->second);
        return net::StreamConnPtr(pair->first);
      }
      return Error::New("dial tcp 203.0.113.5:443: connect: connection refused");
    };
    deps_.establish = [this](net::StreamConnPtr raw) {
      TUNSetup s;
      std::lock_guard<std::mutex> g(mu_);
      if (setupErr_) {
        raw->Close();
        s.stage = "auth";
        s.err = Error::Wrap("auth", setupErr_);
        return s;
      }
      s.conn =
          tunnel::Conn::NewConn(raw, *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 7)));
      s.assignment = host_.assignment;
      return s;
    };
  }
  void TearDown() override {
    if (runner_.joinable()) {
      signals_->TrySend(15);
      HangUp();
      runner_.join();
    }
  }
  void HangUp() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& p : peers_) p->Close();
  }
  void Start() {
    runner_ = std::thread([this] { result_ = RunTUN(p_, deps_); });
  }
  // Waits for the reconnect line with this attempt and delay, then lets the delay pass.
  void PassDelay(int attempt, const std::string& delay, Duration d) {
    ASSERT_GE(log_.Wait(fmt::format("tun: reconnect attempt {} in {}…", attempt, delay)), 0)
        << "attempt " << attempt << " " << delay;
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(d);
  }
  void Stop() {
    signals_->TrySend(15);
    runner_.join();
  }
  // Runs the loop with two dials that succeed and relays that stay up until their connection
  // closes, and waits until the first session is live.
  void StartConnected() {
    host_.blockRelay = true;
    dialOK_ = 2;
    Start();
    ASSERT_GE(
        log_.Wait("tun: connected — 10.90.0.2/24 gw=10.90.0.1 via 203.0.113.5:443 (attempt 1)"), 0);
    WaitLive();
  }
  // The "connected" line comes before the record says so: wait for the record too.
  void WaitLive() {
    for (int i = 0; i < 1000 && !(st_->Conn() && st_->State() == "connected"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(st_->Conn() && st_->State() == "connected");
  }

  LogLines log_;
  platform::FakeRunner power_;
  rt::FakeClock clock_;
  // For tests that drive the watches' clock: a member, so it outlives the loop's watch threads,
  // which TearDown stops after the test's own locals are gone.
  rt::FakeClock watchClock_;
  LoopHost host_;
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  std::shared_ptr<TunnelStatus> st_;
  std::shared_ptr<rt::Chan<int>> signals_ = std::make_shared<rt::Chan<int>>(1);
  TUNParams p_;
  TUNDeps deps_;
  std::mutex mu_;
  int dialOK_ = 0;
  Error setupErr_;
  std::vector<std::shared_ptr<net::FdConn>> peers_;
  std::atomic<int> exitCode_{-1};
  std::thread runner_;
  Error result_;
};

TEST_F(TUNLoop, FailingDialsBackOffFromTwoSecondsToOneMinute) {
  Start();
  ASSERT_GE(log_.Wait("tun: dial: dial tcp 203.0.113.5:443"), 0);
  const std::vector<std::pair<std::string, Duration>> delays = {
      {"2s", 2s}, {"4s", 4s}, {"8s", 8s}, {"16s", 16s}, {"32s", 32s}, {"1m0s", 60s}, {"1m0s", 60s}};
  for (size_t i = 0; i < delays.size(); ++i) {
    PassDelay(static_cast<int>(i) + 1, delays[i].first, delays[i].second);
  }
  ASSERT_GE(log_.Wait("tun: reconnect attempt 8 in 1m0s…"), 0);
  EXPECT_EQ(st_->State(), "reconnecting");
  EXPECT_EQ(st_->Reconnects(), 1);  // one outage however many attempts
  int dialFailed = 0;
  for (const auto& e : prober_->Events()) dialFailed += e.rfind("dial_failed", 0) == 0;
  EXPECT_EQ(dialFailed, 1);
  EXPECT_EQ(log_.Count("restoring direct internet"), 0);  // no routes were ever installed
  Stop();
  EXPECT_EQ(exitCode_, 0);
  EXPECT_FALSE(result_) << result_.Message();
}

TEST_F(TUNLoop, ConnectsThenRestartWindowRetriesEvery300msWithoutGrowingBackoff) {
  dialOK_ = 1;
  host_.ends = {RelayEnd::kRestart};
  Start();
  ASSERT_GE(log_.Wait("tun: connected — 10.90.0.2/24 gw=10.90.0.1 via 203.0.113.5:443 (attempt 1)"),
            0);
  ASSERT_GE(log_.Wait("tun: server 203.0.113.5:443 is restarting — reconnecting every 300ms for "
                      "up to 15s"),
            0);
  // 15 s of 300 ms retries: attempts 1..50, then the ordinary backoff from 2 s.
  for (int i = 1; i <= 50; ++i) PassDelay(i, "300ms", 300ms);
  PassDelay(51, "2s", 2s);
  PassDelay(52, "4s", 4s);
  EXPECT_EQ(log_.Count("in 300ms…"), 50);
  auto ev = prober_->Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "connected 203.0.113.5:443 attempt 1"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "tunnel_lost server restart"), ev.end());
  Stop();
}

TEST_F(TUNLoop, DrainSignalMovesAwayThroughTheProberOrReconnectsColdWithoutOne) {
  for (bool withProber : {true, false}) {
    SCOPED_TRACE(withProber ? "with prober" : "without prober");
    st_ = std::make_shared<TunnelStatus>();
    if (withProber) st_->SetProber(prober_);
    p_.st = st_;
    dialOK_ = 1;
    host_.ends = {RelayEnd::kMigrate};
    Start();
    const std::string line =
        withProber ? "tun: server drain signal received — migrating from 203.0.113.5:443"
                   : "tun: server drain signal — no probe running, cold reconnect";
    ASSERT_GE(log_.Wait(line), 0);
    ASSERT_GE(log_.Wait("tun: reconnect attempt 1 in"), 0);
    Stop();
  }
  auto ev = prober_->Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "force_switch 203.0.113.5:443"), 1);
}

// A prober switch moves the session make-before-break: the spare is adopted without a new dial
// or set-up. A spare for a server that is no longer the active one is closed, not used.
TEST_F(TUNLoop, SwitchAdoptsTheSpareOnlyForTheActiveServer) {
  ConnPool spares;
  std::vector<tunnel::ConnPtr> made;
  deps_.prepare = [&](const rt::ContextPtr&,
                      const std::string& server) -> Result<std::shared_ptr<TunMigration>> {
    auto m = std::make_shared<TunMigration>(TunMigration{spares.New(), server, host_.assignment});
    std::lock_guard<std::mutex> g(mu_);
    made.push_back(m->conn);
    return m;
  };
  p_.migrateCh = std::make_shared<rt::Chan<std::string>>(4);
  StartConnected();

  // The prober changed its mind before the loop looked: the spare is dropped, the loop dials.
  p_.migrateCh->TrySend("198.51.100.77:443");
  ASSERT_GE(log_.Wait("migrate: ready 198.51.100.77:443 (10.90.0.2/24) — swapping now"), 0);
  ASSERT_GE(log_.Wait("tun: tunnel lost, reconnecting…"), 0);
  PassDelay(1, "2s", 2s);
  ASSERT_GE(log_.Wait("tun: connected — 10.90.0.2/24 gw=10.90.0.1 via 203.0.113.5:443 (attempt 2)"),
            0);
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->Done().Fired());
  }

  WaitLive();
  p_.serverVal->Store("198.51.100.9:443");
  p_.migrateCh->TrySend("198.51.100.9:443");
  ASSERT_GE(log_.Wait("tun: seamless migration → 10.90.0.2/24 gw=10.90.0.1 via 198.51.100.9:443"),
            0);
  // The adopted spare's relay starts right after the line.
  for (int i = 0; i < 1000 && host_.Count("RelayWithPeers") < 3; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host_.Count("RelayWithPeers"), 3);
  EXPECT_EQ(st_->State(), "connected");
  auto ev = prober_->Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "connected migrated to 198.51.100.9:443"), ev.end());
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_EQ(dialOK_, 0);  // both dials were the loop's own; the spare needed none
    EXPECT_EQ(st_->Conn(), made.back());
  }
  signals_->TrySend(15);
  spares.HangUp();
  HangUp();
  runner_.join();
}

// The data-path watch runs with the session: reports failing while "connected" end the
// connection, and the loop rebuilds routes and DNS before it reconnects.
TEST_F(TUNLoop, StalledDataPathForcesAFullReset) {
  rt::FakeClock& watchClock = watchClock_;
  deps_.watchClock = &watchClock;
  StartConnected();
  prober_->reportFailures = 2;
  // The data-path tick: the wake detectors wait for the kernel's word of a clock jump instead.
  ASSERT_TRUE(watchClock.WaitForTimers(1));
  watchClock.Advance(tunStallCheck);
  ASSERT_GE(log_.Wait("tun: connected but nothing is getting through (2 reports failed in a row) — "
                      "full reset"),
            0);
  ASSERT_GE(log_.Wait("tun: tunnel lost, reconnecting…"), 0);
  PassDelay(1, "2s", 2s);
  ASSERT_GE(log_.Wait("tun: rebuilding routes and DNS after a dead data path"), 0);
  ASSERT_GE(log_.Wait("tun: connected — 10.90.0.2/24 gw=10.90.0.1 via 203.0.113.5:443 (attempt 2)"),
            0);
  auto ev = prober_->Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "tunnel_stalled 2 reports failed"), ev.end());
}

// A sleep longer than the connection's life drops it; the reconnect right after the wake does
// not count as a reconnect of its own.
TEST_F(TUNLoop, WakeDropsAConnectionFromBeforeTheSleepAndRetriesAtOnce) {
  rt::FakeClock& watchClock = watchClock_;
  deps_.watchClock = &watchClock;
  auto wakes = std::make_shared<rt::Chan<Duration>>(1);
  deps_.wakes = [wakes](const rt::ContextPtr&) { return wakes; };
  StartConnected();
  // 40 s pass on the wall clock, all of them asleep.
  watchClock.Advance(40s);
  wakes->TrySend(40s);
  ASSERT_GE(log_.Wait("tun: system resumed after 40s suspended — re-checking tunnel"), 0);
  ASSERT_GE(log_.Wait("tun: retrying now (system just resumed)"), 0);
  ASSERT_GE(log_.Wait("tun: connected — 10.90.0.2/24 gw=10.90.0.1 via 203.0.113.5:443 (attempt 2)"),
            0);
  EXPECT_EQ(st_->Reconnects(), 0);
  auto ev = prober_->Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "resume suspended 40s"), ev.end());
}

// With no tunnel up, a routing change retries at once (keeping the backoff); a second change on
// the same uplink within a minute does not.
TEST_F(TUNLoop, RoutingChangeRetriesAtOnceOncePerUplinkAndMinute) {
  rt::FakeClock& watchClock = watchClock_;
  deps_.watchClock = &watchClock;
  Start();
  ASSERT_GE(log_.Wait("tun: reconnect attempt 1 in 2s…"), 0);
  host_.changes->TrySend({});
  ASSERT_GE(log_.Wait("tun: routing table changed"), 0);
  ASSERT_GE(log_.Wait("tun: retrying now (routing table changed)"), 0);
  // A kick neither doubles the delay nor starts it over.
  ASSERT_GE(log_.Wait("tun: reconnect attempt 2 in 2s…"), 0);
  host_.changes->TrySend({});
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(2s);
  ASSERT_GE(log_.Wait("tun: reconnect attempt 3 in 4s…"), 0);
  EXPECT_EQ(log_.Count("tun: routing table changed"), 1);
  Stop();
}

struct FailOpenCase {
  const char* name;
  bool killSwitch;
  std::string split;
  bool failsOpen;
  // Failure messages name the case instead of dumping its bytes.
  friend void PrintTo(const FailOpenCase& c, std::ostream* os) { *os << c.name; }
};

class TUNFailOpen : public TUNLoop, public ::testing::WithParamInterface<FailOpenCase> {};

TEST_P(TUNFailOpen, RoutesComeOffOnlyPast45sOfFullTunnelOutageWithoutKillSwitch) {
  p_.killSwitchEnabled = GetParam().killSwitch;
  host_.assignment.SplitRoutes = GetParam().split;
  dialOK_ = 1;
  Start();
  ASSERT_GE(log_.Wait("tun: tunnel lost, reconnecting…"), 0);
  // Outage starts at the first retry phase: 2+4+8+16 = 30 s (no fail-open); the routes come
  // off at 45 s, in the middle of the next wait, not at its end (62 s).
  PassDelay(1, "2s", 2s);
  PassDelay(2, "4s", 4s);
  PassDelay(3, "8s", 8s);
  PassDelay(4, "16s", 16s);
  ASSERT_GE(log_.Wait("tun: reconnect attempt 5 in 32s…"), 0);
  EXPECT_EQ(log_.Count("restoring direct internet"), 0);
  EXPECT_EQ(host_.Count("RemoveRoutes"), 0);
  ASSERT_TRUE(clock_.WaitForTimers(GetParam().failsOpen ? 2 : 1));
  clock_.Advance(14s);
  EXPECT_EQ(log_.Count("restoring direct internet"), 0);
  clock_.Advance(1s);
  if (GetParam().failsOpen) {
    ASSERT_GE(log_.Wait("tun: no tunnel for 45s — restoring direct internet while we keep "
                        "retrying (traffic is NOT tunnelled until it reconnects)"),
              0);
  }
  clock_.Advance(17s);
  ASSERT_GE(log_.Wait("tun: reconnect attempt 6 in 1m0s…"), 0);
  if (GetParam().failsOpen) {
    EXPECT_EQ(log_.Count("restoring direct internet"), 1);
    EXPECT_EQ(host_.Count("RemoveRoutes utun7 203.0.113.5 192.168.1.1 en0"), 1);
    auto ev = prober_->Events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "fail_open down 45s"), ev.end());
    PassDelay(6, "1m0s", 60s);
    ASSERT_GE(log_.Wait("tun: reconnect attempt 7 in 1m0s…"), 0);
    EXPECT_EQ(log_.Count("restoring direct internet"), 1);  // once per outage
  } else {
    EXPECT_EQ(log_.Count("restoring direct internet"), 0);
    EXPECT_EQ(host_.Count("RemoveRoutes"), 0);
  }
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, TUNFailOpen,
                         ::testing::Values(FailOpenCase{"FullTunnel", false, "", true},
                                           FailOpenCase{"KillSwitch", true, "", false},
                                           FailOpenCase{"SplitRoutes", false, "10.0.0.0/8", false}),
                         CaseName());

// Under a live tunnel the routes are repaired when the kernel reports a change: the loop's clock
// never moves here, so no period can be what starts a repair.
TEST_F(TUNLoop, RouteRepairFollowsRoutingNoticesWhileTheSessionRuns) {
  dialOK_ = 1;
  host_.blockRelay = true;
  host_.repairChanges = true;
  Start();
  ASSERT_GE(log_.Wait("tun: connected — "), 0);
  WaitLive();
  int last = -1;
  for (int i = 1; i <= 2; ++i) {
    host_.changes->TrySend({});
    last = log_.Wait("tun: repaired routes under the live tunnel", static_cast<size_t>(last + 1));
    ASSERT_GE(last, 0) << "notice " << i;
    EXPECT_EQ(host_.Count("RepairRoutes utun7 203.0.113.5 192.168.1.1 en0"), i);
  }
  EXPECT_EQ(host_.Count("RepairRoutes"), 2);
  // The server drops the session: the relay ends, and a change then is a retry, not a repair.
  {
    std::lock_guard<std::mutex> g(mu_);
    peers_.back()->Close();
  }
  ASSERT_GE(log_.Wait("tun: reconnect attempt 1 in 2s…"), 0);
  host_.changes->TrySend({});
  ASSERT_GE(log_.Wait("tun: routing table changed"), 0);
  ASSERT_GE(log_.Wait("tun: reconnect attempt 2 in 2s…"), 0);
  EXPECT_EQ(host_.Count("RepairRoutes"), 2);
  Stop();
}

TEST_F(TUNLoop, SignalRestoresKillSwitchDNSAndRoutesThenExitsZero) {
  p_.killSwitchEnabled = true;
  p_.tracker = host_.New();
  host_.assignment.DNSAddr = "10.90.0.1";
  dialOK_ = 1;
  Start();
  ASSERT_GE(log_.Wait("tun: kill switch enabled"), 0);
  ASSERT_GE(log_.Wait("tun: reconnect attempt 1 in 2s…"), 0);
  // The loopback API's /reach reads these; the tracker trusts only the tunnel's resolver.
  EXPECT_EQ(UplinkIface(), "en0");
  EXPECT_TRUE(KillSwitchOn());
  EXPECT_EQ(host_.Count("SetDNSServers 10.90.0.1"), 1);
  size_t before = host_.calls().size();
  Stop();
  EXPECT_EQ(exitCode_, 0);
  EXPECT_GE(log_.Wait("tun: shutting down, restoring DNS and routes…"), 0);
  auto calls = host_.calls();
  std::vector<std::string> after(calls.begin() + before, calls.end());
  // The routing-change watch subscribes from its own thread, at a moment of its own.
  std::erase(after, std::string("Changes"));
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], "DisableKillSwitch");
  EXPECT_EQ(after[1], "RestoreDNS");
  EXPECT_EQ(after[2], "RemoveRoutes utun7 203.0.113.5 192.168.1.1 en0  ");
  // The restore ran once: the return path does not load or unload anything again. Loaded
  // twice: before the first dial, and again over the session's routes.
  EXPECT_EQ(host_.Count("DisableKillSwitch"), 1);
  EXPECT_EQ(host_.Count("EnableKillSwitch"), 2);
  EXPECT_EQ(log_.Count("tun: kill switch disabled"), 1);
}

// The bypass manager is handed over once the first session has set up, so the first list of
// what the tunnel depends on that it gets already names the tunnel's gateway and resolver:
// before that, a listed domain answering with one of them would be routed direct.
TEST_F(TUNLoop, BypassLearnsWhatTheTunnelNeedsBeforeRoutingAnything) {
  p_.bypassDomains = {"direct.test"};
  host_.assignment.DNSAddr = "10.90.0.53";
  host_.blockRelay = true;
  dialOK_ = 1;
  Start();
  ASSERT_GE(log_.Wait("tun: connected — "), 0);
  std::vector<std::string> protects;
  for (const auto& c : host_.calls()) {
    if (c.rfind("BypassProtect", 0) == 0) protects.push_back(c);
  }
  ASSERT_FALSE(protects.empty());
  EXPECT_NE(protects[0].find("10.90.0.1"), std::string::npos) << protects[0];
  EXPECT_NE(protects[0].find("10.90.0.53"), std::string::npos) << protects[0];
  HangUp();
  Stop();
}

// A signal while a session is being set up: the set-up stops at its next step (no routes or DNS
// go in only to be undone), nothing says "connected" after "shutting down", and the run ends.
TEST_F(TUNLoop, SignalDuringSetUpStopsItWithoutConnecting) {
  host_.holdConfigure = true;
  dialOK_ = 1;
  Start();
  ASSERT_EQ(rt::WaitAnyUntil({&host_.configuring}, Clock_t::now() + 10s), 0);
  signals_->TrySend(15);
  ASSERT_GE(log_.Wait("tun: shutting down, restoring DNS and routes…"), 0);
  host_.letConfigure.Fire();
  runner_.join();
  EXPECT_EQ(exitCode_, 0);
  EXPECT_EQ(log_.Count("tun: connected"), 0);
  EXPECT_EQ(host_.Count("AddRoutes"), 0);
  EXPECT_EQ(host_.Count("SetDNS "), 0);
  EXPECT_EQ(host_.Count("RelayWithPeers"), 0);
}

// With the kill switch, the rules are in before the first dial and stay through every retry
// with the server unreachable; a leftover rule set is kept for them to replace. The list's
// addresses pass too (names would need a lookup the block stops). Without it, nothing is
// loaded, a leftover rule set is released, and nothing says "disabled".
class TUNKillSwitchStart : public TUNLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(TUNKillSwitchStart, InBeforeTheFirstDialAndThroughEveryRetry) {
  const bool on = GetParam();
  p_.killSwitchEnabled = on;
  p_.servers = {"203.0.113.5:443", "[2001:db8::5]:443", "vpn.example:443"};
  Start();
  ASSERT_GE(log_.Wait("tun: dial: dial tcp 203.0.113.5:443"), 0);
  PassDelay(1, "2s", 2s);
  PassDelay(2, "4s", 4s);
  ASSERT_GE(log_.Wait("tun: reconnect attempt 3 in 8s…"), 0);
  std::vector<std::string> ks;
  for (const auto& c : host_.calls()) {
    if (c.rfind("RecoverDNS", 0) == 0 || c.find("KillSwitch") != std::string::npos ||
        c.rfind("SetDirectPass", 0) == 0) {
      ks.push_back(c);
    }
  }
  const std::vector<std::string> want =
      on ? std::vector<std::string>{"RecoverDNS keep-kill-switch",
                                    "SetDirectPass servers 203.0.113.5,2001:db8::5",
                                    "EnableKillSwitch utun7 203.0.113.5"}
         : std::vector<std::string>{"RecoverDNS"};
  EXPECT_EQ(ks, want);
  if (on) {
    EXPECT_LT(log_.Wait("tun: kill switch enabled"), log_.Wait("tun: dial: "));
  }
  EXPECT_EQ(log_.Count("tun: kill switch enabled"), on ? 1 : 0);
  EXPECT_EQ(KillSwitchOn(), on);
  Stop();
  EXPECT_EQ(exitCode_, 0);
  EXPECT_EQ(host_.Count("DisableKillSwitch"), on ? 1 : 0);
  EXPECT_EQ(log_.Count("tun: kill switch disabled"), on ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(OnOff, TUNKillSwitchStart, ::testing::Bool());

// A kill switch that cannot be loaded at start (its state cannot be recorded, pf refuses it)
// ends the run before any dial: nothing of it is loaded and nothing is said to stay on.
TEST_F(TUNLoop, KillSwitchThatCannotLoadEndsTheStart) {
  SetFatalNote("");
  p_.killSwitchEnabled = true;
  host_.Fail("EnableKillSwitch",
             Error::New("kill switch: cannot record its state: create /tmp/x: no space left on "
                        "device (not enabled: after a crash nothing could lift it)"));
  Start();
  runner_.join();
  EXPECT_EQ(result_.Message(),
            "tun: kill switch: cannot record its state: create /tmp/x: no space left on device "
            "(not enabled: after a crash nothing could lift it)");
  EXPECT_EQ(log_.Count("tun: dial: "), 0);
  EXPECT_EQ(log_.Count("tun: kill switch enabled"), 0);
  EXPECT_EQ(FatalNote(), "");
  EXPECT_FALSE(KillSwitchOn());
}

struct ExitCase {
  const char* name;
  bool sessionFirst;  // a session came up (routes and kill switch in) before the failure
  bool fatalSignIn;
  std::string want;
  bool killSwitch = true;
  // Failure messages name the case instead of dumping its bytes.
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class TUNExit : public TUNLoop, public ::testing::WithParamInterface<ExitCase> {};

// The run ends with an error. The kill switch's rules stay in force after it (the next start's
// recovery releases them), and the entry is told to say so after the fatal line. Without the
// kill switch the host is restored as a signal restores it.
TEST_P(TUNExit, ReturnLeavesTheKillSwitchInForce) {
  SetFatalNote("");
  bool ks = GetParam().killSwitch;
  p_.killSwitchEnabled = ks;
  dialOK_ = GetParam().sessionFirst ? 2 : 1;
  if (!GetParam().fatalSignIn) {
    host_.Fail("AddRoutes", Error::New("another full-tunnel VPN owns 0/1 via utun3 — disconnect "
                                       "it first (Mikrotik/AnyConnect/etc)"));
  } else if (!GetParam().sessionFirst) {
    setupErr_ = Error::New("AUTH_ERR invalid or expired token");
  }
  Start();
  if (GetParam().sessionFirst) {
    if (ks) {
      ASSERT_GE(log_.Wait("tun: kill switch enabled"), 0);
    }
    ASSERT_GE(log_.Wait("tun: tunnel lost, reconnecting…"), 0);
    {
      std::lock_guard<std::mutex> g(mu_);
      setupErr_ = Error::New("AUTH_ERR invalid or expired token");
    }
    PassDelay(1, "2s", 2s);
  }
  runner_.join();
  EXPECT_EQ(result_.Message(), GetParam().want);
  EXPECT_EQ(host_.Count("DisableKillSwitch"), 0);
  EXPECT_EQ(host_.Count("RemoveRoutes"), ks ? 0 : 1);
  EXPECT_EQ(host_.Count("RestoreDNS") - host_.Count("RestoreDNSFor"), ks ? 0 : 1);
  EXPECT_EQ(log_.Count("tun: restoring DNS and routes…"), ks ? 0 : 1);
  // Loaded before the first dial, so a refusal at the first connection keeps it too.
  EXPECT_EQ(host_.Count("EnableKillSwitch"), !ks ? 0 : GetParam().sessionFirst ? 2 : 1);
  EXPECT_EQ(FatalNote(),
            !ks ? ""
                : "tun: kill switch stays on — all traffic stays blocked until nv-client runs "
                  "again; `sudo nv-client -mode tun` lifts it");
  EXPECT_EQ(log_.Count("tun: kill switch disabled"), 0);
  EXPECT_EQ(UplinkIface(), "");  // /reach answers "not connected" again
  EXPECT_FALSE(KillSwitchOn());
  EXPECT_GE(host_.Count("RemoveTunnelService utun7"), 1);
  EXPECT_EQ(exitCode_, -1);
  if (GetParam().fatalSignIn) {
    auto ev = prober_->Events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "auth_rejected " + GetParam().want.substr(5)),
              ev.end());
    EXPECT_EQ(ev.back(), "flush");
  }
  SetFatalNote("");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TUNExit,
    ::testing::Values(
        ExitCase{"RefusedReconnect", true, true, "tun: auth: AUTH_ERR invalid or expired token"},
        ExitCase{"FatalFirstSignIn", false, true, "tun: auth: AUTH_ERR invalid or expired token"},
        ExitCase{"FirstRoutes", false, false,
                 "tun: add routes: another full-tunnel VPN owns 0/1 via utun3 — disconnect it "
                 "first (Mikrotik/AnyConnect/etc)"},
        ExitCase{"RefusedReconnectNoKillSwitch", true, true,
                 "tun: auth: AUTH_ERR invalid or expired token", false},
        ExitCase{"FirstRoutesNoKillSwitch", false, false,
                 "tun: add routes: another full-tunnel VPN owns 0/1 via utun3 — disconnect it "
                 "first (Mikrotik/AnyConnect/etc)",
                 false}),
    CaseName());

// A host step that runs after the shutdown restore changes nothing.
TEST(TUNHostSerialisation, StepsAfterTheRestoreAreNoOps) {
  hostnet::FakeHostNet h;
  TUNHost host({h.Set(), nullptr, "utun7", "203.0.113.5", true});
  host.SetUplink("192.168.1.1", "en0", "");
  host.ShutdownRestore();
  size_t n = h.calls().size();
  auto pair = net::SocketPair();
  auto conn =
      tunnel::Conn::NewConn(pair->first, *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 7)));
  Error fatal;
  EXPECT_EQ(host.SessionSetup(h.assignment, false, *conn, &fatal), TUNHost::SetupResult::kGiveUp);
  host.FailOpen();
  host.DeadPathRebuild();
  host.UplinkRefresh("uplink changed");
  host.ShutdownRestore();
  EXPECT_EQ(h.calls().size(), n);
  EXPECT_TRUE(conn->Done().Fired());
}

// Another server of the list gets its own route past the tunnel once the half-default routes
// are in (and through the kill switch), once per installation of those routes.
TEST(TUNHostServerRoutes, OtherServersAreRoutedPastTheTunnel) {
  LogLines log;
  hostnet::FakeHostNet h;
  TUNHost host({h.Set(), nullptr, "utun7", "203.0.113.5", true});
  host.SetUplink("192.168.1.1", "en0", "");
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& c : h.calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  };
  host.RouteToServer("198.51.100.9");  // no routes yet: nothing sends it into the tunnel
  EXPECT_EQ(count("AddServerRoute"), 0);

  ConnPool conns;
  Error fatal;
  ASSERT_EQ(host.SessionSetup(h.assignment, false, *conns.New(), &fatal),
            TUNHost::SetupResult::kOK);
  ASSERT_EQ(count("EnableKillSwitch"), 1);
  host.RouteToServer("203.0.113.5");  // the start-up server has its route already
  host.RouteToServer("198.51.100.9");
  host.RouteToServer("198.51.100.9");
  EXPECT_EQ(count("AddServerRoute"), 1);
  EXPECT_EQ(count("AddServerRoute 198.51.100.9 192.168.1.1"), 1);
  EXPECT_EQ(count("EnableKillSwitch"), 2);  // reloaded to let it through
  EXPECT_GE(log.Wait("tun: server route 198.51.100.9 via 192.168.1.1"), 0);

  h.Fail("AddServerRoute", Error::New("add server route 198.51.100.10: exit status 1"));
  host.RouteToServer("198.51.100.10");
  EXPECT_GE(log.Wait("tun: server route 198.51.100.10: add server route 198.51.100.10: exit "
                     "status 1"),
            0);
  EXPECT_EQ(count("EnableKillSwitch"), 2);

  // The routes come off (fail-open): the next installation routes the server again.
  host.FailOpen();
  host.RouteToServer("198.51.100.9");
  EXPECT_EQ(count("AddServerRoute 198.51.100.9"), 1);
  ASSERT_EQ(host.SessionSetup(h.assignment, false, *conns.New(), &fatal),
            TUNHost::SetupResult::kOK);
  host.RouteToServer("198.51.100.9");
  EXPECT_EQ(count("AddServerRoute 198.51.100.9"), 2);
  host.ShutdownRestore();
  conns.HangUp();
}

// The session left the system DNS with another VPN; when that VPN's DNS stops answering the
// session moves the system to the tunnel's DNS.
TEST(TUNHostOtherVPNDNS, DeadOtherVPNDNSMovesTheSystemToTheTunnelsDNS) {
  LogLines log;
  rt::FakeClock clock;
  hostnet::FakeHostNet h;
  h.alongside = "utun3";
  TUNHost::Config cfg{h.Set(), &clock, "utun7", "203.0.113.5", false};
  cfg.dnsCheck = [](const rt::ContextPtr&) {
    return Error::New("lookup www.apple.com: i/o timeout");
  };
  TUNHost host(cfg);
  host.SetUplink("192.168.1.1", "en0", "");
  ConnPool conns;
  auto a = h.assignment;
  a.DNSAddr = "10.90.0.1";
  Error fatal;
  ASSERT_EQ(host.SessionSetup(a, false, *conns.New(), &fatal), TUNHost::SetupResult::kOK);
  ASSERT_GE(log.Wait("tun: leaving system DNS with utun3"), 0);
  host.StartSessionTasks("203.0.113.5:443");
  ASSERT_GE(log.Wait("tun: system DNS check 1/2 via utun3 failed: lookup www.apple.com: i/o "
                     "timeout"),
            0);
  ASSERT_TRUE(clock.WaitForTimers(2));  // the re-check and route repair
  clock.Advance(otherVPNDNSRetry);
  ASSERT_GE(log.Wait("tun: utun3's DNS does not answer (paused or reconnecting?) — using this "
                     "tunnel's DNS for this session"),
            0);
  host.StopSessionTasks();
  // Through the local forwarder to the tunnel's DNS, with the after-failure form.
  auto calls = h.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DnsNew 127.0.0.1:53 10.90.0.1"), calls.end());
  EXPECT_EQ(calls.back(), "SetDNSAfterFailure 127.0.0.1");
  host.ShutdownRestore();
  conns.HangUp();
}

// An assignment that names no DNS server: a full tunnel still takes the system's DNS, through
// the forwarder to its default resolver (inside the tunnel), and says so once; a split tunnel
// leaves DNS alone.
TEST(TUNHostDefaultDNS, FullTunnelWithoutADNSServerUsesTheForwardersDefault) {
  const std::string line = "tun: the server named no DNS server — names go through the tunnel "
                           "to 1.1.1.1:53";
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "full");
    LogLines log;
    hostnet::FakeHostNet h;
    TUNHost host({h.Set(), nullptr, "utun7", "203.0.113.5", false});
    host.SetUplink("192.168.1.1", "en0", "");
    ConnPool conns;
    auto a = h.assignment;
    a.DNSAddr.clear();
    if (split) a.SplitRoutes = "10.0.0.0/8";
    Error fatal;
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(host.SessionSetup(a, false, *conns.New(), &fatal), TUNHost::SetupResult::kOK);
      host.ReconnectDNSReset();
    }
    auto calls = h.calls();
    auto count = [&](const std::string& c) { return std::count(calls.begin(), calls.end(), c); };
    EXPECT_EQ(count("DnsNew 127.0.0.1:53 1.1.1.1:53"), split ? 0 : 1);
    EXPECT_EQ(count("SetDNS 127.0.0.1"), split ? 0 : 2);
    EXPECT_EQ(log.Count(line), split ? 0 : 1);
    host.ShutdownRestore();
    conns.HangUp();
  }
}

TEST(TUNSetupHelpers, KicksFramesAndClassifiers) {
  EXPECT_EQ(KickString(kickResume), "system just resumed");
  EXPECT_EQ(KickString(kickRoutes), "routing table changed");
  EXPECT_EQ(KickString(7), "system just resumed");
  EXPECT_EQ(tunAnnounceFrame(false), "TUN");
  EXPECT_EQ(tunAnnounceFrame(true), "TUN block-trackers=1");
  EXPECT_EQ(tunAnnounceFrame(true).size(), 20u);

  EXPECT_EQ(dialTargetIP(Error::New("dial tcp 203.0.113.5:443: connect: network is unreachable")),
            "203.0.113.5");
  EXPECT_EQ(dialTargetIP(Error::New("dial tcp6 [2001:db8::1]:443: connect: no route to host")),
            "2001:db8::1");
  EXPECT_EQ(dialTargetIP(Error::New("tls: handshake failure")), "");

  EXPECT_TRUE(isStaleRouteError(Error::New("connect: Network is unreachable")));
  EXPECT_TRUE(isStaleRouteError(Error::New("bind: can't assign requested address")));
  EXPECT_FALSE(isStaleRouteError(Error::New("connection refused")));

  EXPECT_TRUE(signInNetworkFailure(Error::Wrap("read token reply", ErrEOF)));
  EXPECT_TRUE(signInNetworkFailure(Error::FromErrno("read", ECONNRESET)));
  EXPECT_TRUE(signInNetworkFailure(Error::New("read: unexpected eof")));
  EXPECT_FALSE(signInNetworkFailure(Error::New("authentication rejected")));
  EXPECT_FALSE(signInNetworkFailure(Error()));
}

TEST(TUNSetupHelpers, UplinkWaits) {
  rt::FakeClock clock;
  rt::Event quit;
  int calls = 0;
  EXPECT_TRUE(waitForUplink(
      [&]() -> Result<hostnet::Uplink> {
        ++calls;
        return hostnet::Uplink{"192.168.1.1", "en0"};
      },
      quit, 8s, clock));
  EXPECT_EQ(calls, 1);

  std::atomic<int> polls{0};
  std::thread t([&] {
    EXPECT_FALSE(waitForUplink(
        [&]() -> Result<hostnet::Uplink> {
          ++polls;
          return Error::New("no default gateway found");
        },
        quit, 8s, clock));
  });
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(500ms);
  }
  t.join();
  EXPECT_EQ(polls, 18);  // at 0, 0.5 s ... 8.5 s: every 500 ms until past the deadline

  LogLines log;
  int tries = 0;
  std::vector<Duration> slept;
  auto up = awaitFirstUplink(
      [&]() -> Result<hostnet::Uplink> {
        if (++tries < 3) return Error::New("no default gateway found");
        return hostnet::Uplink{"10.0.0.1", "en1"};
      },
      2s, [&](Duration d) { slept.push_back(d); });
  EXPECT_EQ(up.gateway, "10.0.0.1");
  EXPECT_EQ(slept, std::vector<Duration>({2s, 2s}));
  EXPECT_EQ(log.Count("tun: no network yet (no default gateway found) — waiting for it"), 1);
  EXPECT_EQ(log.Count("tun: network is back"), 1);
}

// The migrator with a prepare function the test answers by hand, one call at a time.
class Migrator : public ::testing::Test {
 protected:
  using Outcome = Result<std::shared_ptr<TunMigration>>;
  struct Call {
    std::string server;
    rt::ContextPtr ctx;
    std::shared_ptr<rt::Chan<Outcome>> answer;
  };
  void SetUp() override {
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
    runner_ = std::thread([this] {
      runTUNMigrator(ctx_, requests_, pending_, st_,
                     [this](const rt::ContextPtr& c, const std::string& s) -> Outcome {
                       auto answer = std::make_shared<rt::Chan<Outcome>>(1);
                       calls_.Send(Call{s, c, answer});
                       return *answer->Recv();
                     });
    });
  }
  void TearDown() override {
    cancel_();
    // Attempts still waiting for an answer are joined by the migrator.
    while (auto c = calls_.RecvDeadline(Clock_t::now() + 100ms)) {
      c->answer->Send(Error::New("test over"));
    }
    runner_.join();
    conns_.HangUp();
  }
  Call Request(const std::string& server) {
    EXPECT_TRUE(requests_.Send(server));
    auto c = calls_.RecvDeadline(Clock_t::now() + 10s);
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ(c->server, server);
    return *c;
  }

  LogLines log_;
  ConnPool conns_;
  TunnelStatus st_;
  rt::Chan<std::string> requests_{4};
  PendingMigration pending_;
  rt::Chan<Call> calls_{8};
  rt::ContextPtr ctx_;
  rt::CancelFunc cancel_;
  std::thread runner_;
};

// A ready spare fills the slot and ends the connection that was live; a failed one is logged
// and ends it too, so the loop reconnects; with nothing live nothing is closed.
TEST_F(Migrator, ResultFillsTheSlotOrIsLoggedAndEndsTheLiveConnection) {
  auto live = conns_.New();
  st_.SetConn(live);
  auto c = Request("198.51.100.9:443");
  auto spare = conns_.Spare("198.51.100.9:443");
  c.answer->Send(spare);
  ASSERT_GE(log_.Wait("migrate: ready 198.51.100.9:443 (10.90.0.9/24) — swapping now"), 0);
  EXPECT_TRUE(ClosedSoon(live));
  EXPECT_EQ(pending_.load(), spare);
  EXPECT_FALSE(spare->conn->Done().Fired());

  live = conns_.New();
  st_.SetConn(live);
  c = Request("198.51.100.10:443");
  EXPECT_TRUE(ClosedSoon(spare->conn));  // a new request drops the unadopted spare
  EXPECT_EQ(pending_.load(), nullptr);
  c.answer->Send(Error::Wrap("auth", Error::New("AUTH_ERR invalid or expired token")));
  ASSERT_GE(log_.Wait("migrate: prepare 198.51.100.10:443: auth: AUTH_ERR invalid or expired "
                      "token"),
            0);
  EXPECT_TRUE(ClosedSoon(live));
  EXPECT_EQ(pending_.load(), nullptr);

  st_.SetConn(nullptr);
  c = Request("198.51.100.11:443");
  auto waiting = conns_.Spare("198.51.100.11:443");
  c.answer->Send(waiting);
  ASSERT_GE(log_.Wait("migrate: ready 198.51.100.11:443"), 0);
  EXPECT_EQ(pending_.load(), waiting);
  EXPECT_FALSE(waiting->conn->Done().Fired());
}

// Two requests in quick succession: the first attempt is cancelled and its late spare closed;
// only the second fills the slot.
TEST_F(Migrator, ANewerRequestCancelsTheAttemptInFlight) {
  auto live = conns_.New();
  st_.SetConn(live);
  auto first = Request("198.51.100.9:443");
  auto second = Request("198.51.100.10:443");
  EXPECT_TRUE(first.ctx->IsDone());
  EXPECT_FALSE(second.ctx->IsDone());
  auto late = conns_.Spare("198.51.100.9:443");
  first.answer->Send(late);
  EXPECT_TRUE(ClosedSoon(late->conn));
  EXPECT_FALSE(live->Done().Fired());
  auto spare = conns_.Spare("198.51.100.10:443");
  second.answer->Send(spare);
  ASSERT_GE(log_.Wait("migrate: ready 198.51.100.10:443"), 0);
  EXPECT_EQ(pending_.load(), spare);
  EXPECT_EQ(log_.Count("migrate: ready 198.51.100.9:443"), 0);
  EXPECT_TRUE(ClosedSoon(live));
}

// Ending the session cancels the attempt in flight and closes the pending spare.
TEST_F(Migrator, EndOfSessionCancelsTheAttemptAndClosesThePendingSpare) {
  auto c = Request("198.51.100.9:443");
  auto spare = conns_.Spare("198.51.100.9:443");
  c.answer->Send(spare);
  ASSERT_GE(log_.Wait("migrate: ready 198.51.100.9:443"), 0);
  // The loop adopts that spare; another request is in flight when the session ends.
  auto adopted = pending_.exchange(nullptr);
  auto dialling = Request("198.51.100.10:443");
  cancel_();
  EXPECT_TRUE(rt::WaitAnyUntil({&dialling.ctx->Done()}, Clock_t::now() + 10s) == 0);
  auto late = conns_.Spare("198.51.100.10:443");
  dialling.answer->Send(late);
  runner_.join();
  runner_ = std::thread([] {});
  EXPECT_TRUE(ClosedSoon(late->conn));
  EXPECT_EQ(pending_.load(), nullptr);
  EXPECT_FALSE(adopted->conn->Done().Fired());  // the loop owns what it took out
}

// The spare's set-up: every failure names its step and leaves nothing open.
TEST(PrepareTUNMigration, StepsAndTheirErrors) {
  struct Case {
    std::string name;
    bool cancelled = false;
    bool dialFails = false;
    Error signIn;
    Error handshake;
    std::string want;  // error text; empty: a spare
  };
  const std::vector<Case> cases = {
      {"ok"},
      {"cancelled", true, false, {}, {}, "context canceled"},
      {"dial", false, true, {}, {}, "dial: dial tcp 198.51.100.9:443: connect: connection refused"},
      {"auth",
       false,
       false,
       Error::New("AUTH_ERR invalid or expired token"),
       {},
       "auth: AUTH_ERR invalid or expired token"},
      {"handshake",
       false,
       false,
       {},
       Error::New("ERR: no addresses left"),
       "ERR: no addresses left"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    hostnet::FakeHostNet host;
    if (tc.handshake) host.Fail("Handshake", tc.handshake);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    if (tc.cancelled) cancel();
    std::shared_ptr<net::FdConn> peer;
    int dials = 0;
    auto dial = [&](const std::string& s) -> Result<net::StreamConnPtr> {
      ++dials;
      if (tc.dialFails) return Error::New("dial tcp " + s + ": connect: connection refused");
      auto pair = net::SocketPair();
      peer = pair->second;
      return net::StreamConnPtr(pair->first);
    };
    TUNSetupArgs a;
    a.tun = &host;
    a.signIn = [&](tunnel::Conn&) { return tc.signIn; };
    auto r = prepareTUNMigration(ctx, "198.51.100.9:443", dial, a);
    if (tc.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->server, "198.51.100.9:443");
      EXPECT_EQ((*r)->assignment.CIDR, "10.90.0.2/24");
      // Ending the context after the set-up no longer touches the spare.
      cancel();
      EXPECT_FALSE((*r)->conn->Done().Fired());
      (*r)->conn->Close();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.want);
      EXPECT_EQ(dials, tc.cancelled ? 0 : 1);
      if (peer) {
        uint8_t b[64];
        net::IoResult rr;
        do rr = peer->Read(b);
        while (!rr.err);
        EXPECT_TRUE(rr.err.Is(ErrEOF)) << rr.err.Message();  // our end was closed
      }
    }
    cancel();
  }
}

TEST(RotationPlan, DueOnlyPastALimitAndWhileTrafficFlows) {
  const Time t0 = Time(std::chrono::hours(1000));
  rotationPlan p{nullptr, t0, 0, 1000s, 200LL << 20};
  struct Case {
    const char* name;
    Duration age;
    int64_t moved;
    Duration quiet;
    bool due;
  };
  const Case cases[] = {
      {"under both limits", 999s, 0, 2s, false},
      {"past the age, idle for a minute", 1000s, 0, 60s, false},
      {"past the age, in a lull", 1000s, 0, 2s, true},
      {"past the age, steady traffic", 1000s, 0, 1s, false},
      {"120 s past the age, steady traffic", 1120s, 0, 1s, true},
      {"1.2 x the volume, steady traffic", 10s, 240LL << 20, 1s, true},
      {"just under 1.2 x the volume", 10s, (240LL << 20) - 1, 1s, false},
      {"1.2 x the volume, idle", 10s, 240LL << 20, 61s, false},
  };
  for (const auto& c : cases) {
    Time now = t0 + c.age;
    EXPECT_EQ(p.due(now, c.moved, now - c.quiet), c.due) << c.name;
  }
}

TEST(RotationPlan, LimitsFallInTheirRanges) {
  auto low = newRotationPlan(nullptr, Time{}, 7, [](int64_t) { return int64_t{0}; });
  auto high = newRotationPlan(nullptr, Time{}, 7, [](int64_t n) { return n - 1; });
  EXPECT_EQ(low.maxAge, 600s);
  EXPECT_EQ(low.maxBytes, 104857600);
  EXPECT_EQ(high.maxAge, 1800s - 1ns);
  EXPECT_EQ(high.maxBytes, 1073741823);
  EXPECT_EQ(low.startBytes, 7);
  for (int i = 0; i < 100; ++i) {
    auto p = newRotationPlan(nullptr, Time{}, 0);
    EXPECT_TRUE(p.maxAge >= 600s && p.maxAge < 1800s);
    EXPECT_TRUE(p.maxBytes >= 104857600 && p.maxBytes < 1073741824);
  }
}

// The rotation task on a fake clock: asks once due, gives up after 30 s and pauses 5 min, asks
// again (not while the queue is full), sees the new connection, and ends when switched off.
TEST(Rotation, AsksWhenDueBacksOffAndSeesTheNewConnection) {
  LogLines log;
  rt::FakeClock clock;
  ConnPool conns;
  TunnelStatus st;
  tunnel::ByteCounters counters;
  rt::Chan<std::string> requests(4);
  std::atomic<bool> rotating{false}, disabled{false};
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto c1 = conns.New();
  st.SetConn(c1);
  std::thread task([&] {
    runRotation(
        ctx, st, counters, [] { return std::string("203.0.113.5:443"); }, requests, rotating,
        disabled, clock);
  });
  // Lets d pass one tick at a time (the task's ticker is re-armed after each, so a longer step
  // would race it), with `traffic` bytes moving just before the last tick.
  auto pass = [&](Duration d, int64_t traffic) {
    for (Duration left = d; left > Duration::zero(); left -= rotateTick) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      if (left == rotateTick) counters.In += traffic;
      clock.Advance(rotateTick);
    }
    ASSERT_TRUE(clock.WaitForTimers(1));  // the last tick has been handled
  };
  pass(1s, 0);      // the plan is made
  pass(1920s, 10);  // well past any age limit, traffic flowing
  ASSERT_GE(log.Wait("tun: rotating the connection (age 32m0s, 0 MB)"), 0);
  EXPECT_TRUE(rotating.load());
  EXPECT_EQ(requests.Len(), 1u);

  pass(31s, 10);
  ASSERT_GE(log.Wait("tun: rotation did not land in 30s — keeping this connection, next try in "
                     "5m0s"),
            0);
  EXPECT_FALSE(rotating.load());
  pass(1s, 10);   // due, but paused
  pass(300s, 0);  // the pause is over, but the connection is idle
  pass(1s, 0);
  EXPECT_EQ(requests.Len(), 1u);
  for (int i = 0; i < 3; ++i) requests.TrySend("x");
  pass(1s, 10);  // due, queue full: asked again next tick, without a line
  EXPECT_EQ(log.Count("tun: rotating the connection"), 1);
  requests.TryRecv();
  pass(1s, 10);
  ASSERT_GE(log.Wait("tun: rotating the connection (age 37m35s, 0 MB)"), 0);
  EXPECT_EQ(requests.Len(), 4u);

  st.SetConn(conns.New());
  pass(1s, 10);
  ASSERT_GE(log.Wait("tun: connection rotated"), 0);
  EXPECT_FALSE(rotating.load());

  disabled.store(true);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  task.join();
  cancel();
  conns.HangUp();
}

TEST(Rotation, AwaitRotationWaitsFiveSecondsForTheSpare) {
  rt::FakeClock clock;
  PendingMigration pending;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = awaitRotation(pending, clock); });
  Duration waited{};
  while (result.load() < 0) {
    if (!clock.WaitForTimers(1, std::chrono::milliseconds(50))) continue;
    clock.Advance(20ms);
    waited += 20ms;
  }
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(waited, 5s);

  pending.store(std::make_shared<TunMigration>());
  result = -1;
  std::thread quick([&] { result = awaitRotation(pending, clock); });
  quick.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(TUNLoop, RotationStartsOnlyWithByteCounters) {
  p_.rotate = true;
  p_.counters = std::make_shared<tunnel::ByteCounters>();
  Start();
  ASSERT_GE(log_.Wait("tun: connection rotation on (10m0s–30m0s or 100 MB–1024 MB per connection)"),
            0);
  Stop();
}

// The mesh side as the loop sees it: only its direct-address reports matter here.
class FakeMesh : public MeshRouter {
 public:
  rt::Chan<hostnet::Packet>& IncomingCh() override { return in_; }
  std::pair<hostnet::FrameConn*, bool> Route(const std::string&) override { return {nullptr, false}; }
  void Assigned(const std::string&) override {}
  void OnDirect(std::function<void(const std::vector<std::string>&)> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    fn_ = std::move(fn);
  }
  int LocalPort() override { return 41641; }
  // What the manager does when a link goes direct or falls back.
  bool Report(const std::vector<std::string>& addrs) {
    std::lock_guard<std::mutex> g(mu_);
    if (fn_) fn_(addrs);
    return static_cast<bool>(fn_);
  }

 private:
  rt::Chan<hostnet::Packet> in_{1};
  std::mutex mu_;
  std::function<void(const std::vector<std::string>&)> fn_;
};

TEST_F(TUNLoop, PeersDirectEndpointsPassTheKillSwitchUntilTheRunEnds) {
  auto mesh = std::make_shared<FakeMesh>();
  p_.peers = mesh;
  p_.killSwitchEnabled = true;
  StartConnected();
  ASSERT_TRUE(mesh->Report({"198.51.100.20:5000", "[2001:db8::7]:5001"}));
  ASSERT_TRUE(mesh->Report({"198.51.100.21:5000"}));
  signals_->TrySend(15);
  HangUp();
  runner_.join();
  std::vector<std::string> passes;
  for (const auto& c : host_.calls()) {
    if (c.rfind("SetPeerPass", 0) == 0 || c.rfind("SetDirectPass", 0) == 0) passes.push_back(c);
  }
  const std::vector<std::string> want = {"SetPeerPass 41641 ",
                                         "SetPeerPass 41641 198.51.100.20:5000,[2001:db8::7]:5001",
                                         "SetPeerPass 41641 198.51.100.21:5000", "SetPeerPass 0 "};
  EXPECT_EQ(passes, want);
  EXPECT_FALSE(mesh->Report({"198.51.100.22"}));  // no longer listening
}

}  // namespace
}  // namespace nv::clientapp
