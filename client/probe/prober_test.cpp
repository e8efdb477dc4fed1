/*
 * Tests the prober's measuring, switching and timing mostly without a network: scripted or stubbed
 * connects supply the times and a fake clock moves only when a test advances it. Switches arrive
 * through a channel, because the callback runs in a task of its own, while the current server and
 * the log line can be checked as soon as the deciding call returns. A few tests connect to real
 * loopback listeners to cover the default connect. Waits on channels use real time even where the
 * prober runs on the fake clock.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <deque>
#include <limits>
#include <set>
#include <thread>

#include "client/probe/probe.h"
#include "client/probe/testutil_http.h"
#include "common/rt/chan.h"

namespace nv::probe {
namespace {

using testutil::LogCapture;
using testutil::RefusedAddr;

// Returns an optional so that a time can stand next to std::nullopt, a failed connect, in the same
// script.
std::optional<Duration> Ms(double ms) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

// A connect function that answers from a script, in call order.
ConnectFn Scripted(std::vector<std::optional<Duration>> script) {
  // Queue and lock are shared because a ConnectFn is copied freely: all copies have to advance the
  // same script. A script that has run out answers as a failed connect.
  auto q = std::make_shared<std::deque<std::optional<Duration>>>(script.begin(), script.end());
  auto mu = std::make_shared<std::mutex>();
  return [q, mu](const std::string&, Duration) -> std::optional<Duration> {
    std::lock_guard<std::mutex> l(*mu);
    if (q->empty()) return std::nullopt;
    auto v = q->front();
    q->pop_front();
    return v;
  };
}

// Covers both, first only, second only and neither. One lost connect out of two still counts as OK
// with a loss of 0.
TEST(TcpProbe, FoldsTwoConnects) {
  const struct {
    std::optional<Duration> first, second;
    Probe want;
  } cases[] = {
      {Ms(10), Ms(20), {"s:1", 15, 10, 0, true}},
      {Ms(10), std::nullopt, {"s:1", 10, 0, 0, true}},
      {std::nullopt, Ms(30), {"s:1", 30, 0, 0, true}},
      {std::nullopt, std::nullopt, {"s:1", 0, 0, 100, false}},
  };
  for (const auto& c : cases) {
    Probe got = tcpProbe("s:1", 2s, Scripted({c.first, c.second}));
    EXPECT_EQ(got.Server, c.want.Server);
    // RTT and jitter pass through seconds as doubles, so they are compared with a tolerance.
    EXPECT_NEAR(got.RTTMs, c.want.RTTMs, 1e-9);
    EXPECT_NEAR(got.JitterMs, c.want.JitterMs, 1e-9);
    EXPECT_EQ(got.LossPct, c.want.LossPct);
    EXPECT_EQ(got.OK, c.want.OK);
  }
}

TEST(TcpProbe, RealConnectsOnLoopback) {
  // Port 0 lets the system pick a free port. The listener never calls accept; the system completes
  // the handshake by itself, which is all the probe needs.
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string open = "127.0.0.1:" + std::to_string((*l)->Port());
  Probe up = tcpProbe(open, 2s);
  EXPECT_TRUE(up.OK);
  EXPECT_EQ(up.LossPct, 0);
  EXPECT_GT(up.RTTMs, 0);
  Probe down = tcpProbe(RefusedAddr(), 2s);
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.LossPct, 100);
}

// 10 + 3 * 2 = 16 for a server that answered; the same numbers with OK false give the largest
// double.
TEST(Score, MeanPlusThreeJitterOrLargestDouble) {
  EXPECT_DOUBLE_EQ(score({"a", 10, 2, 0, true}), 16);
  EXPECT_EQ(score({"a", 10, 2, 100, false}), DBL_MAX);
  EXPECT_DOUBLE_EQ(score({"a", 10, 0, 50, true}), 10);  // loss does not count
}

TEST(Config, DefaultsAppliedAtUse) {
  Config c;
  EXPECT_EQ(c.interval(), 30s);
  EXPECT_EQ(c.switchDelta(), 20);
  EXPECT_EQ(c.minSwitch(), 60s);
  EXPECT_EQ(c.timeout(), 2000ms);
  // Negative values must behave like 0, not turn into a negative interval or a delta that every
  // server clears.
  c.IntervalSec = -1;
  c.SwitchDelta = -5;
  EXPECT_EQ(c.interval(), 30s);
  EXPECT_EQ(c.switchDelta(), 20);
  c = Config{.IntervalSec = 5, .SwitchDelta = 7.5, .MinSwitchSec = 9, .TimeoutMs = 100};
  EXPECT_EQ(c.interval(), 5s);
  EXPECT_EQ(c.switchDelta(), 7.5);
  EXPECT_EQ(c.minSwitch(), 9s);
  EXPECT_EQ(c.timeout(), 100ms);
}

// A prober on a fake clock whose switch callback delivers on a channel.
struct SwitchFixture {
  // The first server given becomes the current one, and the minimum interval does not apply until
  // the test has made a switch.
  explicit SwitchFixture(std::vector<std::string> servers) {
    Config cfg{.Servers = std::move(servers)};
    // The public IP lookup and the internet check are pointed at refused loopback addresses, so a
    // test that reached them would not leave the machine.
    cfg.PublicIPURL = "http://" + RefusedAddr() + "/ip?format=text";
    cfg.InternetTargets = {RefusedAddr()};
    // The callback holds its own reference to the channel, since its detached task may still run
    // after the fixture is gone.
    p = Prober::New(
        cfg, [ch = switched](const std::string& s) { ch->Send(s); }, Deps{.clock = &clock});
  }
  // The server the callback got, or "" when none came within a (real) second.
  std::string NextSwitch(std::chrono::milliseconds wait = 2000ms) {
    auto v = switched->RecvDeadline(Clock_t::now() + wait);
    return v ? *v : "";
  }
  // Declared before p so that it is destroyed after it: the prober keeps a plain pointer to this
  // clock.
  rt::FakeClock clock;
  std::shared_ptr<rt::Chan<std::string>> switched = std::make_shared<rt::Chan<std::string>>(16);
  std::shared_ptr<Prober> p;
};

// The arithmetic behind the cases: a jitter of 10 on an RTT of 50 scores 80, exactly 20 below 100.
// Where the current server is missing, kMax - 200 is still kMax, because neighbouring doubles of
// that size lie much further apart than 200.
TEST(MaybeSwitch, Rules) {
  const double kMax = std::numeric_limits<double>::max();
  const struct {
    const char* name;
    std::vector<Probe> probes;
    std::string want;  // "" = stays
    std::string line;
  } cases[] = {
      {"equal scores: first listed wins",
       {{"a:1", 100, 0, 0, true}, {"b:1", 50, 0, 0, true}, {"c:1", 50, 0, 0, true}},
       "b:1",
       "probe: switching a:1 → b:1 (Δ50ms)"},
      {"19.9 ms better stays", {{"a:1", 100, 0, 0, true}, {"b:1", 80.1, 0, 0, true}}, "", ""},
      {"exactly the delta switches",
       {{"a:1", 100, 0, 0, true}, {"b:1", 80, 0, 0, true}},
       "b:1",
       "probe: switching a:1 → b:1 (Δ20ms)"},
      {"jitter counts three times",
       {{"a:1", 100, 0, 0, true}, {"b:1", 50, 10, 0, true}},
       "b:1",
       "probe: switching a:1 → b:1 (Δ20ms)"},
      {"current is best", {{"a:1", 10, 0, 0, true}, {"b:1", 50, 0, 0, true}}, "", ""},
      {"nobody answered", {{"a:1", 0, 0, 100, false}, {"b:1", 0, 0, 100, false}}, "", ""},
      {"current down: largest double as the difference",
       {{"a:1", 0, 0, 100, false}, {"b:1", 0, 0, 0, true}},
       "b:1",
       fmt::format("probe: switching a:1 → b:1 (Δ{:.0f}ms)", kMax)},
      {"current not in the list",
       {{"b:1", 300, 0, 0, true}, {"c:1", 200, 0, 0, true}},
       "c:1",
       fmt::format("probe: switching a:1 → c:1 (Δ{:.0f}ms)", kMax - 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new prober per case, so that a switch in one case cannot hold back the next through the
    // minimum interval.
    SwitchFixture f({"a:1", "b:1", "c:1"});
    LogCapture logs;
    f.p->maybeSwitch(c.probes);
    // No waiting is needed to see that nothing happened: maybeSwitch logs and changes the current
    // server before it returns.
    if (c.want.empty()) {
      EXPECT_EQ(f.p->Current(), "a:1");
      EXPECT_TRUE(logs.Lines().empty());
      continue;
    }
    // Receiving from the channel proves that the callback ran; the next check, that the prober's
    // own record agrees with it.
    EXPECT_EQ(f.NextSwitch(), c.want);
    EXPECT_EQ(f.p->Current(), c.want);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0], c.line);
  }
}

TEST(MaybeSwitch, LargestDoublePrintsAll309Digits) {
  SwitchFixture f({"a:1", "b:1"});
  LogCapture logs;
  // With an RTT of 0 for b:1 the logged difference is the largest double itself, about 1.8e308,
  // which has 309 digits before the point.
  f.p->maybeSwitch({{"a:1", 0, 0, 100, false}, {"b:1", 0, 0, 0, true}});
  ASSERT_EQ(f.NextSwitch(), "b:1");
  std::string line = logs.Lines().at(0);
  // The offset comes from the string's size because Δ takes more than one byte in UTF-8.
  size_t from = line.find("(Δ") + std::string("(Δ").size();
  std::string digits = line.substr(from, line.find("ms)") - from);
  EXPECT_EQ(digits.size(), 309u);
  EXPECT_EQ(digits.substr(0, 17), "17976931348623157");
}

TEST(MaybeSwitch, MinimumIntervalBetweenSwitches) {
  SwitchFixture f({"a:1", "b:1"});
  // The first switch passes at once, as no earlier one is recorded, and starts the 60 s default
  // interval.
  f.p->maybeSwitch({{"a:1", 100, 0, 0, true}, {"b:1", 10, 0, 0, true}});
  ASSERT_EQ(f.NextSwitch(), "b:1");
  // Back to a: far better, but only 59 s later.
  std::vector<Probe> back = {{"a:1", 1, 0, 0, true}, {"b:1", 500, 0, 0, true}};
  // The gain of 499 ms is far over the delta, so only the interval can hold this switch back.
  f.clock.Advance(59s);
  f.p->maybeSwitch(back);
  // Absence can only be shown by waiting, so this uses a short real wait instead of the default.
  EXPECT_EQ(f.NextSwitch(100ms), "");
  EXPECT_EQ(f.p->Current(), "b:1");
  // At exactly 60 s the switch is allowed, since only a shorter time is refused.
  f.clock.Advance(1s);
  f.p->maybeSwitch(back);
  EXPECT_EQ(f.NextSwitch(), "a:1");
}

// Each case checks two effects separately: the stored measurements, which change even when no
// switch follows, and the move to the best other server.
TEST(ForceSwitchFrom, Cases) {
  const struct {
    const char* name;
    std::vector<Probe> last;
    std::string drained;
    std::vector<Probe> wantProbes;
    std::string want;  // "" = no switch
  } cases[] = {
      {"drained server replaced, best other chosen",
       {{"a:1", 10, 0, 0, true}, {"b:1", 50, 0, 0, true}, {"c:1", 40, 0, 0, true}},
       "a:1",
       {{"a:1", 0, 0, 100, false}, {"b:1", 50, 0, 0, true}, {"c:1", 40, 0, 0, true}},
       "c:1"},
      {"not measured: appended as failed",
       {{"b:1", 50, 0, 0, true}},
       "a:1",
       {{"b:1", 50, 0, 0, true}, {"a:1", 0, 0, 100, false}},
       "b:1"},
      {"no other server OK: measurements only",
       {{"a:1", 10, 0, 0, true}, {"b:1", 0, 0, 100, false}},
       "a:1",
       {{"a:1", 0, 0, 100, false}, {"b:1", 0, 0, 100, false}},
       ""},
      {"equal scores: the earlier wins",
       {{"a:1", 10, 0, 0, true}, {"b:1", 40, 0, 0, true}, {"c:1", 40, 0, 0, true}},
       "a:1",
       {{"a:1", 0, 0, 100, false}, {"b:1", 40, 0, 0, true}, {"c:1", 40, 0, 0, true}},
       "b:1"},
      {"best other is already current",
       {{"a:1", 10, 0, 0, true}, {"b:1", 40, 0, 0, true}},
       "b:1",
       {{"a:1", 10, 0, 0, true}, {"b:1", 0, 0, 100, false}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f({"a:1", "b:1", "c:1"});
    // Puts the measurements in place directly, so no connect is made and the outcome depends on
    // the table alone.
    f.p->SetLastProbes(c.last);
    LogCapture logs;
    f.p->ForceSwitchFrom(c.drained);
    // Compares whole entries in order: the drained server keeps its position but loses its old
    // RTT, and one that was not measured goes to the end.
    EXPECT_EQ(f.p->LastProbes(), c.wantProbes);
    if (c.want.empty()) {
      EXPECT_EQ(f.NextSwitch(100ms), "");
      EXPECT_TRUE(logs.Lines().empty());
      continue;
    }
    EXPECT_EQ(f.NextSwitch(), c.want);
    EXPECT_EQ(f.p->Current(), c.want);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0],
              "probe: force-switch " + c.drained + " → " + c.want + " (server drain signal)");
  }
}

TEST(ForceSwitchFrom, IgnoresDeltaAndMinimumInterval) {
  SwitchFixture f({"a:1", "b:1"});
  f.p->maybeSwitch({{"a:1", 100, 0, 0, true}, {"b:1", 10, 0, 0, true}});
  ASSERT_EQ(f.NextSwitch(), "b:1");
  // Going back to a:1 is 1 ms worse and comes with no time passed on the fake clock, so
  // maybeSwitch would refuse it on both counts.
  f.p->SetLastProbes({{"a:1", 100, 0, 0, true}, {"b:1", 99, 0, 0, true}});
  f.p->ForceSwitchFrom("b:1");
  EXPECT_EQ(f.NextSwitch(), "a:1");
  EXPECT_EQ(f.p->Current(), "a:1");
}

TEST(FirstAvailable, Order) {
  std::vector<std::string> tried;
  std::mutex mu;
  // Builds a connect under which only the servers in up answer. The inner lambda copies up, a
  // parameter that is gone once the outer one returns, while tried and mu belong to the test and
  // are taken by reference.
  auto connect = [&](std::set<std::string> up) {
    return [&, up](const std::string& addr, Duration timeout) -> std::optional<Duration> {
      std::lock_guard<std::mutex> l(mu);
      // The caller's timeout has to reach each connect unchanged; it is not divided among the
      // servers.
      EXPECT_EQ(timeout, 3s);
      tried.push_back(addr);
      if (up.count(addr)) return Ms(1);
      return std::nullopt;
    };
  };
  const std::vector<std::string> list = {"a:1", "b:1", "c:1"};
  EXPECT_EQ(FirstAvailable({}, 3s, connect({})), "");
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(FirstAvailable(list, 3s, connect({"b:1", "c:1"})), "b:1");
  // c:1 would answer too but is never tried, because the search ends at the first success.
  EXPECT_EQ(tried, (std::vector<std::string>{"a:1", "b:1"}));
  tried.clear();
  // With nobody answering, the head of the list is returned even though its own connect failed.
  EXPECT_EQ(FirstAvailable(list, 3s, connect({})), "a:1");
  EXPECT_EQ(tried, list);  // every server once
}

TEST(FirstAvailable, RealLoopback) {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string open = "127.0.0.1:" + std::to_string((*l)->Port());
  // The refused address comes first, so the result shows that a real refusal moves the search on
  // to the next server.
  EXPECT_EQ(FirstAvailable({RefusedAddr(), open}, 3s), open);
}

// Each stubbed connect waits until three are in flight. If measure took the servers one by one,
// the count would stay at 1, the wait would run out after 5 s and the check on peak would fail.
TEST(Measure, ParallelInListOrderAndUpdatedList) {
  std::atomic<int> inFlight{0}, peak{0};
  rt::Event release;
  auto connect = [&](const std::string& addr, Duration timeout) -> std::optional<Duration> {
    EXPECT_EQ(timeout, 150ms);
    int n = ++inFlight;
    // Raises peak to n unless it is already as high; a failed exchange reloads p, so the loop
    // compares again with the newer value.
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
    if (n == 3) release.Fire();
    release.Wait(Clock_t::now() + 5s);  // all three connect at once or the test fails below
    --inFlight;
    if (addr == "b:1") return std::nullopt;
    return Ms(addr == "a:1" ? 10 : 30);
  };
  auto p = Prober::New(Config{.Servers = {"a:1", "b:1", "c:1"}, .TimeoutMs = 150}, nullptr,
                       Deps{.connect = connect});
  auto got = p->measure();
  EXPECT_EQ(peak.load(), 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Server, "a:1");
  EXPECT_FALSE(got[1].OK);
  EXPECT_EQ(got[2].Server, "c:1");
  // Both connects to c:1 take 30 ms, so the mean is 30 too.
  EXPECT_NEAR(got[2].RTTMs, 30, 1e-9);
  // The new list replaces the configured one completely; nothing of a:1 or b:1 remains in the next
  // result.
  p->UpdateServers({"c:1"});
  got = p->measure();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Server, "c:1");
}

TEST(Tick, DiscoveryListWithoutCurrentSwitchesAtTheNextCycle) {
  rt::FakeClock clock;
  auto switched = std::make_shared<rt::Chan<std::string>>(4);
  // Every connect takes 5 ms, so all servers score 5 and only list order and membership decide.
  auto p = Prober::New(
      Config{.Servers = {"a:1", "b:1"}}, [switched](const std::string& s) { switched->Send(s); },
      Deps{.clock = &clock, .connect = [](const std::string&, Duration) { return Ms(5); }});
  p->tick();  // a:1 is current and as good as b:1: stays
  EXPECT_EQ(p->Current(), "a:1");
  p->UpdateServers({"c:1", "d:1"});
  // The current a:1 is no longer measured and counts as the largest double, so c:1, the first of
  // two equals, clears the delta.
  p->tick();
  EXPECT_EQ(switched->RecvDeadline(Clock_t::now() + 5s), "c:1");
  // The stored measurements cover the new list only; the two from the first cycle were replaced,
  // not added to.
  EXPECT_EQ(p->LastProbes().size(), 2u);
}

TEST(New, NoServersNoProber) {
  // An empty list gives a null pointer, which callers have to check before using the prober.
  EXPECT_EQ(Prober::New(Config{}, nullptr), nullptr);
  // Creating the prober already sets the current server and the report URL; measurements stay
  // empty until a cycle has run.
  auto p = Prober::New(Config{.Servers = {"x:1", "y:1"}, .ReportURL = "http://r/"}, nullptr);
  EXPECT_EQ(p->Current(), "x:1");
  EXPECT_EQ(p->ReportURL(), "http://r/");
  EXPECT_TRUE(p->LastProbes().empty());
}

TEST(Run, FirstCycleOneIntervalAfterStartThenEveryInterval) {
  rt::FakeClock clock;
  auto cycles = std::make_shared<rt::Chan<int>>(64);
  std::atomic<int> n{0};
  auto p =
      Prober::New(Config{.Servers = {"a:1"}, .IntervalSec = 5}, nullptr,
                  Deps{.clock = &clock,
                       .connect = [&](const std::string&, Duration) -> std::optional<Duration> {
                         // Two connects per cycle.
                         if (++n % 2 == 0) cycles->Send(n / 2);
                         return Ms(1);
                       }});
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread run([&, ctx = ctx] { p->Run(ctx); });
  // Run has to have set its timer before the clock moves; otherwise it would count its first
  // interval from the later time.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  // 4 s of the 5 s interval have passed, so a cycle at start-up or an early one would show here.
  EXPECT_FALSE(cycles->RecvDeadline(Clock_t::now() + 50ms));
  clock.Advance(1s);
  EXPECT_EQ(cycles->RecvDeadline(Clock_t::now() + 5s), 1);
  // The number is sent from inside the cycle, before Run sets its timer again, so the test waits
  // for the timer before advancing.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  EXPECT_EQ(cycles->RecvDeadline(Clock_t::now() + 5s), 2);
  EXPECT_EQ(p->LastProbes().size(), 1u);
  // The join has to follow the cancel and come before the locals go, since Run uses the prober,
  // the clock and the counter until it returns.
  cancel();
  run.join();
}

}  // namespace
}  // namespace nv::probe
