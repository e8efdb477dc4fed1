// The rtnetlink reader against a real kernel, in a network namespace this test makes: what it
// reads must be what nv-macemu reads through `ip -j` (an independent reading of the same
// state), and a change of the default route must show in the next read.
#include <gtest/gtest.h>

#include "platform/macemu/render.h"
#include "platform/macemu/rtnl.h"
#include "platform/routetable.h"
#include "tests/e2e/netns/private_netns.h"

namespace nv::macemu {
namespace {

using V = std::vector<std::string>;

// Flattens a link to one line, so a mismatch prints readably. Only what is printed here gets
// compared, so a new Link field must be added to be covered; flags and addresses keep their order.
std::string Show(const Link& l) {
  std::string s = std::to_string(l.index) + " " + l.name + " mtu " + std::to_string(l.mtu) + " <";
  for (const auto& f : l.flags) s += f + ",";
  s += ">";
  for (const auto& a : l.addrs) {
    s += (a.v6 ? " inet6 " : " inet ") + a.local + "/" + std::to_string(a.prefixlen);
    if (!a.peer.empty()) s += " peer " + a.peer;
  }
  return s;
}

// Prints the interface name and the index side by side, so an index resolved to the wrong name
// shows up as a difference.
std::string Show(const RouteEntry& r) {
  return r.dst + " via " + r.gateway + " dev " + r.dev + " #" + std::to_string(r.ifindex) +
         " type " + r.type + " proto " + r.protocol + " metric " + std::to_string(r.metric) +
         (r.ifscope ? " ifscope" : "");
}

// The resulting vectors compare element by element: the same entries in another order count as a
// mismatch.
template <typename T>
V ShowAll(const std::vector<T>& v) {
  V out;
  for (const auto& x : v) out.push_back(Show(x));
  return out;
}

class NetnsRouteTable : public testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    // A skip or a failed assertion in the base SetUp returns only from that function. Without this
    // check the next line could dereference a null runner_.
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<Env>(Env{*runner_, ""});
    const V setup[] = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "rt0", "type", "veth", "peer", "name", "rt1"},
        {"ip", "link", "add", "rtd0", "type", "veth", "peer", "name", "rtd1"},
        {"ip", "link", "set", "rtd0", "mtu", "1400"},
        {"ip", "link", "set", "rt0", "up"},
        {"ip", "link", "set", "rtd0", "up"},  // rt1 stays down: rt0 has no carrier
        {"ip", "link", "set", "rtd1", "up"},
        {"ip", "addr", "add", "192.0.2.10/24", "dev", "rt0"},
        {"ip", "addr", "add", "10.99.0.1", "peer", "10.99.0.2", "dev", "rtd0"},
        {"ip", "-6", "addr", "add", "fd00:99::1/64", "dev", "rtd0", "nodad"},
        {"ip", "route", "add", "default", "via", "192.0.2.1"},
        {"ip", "route", "add", "0.0.0.0/1", "dev", "rtd0"},
        {"ip", "route", "add", "128.0.0.0/1", "dev", "rtd0", "proto", "static", "metric", "5"},
        {"ip", "route", "add", "203.0.113.7", "via", "192.0.2.1"},
        {"ip", "route", "add", "blackhole", "198.51.100.0/24"},
        {"ip", "route", "add", "unreachable", "198.51.101.0/24"},
        {"ip", "route", "add", "prohibit", "198.51.102.0/24"},
        {"ip", "route", "add", "0.0.0.0/1", "via", "192.0.2.1", "table", "1002"},
        {"ip", "route", "add", "10.5.0.0/16", "via", "192.0.2.1", "table", "77"},
        {"ip", "-6", "route", "add", "::/1", "dev", "rtd0"},
        {"ip", "-6", "route", "add", "2001:db8::5", "dev", "rtd0"},
        {"ip", "-6", "route", "add", "unreachable", "8000::/1"},
    };
    // A failing command ends only its own Sh call, so the loop goes on, but the fatal failure
    // keeps gtest from running the test body.
    for (const auto& c : setup) Sh(c);
  }

  std::unique_ptr<Env> env_;
};

TEST_F(NetnsRouteTable, ReadsWhatIpReads) {
  auto want = ListLinks(*env_);
  auto got = ReadLinks();
  ASSERT_TRUE(want.ok()) << want.error().Message();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(ShowAll(*got), ShowAll(*want));
  // The fixture's shapes are all there, so the comparison covers them.
  V names;
  for (const auto& l : *got) names.push_back(l.name);
  // Links come in index order, and the kernel registers the peer of a veth pair first, hence rt1
  // before rt0.
  EXPECT_EQ(names, (V{"lo", "rt1", "rt0", "rtd1", "rtd0"}));

  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "inet6" : "inet");
    // Each reader resolves routes against its own list of links, which keeps the two readings
    // independent.
    auto wr = ListRoutes(*env_, v6, *want);
    auto gr = ReadRoutes(v6, *got);
    ASSERT_TRUE(wr.ok()) << wr.error().Message();
    ASSERT_TRUE(gr.ok()) << gr.error().Message();
    EXPECT_EQ(ShowAll(*gr), ShowAll(*wr));
    auto table = platform::ReadRoutingTable(v6 ? "inet6" : "inet");
    ASSERT_TRUE(table.ok()) << table.error().Message();
    // The expected text is rendered from what ip reported, with null for the family not asked for,
    // so the whole table must match character for character.
    EXPECT_EQ(*table, RenderNetstat(v6 ? nullptr : &*wr, v6 ? &*wr : nullptr));
  }
  auto v4 = platform::ReadRoutingTable("inet");
  ASSERT_TRUE(v4.ok());
  for (const char* row : {"0/1", "128.0/1", "203.0.113.7", "198.51.100", "default"}) {
    EXPECT_NE(v4->find(std::string("\n") + row + " "), std::string::npos) << row << "\n" << *v4;
  }
  EXPECT_EQ(v4->find("10.5/16"), std::string::npos) << "another routing table's route shown";
}

TEST_F(NetnsRouteTable, DefaultRouteChangeIsSeen) {
  // Reads links afresh on each call and joins every unscoped default route, so a stale second one
  // would lengthen the string and fail the comparison. The 0/1 and 128.0/1 halves are not counted.
  auto gateway = [] {
    auto links = ReadLinks();
    EXPECT_TRUE(links.ok());
    auto routes = ReadRoutes(false, links.ok() ? *links : std::vector<Link>{});
    EXPECT_TRUE(routes.ok());
    std::string out;
    for (const auto& r : routes.ok() ? *routes : std::vector<RouteEntry>{}) {
      if (r.dst == "default" && !r.ifscope) out += r.gateway + "@" + r.dev + " ";
    }
    return out;
  };
  EXPECT_EQ(gateway(), "192.0.2.1@rt0 ");
  // The new gateway is the peer address of rtd0, so it is directly reachable.
  Sh({"ip", "route", "replace", "default", "via", "10.99.0.2", "dev", "rtd0"});
  EXPECT_EQ(gateway(), "10.99.0.2@rtd0 ");
  Sh({"ip", "route", "del", "default"});
  EXPECT_EQ(gateway(), "");
  // Deleting one end of the pair removes the other too, and the kernel drops the routes through
  // both.
  Sh({"ip", "link", "del", "rtd0"});
  auto t = platform::ReadRoutingTable("inet");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->find("rtd0"), std::string::npos) << "routes of a deleted interface\n" << *t;
}

// Needs neither root nor a namespace, so it uses no fixture.
TEST(RouteTable, UnknownFamilyIsAnError) {
  auto t = platform::ReadRoutingTable("link");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "netstat: link: unknown address family");
}

}  // namespace
}  // namespace nv::macemu
