/*
 * Exercises extra overlays without a real network or device: a fake host records or fails the
 * device calls, socket pairs stand in for the dialled server, and an injected signIn decides how
 * each handshake goes. The pure helpers are checked by value. The reconnect test runs the overlay
 * on its own thread and paces it with a fake clock, while the failure test calls it directly
 * because each case ends on its first attempt.
 */
#include "client/clientapp/mesh/extra.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/hostnet/hostnet_fake.h"
#include "client/clientapp/account/join.h"
#include "common/testutil_log.h"
#include "client/obfs/obfs.h"
#include "common/net/socket.h"

namespace nv::clientapp {
namespace {

TEST(ExtraNetworks, FlagValueAndDeviceNames) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // Spaces are trimmed, the kind is lowercased, entries without a name are dropped, and the first
  // "a" wins over the later "a:l2".
  EXPECT_EQ(parseExtraNetworks("a, b:MESH, a:l2, , :x"), (P{{"a", ""}, {"b", "mesh"}}));
  struct Case {
    const char* base;
    int i;
    const char* want;
  } cases[] = {{"utun7", 1, "utun8"}, {"utun7", 3, "utun10"}, {"tun0", 1, "tun1"},
               {"utun", 1, "utun1"},  {"", 2, "tun2"},        {"42", 1, "tun43"}};
  for (const auto& c : cases) EXPECT_EQ(extraDevName(c.base, c.i), c.want) << c.base;
}

TEST(ExtraNetworks, OverlayRoutesLeaveOutFullTunnelRoutes) {
  hostnet::Assignment a;
  a.CIDR = "10.9.0.5/24";
  a.SplitRoutes = "10.9.0.0/16, 0.0.0.0/1,128.0.0.0/1,,::/0";
  a.CIDR6 = "fd00::5/64";
  // Both prefixes precede the split routes, and the empty item between the two commas disappears.
  EXPECT_EQ(extraOverlayRoutes(a),
            (std::vector<std::string>{"10.9.0.5/24", "fd00::5/64", "10.9.0.0/16"}));
}

// One overlay against the recording host: two connections, then the server names another
// network. Routes go in once (a reconnect keeps those already on the device), split DNS falls
// back to "nv", and the overlay ends quietly.
TEST(ExtraNetworks, ReconnectsKeepsRoutesAndStopsWhenTheNetworkIsGone) {
  LogLines logs;
  hostnet::FakeHostNet host;
  host.assignment.CIDR = "10.9.0.5/24";
  host.assignment.SplitRoutes = "10.9.0.0/16,0.0.0.0/1,128.0.0.0/1";
  host.assignment.OverlayDNSAddr = "10.9.0.1:53";
  rt::FakeClock clock;
  // Holds the far ends of the socket pairs, which would otherwise lose their last reference when
  // dial returns.
  std::vector<std::shared_ptr<net::FdConn>> far;
  int signIns = 0;
  ExtraDeps d;
  d.tun = &host;
  d.clock = &clock;
  d.dial = [&](const std::string& addr) -> Result<net::StreamConnPtr> {
    EXPECT_EQ(addr, "server:443");
    auto p = net::SocketPair();
    far.push_back(p->second);
    return net::StreamConnPtr(p->first);
  };
  d.signIn = [&](tunnel::Conn&, const std::string& net) {
    EXPECT_EQ(net, "office");
    // Runs on the overlay's task, before the assignment is read.
    if (++signIns == 3) {
      // The third handshake reads this changed assignment, after two connections have been
      // relayed.
      host.assignment.NetworkKnown = true;
      host.assignment.Network = "elsewhere";
    }
    return Error();
  };
  ExtraParams p;
  p.key.fill(1);
  p.server = "server:443";
  p.tunName = "utun8";
  p.networkID = "office";
  p.ob = std::make_shared<obfs::None>();
  // A non-empty start value, so the check after the join passes only if the overlay returned an
  // empty error.
  Error result = Error::New("not returned");
  std::thread t([&] { result = RunExtraOverlay(p, d); });
  // One wait follows each of the two relayed connections. Waiting for the timer first ensures the
  // overlay is asleep before time moves. Advancing by the base is enough both times only because a
  // relayed connection resets the back-off; otherwise the second wait would be 4 s.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(extraBackoffBase);
  }
  t.join();
  EXPECT_FALSE(result) << result.Message();
  auto calls = host.calls();
  // Two connections but one route call, since the second finds both routes installed. The third
  // connection ends before it configures anything, hence two ConfigureInterface calls.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "AddSplitRoutes utun8 10.9.0.5/24,10.9.0.0/16"),
            1);
  EXPECT_EQ(
      std::count(calls.begin(), calls.end(), "ConfigureInterface utun8 10.9.0.5/24 10.90.0.1  "),
      2);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetSplitDNS utun8 10.9.0.1 nv"), calls.end());
  EXPECT_GE(logs.Wait("extra office: connected — 10.9.0.5/24 (overlay only)"), 0);
  EXPECT_GE(logs.Wait("extra office: tunnel lost, reconnecting…"), 0);
  EXPECT_GE(logs.Wait("extra office: reconnect in 2s…"), 0);
  EXPECT_GE(logs.Wait("extra office: the server no longer has this network for this account — "
                      "not keeping it up"),
            0);
}

TEST(ExtraNetworks, RouteFailureEndsTheOverlayAndFatalRefusalsAreNotRetried) {
  hostnet::FakeHostNet host;
  host.Fail("AddSplitRoutes", Error::New("route: File exists"));
  std::vector<std::shared_ptr<net::FdConn>> far;
  ExtraDeps d;
  d.tun = &host;
  d.dial = [&](const std::string&) -> Result<net::StreamConnPtr> {
    auto p = net::SocketPair();
    far.push_back(p->second);
    return net::StreamConnPtr(p->first);
  };
  d.signIn = [](tunnel::Conn&, const std::string&) { return Error(); };
  ExtraParams p;
  p.networkID = "office";
  p.tunName = "utun8";
  p.ob = std::make_shared<obfs::None>();
  // No clock is injected, so a retry would really sleep; the route error returns at once instead.
  EXPECT_EQ(RunExtraOverlay(p, d).Message(), "extra office: routes: route: File exists");

  hostnet::FakeHostNet host2;
  d.tun = &host2;
  d.signIn = [](tunnel::Conn&, const std::string&) {
    return Error::New("AUTH_ERR invalid or expired token");
  };
  // The "auth: " prefix comes from establishExtraOverlay, and the refusal is still recognised as
  // fatal behind it.
  EXPECT_EQ(RunExtraOverlay(p, d).Message(), "auth: AUTH_ERR invalid or expired token");

  // Create runs before the first dial, so the refusing signIn left in d is not reached.
  host2.Fail("Create", Error::New("tun create utun8: busy"));
  EXPECT_EQ(RunExtraOverlay(p, d).Message(), "extra tun create utun8: tun create utun8: busy");
}

}  // namespace
}  // namespace nv::clientapp
