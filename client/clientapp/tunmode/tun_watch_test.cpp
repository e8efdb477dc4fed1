/*
 * Checks the data-path watcher, the VPN DNS watcher and resolvesAny without waiting out their real
 * periods. Each watcher runs on its own thread against an ArmRecorder, which forwards to a
 * FakeClock and notes the length of each timer the watcher arms. A test sets the inputs, advances
 * the clock, waits until the next arming shows that the watcher is idle again, and only then reads
 * logs, events and recorded checks. Advancing before that arming would race with the watcher's own
 * reading of the clock. The resolvesAny tests need no clock and call it directly, mostly with a
 * table in place of the system resolver.
 */
#include "client/clientapp/tunmode/tun_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/testutil_log.h"
#include "client/clientapp/api/testutil_prober.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/testutil.h"
#include "common/log.h"

namespace nv::clientapp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tunnel::testing::RawTcpPair;
using tunnel::testing::TestCipher;

// Limits waits in real time, so a watcher that never arms or never ends fails its test instead of
// hanging the run.
constexpr auto kRealLimit = std::chrono::seconds(10);

// A FakeClock seen through a recorder of every timer the code under test arms (deadlines of
// derived contexts use AfterFunc and are not recorded). Once the n-th arming is seen, the code
// has finished everything it does before that wait, so the test may move the clock.
class ArmRecorder : public rt::Clock {
 public:
  explicit ArmRecorder(rt::FakeClock& fc) : fc_(fc) {}
  Time Now() override { return fc_.Now(); }
  rt::TimerPtr NewTimer(Duration d) override {
    // The timer is created before it is recorded: a test woken by the record may advance the clock
    // at once, and the timer must already be there to fire.
    auto t = fc_.NewTimer(d);
    std::lock_guard<std::mutex> g(mu_);
    arms_.push_back(d);
    cv_.notify_all();
    return t;
  }
  rt::TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    return fc_.AfterFunc(d, std::move(fn));
  }
  // The durations of all armings once there are at least n (fewer after the real-time limit).
  std::vector<Duration> WaitArms(size_t n) {
    // WaitArms(0) returns at once with the armings so far, which is how tests read the current
    // count. The list is never cleared, so n counts from the start of the fixture.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, kRealLimit, [&] { return arms_.size() >= n; });
    return arms_;
  }

 private:
  rt::FakeClock& fc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> arms_;
};

// Stands in for the prober with a failure count the test sets. The count is atomic and the events
// are locked because the test thread and the watcher's thread both use them.
class StallProber : public StubProber {
 public:
  void RecordEvent(const std::string& kind, const std::string& note) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(kind + " / " + note);
  }
  int64_t ConsecutiveReportFailures() override { return failures.load(); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }

  std::atomic<int64_t> failures{0};
  std::mutex mu;
  std::vector<std::string> events;
};

// watchDataPath on its own task, with the session record, a prober and a live connection.
class DataPathWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Meets the conditions for a forced reset except the failure count, which stays 0 until a test
    // raises it.
    st_.SetState("connected");
    st_.SetProber(prober_);
    st_.SetConn(NewLiveConn());
  }
  void TearDown() override {
    stop_();
    // The watcher uses the clock, the status and the recorder by reference, so it must end before
    // the fixture's members go. joinable() is false when a test never called Start or has already
    // joined the task itself.
    if (task_.joinable()) task_.join();
    for (auto& c : conns_) c->Close();
  }

  std::shared_ptr<tunnel::Conn> NewLiveConn() {
    auto [a, b] = RawTcpPair();
    auto c = tunnel::Conn::NewConn(a, TestCipher());
    // Both ends stay in conns_, so the peer remains open for the whole test and the watcher is
    // what closes the returned end.
    conns_.push_back(c);
    conns_.push_back(tunnel::Conn::NewConn(b, TestCipher()));
    return c;
  }

  void Start(TunnelStatus* st) {
    task_ = std::thread([this, st] { watchDataPath(quit_, st, tunStallCheck, rec_); });
    // The watcher fixes its first check time before arming this timer, so once it is seen a Tick
    // lands exactly on that check.
    ASSERT_EQ(rec_.WaitArms(1).size(), 1u);
  }
  // One check period; returns once the check is done and the next one is armed.
  void Tick() {
    // The count is taken before the clock moves. Taken afterwards, it could already include the
    // re-arm, and the wait below would expect one arming too many.
    size_t n = rec_.WaitArms(0).size();
    clock_.Advance(tunStallCheck);
    ASSERT_EQ(rec_.WaitArms(n + 1).size(), n + 1) << "the watcher did not re-arm";
  }

  static std::string StallLine(int n) {
    return "tun: connected but nothing is getting through (" + std::to_string(n) +
           " reports failed in a row) — full reset";
  }

  rt::FakeClock clock_;
  // Declared after clock_ because it keeps a reference to it.
  ArmRecorder rec_{clock_};
  LogLines log_;
  TunnelStatus st_;
  std::shared_ptr<StallProber> prober_ = std::make_shared<StallProber>();
  rt::ContextPtr quit_;
  rt::CancelFunc stop_;
  std::thread task_;
  std::vector<std::shared_ptr<tunnel::Conn>> conns_;

 public:
  DataPathWatch() { std::tie(quit_, stop_) = rt::WithCancel(rt::Background()); }
};

TEST_F(DataPathWatch, TwoFailedReportsWhileConnectedForceOneResetThenCoolDown) {
  auto first = st_.Conn();
  Start(&st_);
  prober_->failures = 1;
  Tick();
  EXPECT_THAT(log_.Lines(), IsEmpty()) << "one failed report is not a stall";
  EXPECT_FALSE(first->Done().Fired());

  prober_->failures = 2;
  Tick();
  EXPECT_THAT(log_.Lines(), ElementsAre(StallLine(2)));
  EXPECT_THAT(prober_->Events(), ElementsAre("tunnel_stalled / 2 reports failed"));
  // TakeReset also clears the request, so the later EXPECT_FALSE shows that no second one was made
  // during the cooldown.
  EXPECT_TRUE(st_.TakeReset());
  EXPECT_TRUE(first->Done().Fired()) << "the live connection is closed";
  // The watcher closes the connection with an empty Error, so no cause is left on it.
  EXPECT_FALSE(first->CloseCause()) << "closed without a cause of its own";

  // The session reconnects; the reports keep failing. The pause spans the reconnect.
  auto second = NewLiveConn();
  st_.SetConn(second);
  prober_->failures = 3;
  // Each tick is 20 s, so 14 of them reach 280 s, still under the 300 s cooldown. The 15th lands
  // on exactly 300 s, where `now - lastForced < tunStallCooldown` turns false and the watcher acts
  // again.
  for (int i = 0; i < 14; ++i) Tick();  // up to 280 s after the reset
  EXPECT_EQ(log_.Lines().size(), 1u);
  EXPECT_FALSE(st_.TakeReset());
  EXPECT_FALSE(second->Done().Fired());

  Tick();  // 300 s after the reset
  EXPECT_THAT(log_.Lines(), ElementsAre(StallLine(2), StallLine(3)));
  EXPECT_THAT(prober_->Events(), ElementsAre("tunnel_stalled / 2 reports failed",
                                             "tunnel_stalled / 3 reports failed"));
  EXPECT_TRUE(st_.TakeReset());
  EXPECT_TRUE(second->Done().Fired());
}

TEST_F(DataPathWatch, StallWithoutLiveConnectionStillRequestsReset) {
  st_.SetConn(nullptr);
  // Setting the count before Start is harmless, as the watcher waits one full period before its
  // first check.
  prober_->failures = 2;
  Start(&st_);
  Tick();
  EXPECT_THAT(log_.Lines(), ElementsAre(StallLine(2)));
  EXPECT_TRUE(st_.TakeReset());
}

TEST_F(DataPathWatch, NeverActsOutsideAConnectedSessionWithAProber) {
  struct Case {
    std::string name;
    std::string state;
    bool prober;
  };
  const std::vector<Case> cases = {
      {"reconnecting", "reconnecting", true},
      {"connecting", "connecting", true},
      {"state not set yet", "", true},
      {"no prober", "connected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelStatus st;
    st.SetState(c.state);
    auto p = std::make_shared<StallProber>();
    // Well over the threshold of 2, so only the state or the absent prober can be what holds the
    // watcher back.
    p->failures = 5;
    if (c.prober) st.SetProber(p);
    auto conn = NewLiveConn();
    st.SetConn(conn);
    auto [q, cancel] = rt::WithCancel(rt::Background());
    // The recorder is shared by all the cases, so armings left by earlier ones must be counted
    // before this case's watcher starts.
    size_t base = rec_.WaitArms(0).size();
    std::thread t([&, q = q] { watchDataPath(q, &st, tunStallCheck, rec_); });
    rec_.WaitArms(base + 1);
    for (int i = 0; i < 3; ++i) Tick();
    cancel();
    t.join();
    EXPECT_THAT(log_.Lines(), IsEmpty());
    EXPECT_THAT(p->Events(), IsEmpty());
    EXPECT_FALSE(st.TakeReset());
    EXPECT_FALSE(conn->Done().Fired());
  }
}

TEST_F(DataPathWatch, NoRecordIsSkippedAndQuitEndsTheWatcher) {
  Start(nullptr);
  // With a null status each check returns at once, yet the watcher must still re-arm, which Tick
  // asserts.
  Tick();
  stop_();
  task_.join();
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// watchOtherVPNDNS on its own task with a scripted VPN name and DNS check.
class OtherVPNDNSWatch : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background()); }
  void TearDown() override {
    cancel_();
    if (task_.joinable()) task_.join();
  }

  void Start() {
    task_ = std::thread([this] {
      watchOtherVPNDNS(
          ctx_, otherVPNDNSEvery, otherVPNDNSRetry,
          [this] {
            std::lock_guard<std::mutex> g(mu_);
            return name_;
          },
          [this](const rt::ContextPtr& c) { return Answer(c); },
          [this](const std::string& n) {
            std::lock_guard<std::mutex> g(mu_);
            dead_.push_back(n);
          },
          rec_);
      // Fires only once watchOtherVPNDNS has returned, so Ended() proves that the watcher itself
      // finished and not merely that onDead ran.
      ended_.Fire();
    });
  }
  Error Answer(const rt::ContextPtr& c) {
    std::unique_lock<std::mutex> g(mu_);
    // Stored as the offset from the start on the fake clock, so tests can compare check times with
    // plain durations.
    checks_.push_back(clock_.Now() - start_);
    if (script_.empty()) {
      // Hang like an unanswered query: only the check's limit or the watcher's end stops it.
      g.unlock();
      // mu_ is released before this wait; holding it would block the test thread in SetName,
      // Script, Checks or Dead while the check hangs.
      c->Done().Wait();
      return c->Err();
    }
    Error e = script_.front();
    script_.pop_front();
    return e;
  }
  // Moves the clock by d and waits until the watcher has armed its n-th wait; returns the
  // durations of all its waits.
  std::vector<Duration> Step(Duration d, size_t n) {
    // n is the total number of waits since the start, including the initial 0 s one, not the
    // number added by this step.
    clock_.Advance(d);
    return rec_.WaitArms(n);
  }
  void SetName(std::string n) {
    std::lock_guard<std::mutex> g(mu_);
    name_ = std::move(n);
  }
  void Script(std::initializer_list<Error> results) {
    std::lock_guard<std::mutex> g(mu_);
    script_.insert(script_.end(), results);
  }
  std::vector<Duration> Checks() {
    std::lock_guard<std::mutex> g(mu_);
    return checks_;
  }
  std::vector<std::string> Dead() {
    std::lock_guard<std::mutex> g(mu_);
    return dead_;
  }
  bool Ended() { return ended_.Wait(std::chrono::system_clock::now() + kRealLimit); }

  const Error boom_ = Error::New("lookup www.apple.com: server misbehaving");
  rt::FakeClock clock_;
  Time start_ = clock_.Now();
  ArmRecorder rec_{clock_};
  LogLines log_;
  rt::ContextPtr ctx_;
  rt::CancelFunc cancel_;
  std::thread task_;
  rt::Event ended_;
  std::mutex mu_;
  std::string name_ = "utun3";
  std::deque<Error> script_;
  std::vector<Duration> checks_;
  std::vector<std::string> dead_;
};

const std::string kFail1 =
    "tun: system DNS check 1/2 via utun3 failed: lookup www.apple.com: server misbehaving";

TEST_F(OtherVPNDNSWatch, FailureThenSuccessRetriesAfterThreeSecondsAndStartsCountingAnew) {
  // The pass in the middle is what matters: without the return to zero, the third result would log
  // 2/2 and report the VPN as dead.
  Script({boom_, Error(), boom_});
  Start();
  EXPECT_THAT(rec_.WaitArms(2), ElementsAre(0s, 3s)) << "first check at once, retry in 3 s";
  EXPECT_THAT(Step(3s, 3), ElementsAre(0s, 3s, 20s)) << "a passing check waits the full period";
  EXPECT_THAT(Step(20s, 4), ElementsAre(0s, 3s, 20s, 3s));
  // The third check comes at 3 s + 20 s = 23 s, the full period being counted from the check that
  // passed.
  EXPECT_THAT(Checks(), ElementsAre(0s, 3s, 23s));
  EXPECT_THAT(log_.Lines(), ElementsAre(kFail1, kFail1)) << "the count went back to 0";
  EXPECT_THAT(Dead(), IsEmpty());
  EXPECT_FALSE(ended_.Fired());
}

TEST_F(OtherVPNDNSWatch, TwoFailuresInARowReportTheVPNOnceAndEnd) {
  Script({boom_, boom_});
  Start();
  rec_.WaitArms(2);
  clock_.Advance(3s);
  ASSERT_TRUE(Ended());
  EXPECT_THAT(Dead(), ElementsAre("utun3"));
  EXPECT_THAT(log_.Lines(), ElementsAre(kFail1,
                                        "tun: system DNS check 2/2 via utun3 failed: lookup "
                                        "www.apple.com: server misbehaving"));
  EXPECT_EQ(rec_.WaitArms(0).size(), 2u) << "no wait after the callback";
  // Each check also arms a 4 s limit on this clock; none is left because the watcher cancels the
  // check's context as soon as the answer is in.
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
}

TEST_F(OtherVPNDNSWatch, NoOtherVPNPausesChecksAndResumesFromZero) {
  Script({boom_, boom_, boom_});
  Start();
  rec_.WaitArms(2);
  // The watcher is in its 3 s retry wait here and asks for the name again only when that ends, so
  // the change takes effect at 3 s.
  SetName("");
  EXPECT_THAT(Step(3s, 3), ElementsAre(0s, 3s, 20s)) << "paused: no check, full period";
  EXPECT_THAT(Step(20s, 4), ElementsAre(0s, 3s, 20s, 20s));
  EXPECT_THAT(Checks(), ElementsAre(0s));
  SetName("utun5");
  // The check at 43 s fails as 1/2 although one had failed at 0 s, because the pause cleared the
  // count. The next failure, at 46 s, is the second in a row and reports utun5.
  EXPECT_THAT(Step(20s, 5), ElementsAre(0s, 3s, 20s, 20s, 3s));
  EXPECT_THAT(log_.Lines(), ElementsAre(kFail1,
                                        "tun: system DNS check 1/2 via utun5 failed: lookup "
                                        "www.apple.com: server misbehaving"));
  EXPECT_THAT(Dead(), IsEmpty());
  clock_.Advance(3s);
  ASSERT_TRUE(Ended());
  EXPECT_THAT(Dead(), ElementsAre("utun5"));
}

TEST_F(OtherVPNDNSWatch, CheckRunningIntoItsLimitCountsAsFailed) {
  Start();  // nothing scripted: every check hangs
  rec_.WaitArms(1);
  ASSERT_TRUE(clock_.WaitForTimers(1)) << "the check's 4 s limit";
  // Only the check's derived context expires. The watcher's own context is still live, so the
  // error is counted as a failure and a retry follows.
  clock_.Advance(otherVPNDNSTimeout);
  EXPECT_THAT(rec_.WaitArms(2), ElementsAre(0s, 3s));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("tun: system DNS check 1/2 via utun3 failed: context deadline exceeded"));
}

TEST_F(OtherVPNDNSWatch, EndOfContextDuringACheckEndsQuietly) {
  Start();
  rec_.WaitArms(1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Cancelling the parent also ends the hanging check with an error, but the watcher tests its own
  // context before looking at that error, so nothing is logged or counted.
  cancel_();
  ASSERT_TRUE(Ended());
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(Dead(), IsEmpty());
}

// A lookup that answers from a table and records the names asked.
struct TableLookup {
  std::map<std::string, Result<std::vector<std::string>>> answers;
  std::vector<std::string> asked;
  std::function<void()> after;  // runs after every answer
  dnscache::SystemLookup Fn() {
    // The returned function points back to this object, which must outlive it. No lock is needed,
    // as resolvesAny calls the lookup on the caller's thread.
    return [this](const rt::ContextPtr&, const std::string& n) -> Result<std::vector<std::string>> {
      asked.push_back(n);
      auto it = answers.find(n);
      Result<std::vector<std::string>> r =
          it == answers.end()
              ? Result<std::vector<std::string>>(Errorf("lookup {}: no such host", n))
              : it->second;
      if (after) after();
      return r;
    };
  }
};

TEST(ResolvesAny, FirstAddressWinsElseTheLastError) {
  using Addrs = std::vector<std::string>;
  struct Case {
    std::string name;
    std::map<std::string, Result<Addrs>> answers;
    std::vector<std::string> names;
    std::string wantErr;  // empty: success
    std::vector<std::string> wantAsked;
  };
  const std::vector<Case> cases = {
      {"first fails, second resolves",
       {{"b", Addrs{"192.0.2.1"}}},
       {"a", "b", "c"},
       "",
       {"a", "b"}},
      {"first resolves", {{"a", Addrs{"2001:db8::1"}}}, {"a", "b"}, "", {"a"}},
      {"all fail: last error", {}, {"a", "b", "c"}, "lookup c: no such host", {"a", "b", "c"}},
      {"empty answer is a failure",
       {{"a", Addrs{"192.0.2.1"}}, {"b", Addrs{}}},
       {"c", "b"},
       "b: no addresses",
       {"c", "b"}},
      {"empty answer then a resolving name",
       {{"a", Addrs{}}, {"b", Addrs{"192.0.2.2"}}},
       {"a", "b"},
       "",
       {"a", "b"}},
      {"no names is no proof", {}, {}, "no names to resolve", {}},
  };
  // The names asked are compared as well as the result, which shows that the search stops at the
  // first address. In the "empty answer is a failure" case, "a" would resolve but is not among the
  // names, so it must not be asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableLookup t;
    t.answers = c.answers;
    Error err = resolvesAny(rt::Background(), t.Fn(), c.names);
    EXPECT_EQ(err.Message(), c.wantErr);
    EXPECT_EQ(t.asked, c.wantAsked);
  }
}

TEST(ResolvesAny, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  TableLookup t;
  // Cancels after the first answer is formed but before resolvesAny looks at the context, so it
  // stops after "a" and returns that lookup's error rather than the context's.
  t.after = [&cancel = cancel] { cancel(); };
  Error err = resolvesAny(ctx, t.Fn(), {"a", "b", "c"});
  EXPECT_EQ(err.Message(), "lookup a: no such host");
  EXPECT_THAT(t.asked, ElementsAre("a"));
}

TEST(ResolvesAny, SystemResolverAnswersForLocalhost) {
  // Goes through the real system resolver; localhost is used because it normally resolves without
  // a network.
  EXPECT_FALSE(resolvesAny(rt::Background(), dnscache::systemLookup(), {"localhost"}));
}

}  // namespace
}  // namespace nv::clientapp
