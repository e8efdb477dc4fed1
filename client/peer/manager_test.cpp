#include "client/peer/manager.h"

#include "common/testutil_log.h"
#include "client/peer/testutil.h"
#include "client/probe/testutil_http.h"

namespace nv::peer {
namespace {

using testutil::LoopbackManager;
using testutil::Record;

struct ManagerTest : ::testing::Test {
  rt::FakeClock clock;
  std::shared_ptr<Manager> m = LoopbackManager(std::nullopt, &clock);
  PeerKey k1 = *GeneratePeerKey(), k2 = *GeneratePeerKey(), k3 = *GeneratePeerKey();
};

TEST_F(ManagerTest, RegistrationBodyIsExact) {
  EXPECT_EQ(m->registerBody(),
            R"({"assignedIp":"","candidates":null,"exitNode":false,"networkId":"net1",)"
            R"("peerPubKey":")" +
                m->key().PublicHex() + R"("})");
  m->SetExitNode(true);
  EXPECT_NE(m->registerBody().find(R"("exitNode":true)"), std::string::npos);
}

TEST_F(ManagerTest, MembersComeChangeAndGo) {
  LogLines logs;
  PeerRecord a = Record("a", "10.7.0.2", k1);
  a.Candidates = {"192.0.2.1:4000", "127.0.0.1:4000",     "10.7.0.2:4000",
                  "192.0.2.1:4000", "[2001:db8::1]:4000", "192.0.2.2:0"};
  m->SetOverlay("10.7.0.0/24");
  m->apply({a, Record("self", "10.7.0.1", k2), Record("nokey", "10.7.0.3", k3)}, "10.7.0.1");
  // Bad key text for "nokey" is tested below; here it is valid and gets a link.
  auto la = m->linkByID("a");
  ASSERT_TRUE(la);
  EXPECT_FALSE(m->linkByID("self"));
  EXPECT_GE(logs.Wait("peer: 10.7.0.2 in the network — probing 2 candidate(s)"), 0);

  // Candidates alone change: same link.
  a.Candidates = {"192.0.2.9:1"};
  PeerRecord bad = Record("nokey", "10.7.0.3", k3);
  bad.PeerPubKey = "abc";
  m->apply({a, bad}, "10.7.0.1");
  EXPECT_EQ(m->linkByID("a"), la);
  EXPECT_FALSE(m->linkByID("nokey"));
  EXPECT_GE(logs.Wait("peer: 10.7.0.3 left the network"), 0);

  // A new key: a new link.
  PeerRecord rekeyed = Record("a", "10.7.0.2", k2);
  m->apply({rekeyed}, "10.7.0.1");
  ASSERT_TRUE(m->linkByID("a"));
  EXPECT_NE(m->linkByID("a"), la);
  EXPECT_EQ(m->StatsSnapshot().size(), 1u);

  m->apply({}, "10.7.0.1");
  EXPECT_GE(logs.Wait("peer: 10.7.0.2 left the network"), 0);
  EXPECT_TRUE(m->StatsSnapshot().empty());
}

TEST_F(ManagerTest, DroppingALinkLeavesAnotherLinksEntries) {
  // Two ids with the same overlay address: the later one owns the address.
  m->apply({Record("x", "10.7.0.5", k1), Record("y", "10.7.0.5", k2)}, "10.7.0.1");
  m->apply({Record("y", "10.7.0.5", k2)}, "10.7.0.1");
  ASSERT_TRUE(m->linkByID("y"));
  auto snap = m->StatsSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].PeerIP, "10.7.0.5");
  EXPECT_EQ(snap[0].Via, "server");
  EXPECT_EQ(snap[0].LastSeenUnixNano, 0);
}

TEST_F(ManagerTest, ExitNodeChangesAreNeverLost) {
  auto exit = [&](const std::string& id, const std::string& ip, const PeerKey& k) {
    PeerRecord r = Record(id, ip, k);
    r.ExitNode = true;
    return r;
  };
  m->apply({exit("a", "10.7.0.2", k1), exit("b", "10.7.0.3", k2)}, "10.7.0.1");
  m->apply({exit("a", "10.7.0.2", k1)}, "10.7.0.1");  // the same answer: nothing offered
  // Nobody read the first value; the next change replaces it.
  m->apply({exit("b", "10.7.0.3", k2)}, "10.7.0.1");
  EXPECT_EQ(m->ExitNodeCh()->TryRecv(), "10.7.0.3");
  m->apply({Record("b", "10.7.0.3", k2)}, "10.7.0.1");
  EXPECT_EQ(m->ExitNodeCh()->TryRecv(), "");
  EXPECT_FALSE(m->ExitNodeCh()->TryRecv());
  // The exit flag counts before the key is checked.
  PeerRecord badKey = exit("c", "10.7.0.4", k3);
  badKey.PeerPubKey = "00";
  m->apply({badKey}, "10.7.0.1");
  EXPECT_EQ(m->ExitNodeCh()->TryRecv(), "10.7.0.4");
}

TEST_F(ManagerTest, OverlayTextThatIsNotACIDRChangesNothing) {
  m->SetOverlay("10.7.0.0/24");
  m->SetOverlay("not a cidr");
  PeerRecord r = Record("a", "10.9.0.2", k1);
  r.Candidates = {"10.7.0.8:1000", "10.9.0.8:1000"};
  auto kept = m->filterCandidates(r);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].String(), "10.9.0.8:1000");
}

}  // namespace
}  // namespace nv::peer

namespace nv::peer {
namespace {

using probe::testutil::FakeHTTP;

std::shared_ptr<Manager> CoordManager(const std::string& url, rt::Clock* clock) {
  Settings s;
  s.clock = clock;
  s.bindAddr = "127.0.0.1:0";
  auto m = Manager::NewManager(url, "tok", "net 1", std::nullopt, s);
  EXPECT_TRUE(m.ok());
  return *m;
}

// A member's fields are the coordinator's text: in the log they are escaped, so they can
// neither drive the terminal nor forge a line of their own.
TEST_F(ManagerTest, MemberFieldsReachTheLogEscaped) {
  LogLines logs;
  const std::string forged = "10.7.0.9\x1b[2J\n2026/01/01 00:00:00 tun: connected";
  m->apply({Record("x", forged, k1)}, "10.7.0.1");
  m->apply({}, "10.7.0.1");
  const std::string shown = R"(10.7.0.9\x1b[2J\n2026/01/01 00:00:00 tun: connected)";
  EXPECT_GE(logs.Wait("peer: " + shown + " in the network — probing 0 candidate(s)"), 0);
  EXPECT_GE(logs.Wait("peer: " + shown + " left the network"), 0);
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find_first_of("\x1b\n"), std::string::npos) << l;
  }
}

// A member listing thousands of addresses that never answer: it is probed at a few of them,
// and all members together get no more hellos a second than the budget, each in its turn.
TEST_F(ManagerTest, ProbingIsCappedPerMemberAndOverall) {
  PeerRecord big = Record("big", "10.7.0.9", k1);
  for (int i = 0; i < 3000; ++i) {
    big.Candidates.push_back(fmt::format("198.18.{}.{}:{}", i / 250, 1 + i % 250, 41641));
  }
  EXPECT_EQ(m->filterCandidates(big).size(), maxCandidates);

  // Ten members of maxCandidates candidates each, every member's candidates one loopback sink:
  // a loopback send is queued at the sink before it returns, so counting needs no waiting.
  constexpr int kMembers = 10;
  std::vector<PeerRecord> recs;
  std::vector<std::shared_ptr<net::UDPSocket>> sinks;
  for (int i = 0; i < kMembers; ++i) {
    recs.push_back(
        Record("m" + std::to_string(i), "10.7.0." + std::to_string(20 + i), *GeneratePeerKey()));
    sinks.push_back(*net::UDPSocket::Listen("127.0.0.1:0"));
  }
  m->apply(recs, "10.7.0.1");
  for (int i = 0; i < kMembers; ++i) {
    auto to = *net::ResolveUDPAddr(sinks[i]->LocalAddr());
    m->linkByID("m" + std::to_string(i))->setCandidates(std::vector(maxCandidates, to));
  }
  auto drain = [&](std::vector<size_t>& got) {
    size_t total = 0;
    for (int i = 0; i < kMembers; ++i) {
      sinks[i]->SetReadDeadline(Clock_t::now() - std::chrono::seconds(1));
      uint8_t buf[128];
      while (sinks[i]->Read(buf).ok()) got[i]++, total++;
    }
    return total;
  };
  std::vector<size_t> got(kMembers);
  m->tickAll(clock.Now());
  EXPECT_EQ(drain(got), probeBudgetPerSec);
  // Ten members' passes take kMembers * maxCandidates / budget seconds; by then each has had
  // its whole pass, however the turns fell.
  for (size_t t = 1; t * probeBudgetPerSec < kMembers * maxCandidates; ++t) {
    clock.Advance(std::chrono::seconds(1));
    m->tickAll(clock.Now());
    EXPECT_LE(drain(got), probeBudgetPerSec);
  }
  for (int i = 0; i < kMembers; ++i) EXPECT_GE(got[i], maxCandidates) << i;
}

TEST(ManagerHTTPTest, RegisterAndPollRequests) {
  PeerKey other = *GeneratePeerKey();
  FakeHTTP coord([&](const FakeHTTP::Request& r) -> FakeHTTP::Reply {
    if (r.target.find("/coord/peers") != std::string::npos) {
      return {200, R"([{"id":"x","assignedIp":"10.7.0.9","peerPubKey":")" + other.PublicHex() +
                       R"(","candidates":["192.0.2.4:7"],"unknown":1}])"};
    }
    return {200, ""};
  });
  rt::FakeClock clock;
  auto m = CoordManager(coord.URL("/base///"), &clock);
  m->SetAssignedIP("10.7.0.1");
  m->poll();
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/base/coord/register");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, m->registerBody());
  EXPECT_EQ(reqs[1].target, "/base/coord/peers?network=net+1&self=10.7.0.1");
  ASSERT_TRUE(m->linkByID("x"));
}

// A member that polled before us probes us at once; its hello makes us poll then, not at the
// next poll interval (by which time its fast probes are over and the direct path comes late).
TEST(ManagerHTTPTest, AHelloFromAnUnknownMemberPollsAtOnce) {
  std::atomic<int> polls{0};
  FakeHTTP coord([&](const FakeHTTP::Request& r) -> FakeHTTP::Reply {
    if (r.target.find("/coord/peers") != std::string::npos) {
      polls++;
      return {200, "[]"};
    }
    return {200, ""};
  });
  rt::FakeClock clock;  // short of pollInterval: no poll is due by the clock
  Settings s;
  s.clock = &clock;
  s.bindAddr = "127.0.0.1:0";
  s.stunServers = std::vector<std::string>{};
  auto a = *Manager::NewManager(coord.URL(""), "tok", "net1", std::nullopt, s);
  std::thread run([&] { a->Start("10.7.0.1"); });
  ASSERT_TRUE(testutil::Eventually([&] { return polls.load() == 1; }));

  rt::FakeClock bclock;
  auto b = testutil::LoopbackManager(std::nullopt, &bclock);
  PeerRecord ra;
  ra.ID = "a";
  ra.AssignedIP = "10.7.0.1";
  ra.PeerPubKey = HexEncode(std::span<const uint8_t>(a->myPub()));
  b->apply({ra}, "10.7.0.2");
  b->linkByID("a")->setCandidates(
      {*net::ResolveUDPAddr("127.0.0.1:" + std::to_string(a->localPort()))});
  clock.Advance(unknownHelloPollMin);
  b->tickAll(bclock.Now());
  EXPECT_TRUE(testutil::Eventually([&] { return polls.load() == 2; }));
  a->Close();
  run.join();
  b->Close();
}

TEST(ManagerHTTPTest, RoutesPollVersionsAndPacing) {
  std::atomic<int> version{0};
  std::atomic<bool> refuse{false};
  FakeHTTP coord([&](const FakeHTTP::Request& r) -> FakeHTTP::Reply {
    if (refuse) return {500, "no"};
    int v = version.load();
    if (r.target.find("version=" + std::to_string(v)) != std::string::npos) return {204, ""};
    return {200, R"({"version":)" + std::to_string(v) +
                     R"(,"routes":[{"dest":"10.5.0.0/16","via":"10.7.0.1","metric":3}]})"};
  });
  rt::FakeClock clock;
  auto m = CoordManager(coord.URL(""), &clock);
  version = 4;
  EXPECT_EQ(m->routesCycle(), Duration::zero());
  EXPECT_EQ(m->routesCycle(), Duration::zero());  // the same version: nothing new
  version = 5;
  EXPECT_EQ(m->routesCycle(), Duration::zero());
  // Nobody read version 4; only the newest set waits on the channel.
  auto set = m->ManagedRoutesCh()->TryRecv();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].Dest, "10.5.0.0/16");
  EXPECT_EQ((*set)[0].Via, "10.7.0.1");
  EXPECT_EQ((*set)[0].Metric, 3);
  EXPECT_FALSE(m->ManagedRoutesCh()->TryRecv());
  auto reqs = coord.Requests();
  EXPECT_EQ(reqs.back().target, "/coord/routes?network=net+1&version=4");
  refuse = true;
  EXPECT_EQ(m->routesCycle(), std::chrono::seconds(30));

  // A coordinator that answers 204 at once does not make the loop spin: one request per second.
  refuse = false;
  size_t before = coord.Requests().size();
  std::thread loop([&] { m->routesLoop(); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(coord.Requests().size(), before + 1);
  clock.Advance(routesMinCycle);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(coord.Requests().size(), before + 2);
  m->Close();
  loop.join();
}

}  // namespace
}  // namespace nv::peer
