// The applets against canned kernel state: which ip/nft commands they run and what they print.
#include "platform/macemu/applets.h"

#include <gtest/gtest.h>

#include "platform/fake_runner.h"

namespace nv::macemu {
namespace {

using platform::FakeRunner;
using V = std::vector<std::string>;

// Feeds the network applets canned replies in the format of ip -j and compares the commands they
// issue, their output and their exit status with exact expectations. Kernel() loads the two
// listings below into a FakeRunner, Do() calls an applet with that runner, and the returned Run
// carries the commands recorded so far. Nothing reaches the real network. The expectations are
// derived from these listings, so changing an index, address or prefix here changes expected
// values in several tests.
const char* kLinks = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,
  "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]},
 {"ifindex":3,"ifname":"wlan0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,
  "addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24},
               {"family":"inet6","local":"fe80::20","prefixlen":64}]},
 {"ifindex":9,"ifname":"utun50","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],
  "mtu":1500,"addr_info":[{"family":"inet","local":"10.7.0.2","address":"10.7.0.1","prefixlen":32},
                          {"family":"inet6","local":"fd00::2","prefixlen":64}]}])";

// The two /1 routes cover the whole IPv4 space between them and are more specific than the default
// route, which stays in place beside them. Table 1003 holds a route scoped to wlan0: its number is
// 1000 plus that interface's ifindex of 3. The row in table local is expected to stay out of
// netstat's output.
const char* kRoutes4 = R"([
 {"dst":"default","gateway":"192.168.1.1","dev":"wlan0","protocol":"dhcp","metric":600,"flags":[]},
 {"dst":"0.0.0.0/1","dev":"utun50","flags":[]},
 {"dst":"128.0.0.0/1","dev":"utun50","flags":[]},
 {"dst":"192.168.1.0/24","dev":"wlan0","protocol":"kernel","scope":"link","flags":[]},
 {"dst":"203.0.113.10","gateway":"192.168.1.1","dev":"wlan0","flags":[]},
 {"dst":"0.0.0.0/1","gateway":"192.168.1.1","dev":"wlan0","table":"1003","flags":[]},
 {"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","flags":[]}])";

// The outcome of one applet call. The calls are those of the runner, not of this one run: when a
// test reuses a runner, earlier commands are still in the list.
struct Run {
  int rc;
  std::string out, err;
  V calls;
};

// The caller owns the runner and prepares its replies first, since the applet may ask for a
// listing at once. The last parameter becomes the applet's standard input.
Run Do(int (*applet)(const Args&, Env&, AppletIO&), V args, FakeRunner& f, std::string in = "") {
  Env env{f, "/nonexistent-state"};
  AppletIO io;
  io.in = std::move(in);
  int rc = applet(args, env, io);
  return {rc, io.out, io.err, f.Calls()};
}

// Registers the listings the applets read before they act. The IPv6 route table is empty, while
// the links do have IPv6 addresses.
void Kernel(FakeRunner& f) {
  f.On("ip -j addr show", kLinks);
  f.On("ip -j -4 route show table all", kRoutes4);
  f.On("ip -j -6 route show table all", "[]");
}

TEST(RouteApplet, AddAndDeleteTranslateToIproute) {
  struct {
    V args;
    // A scoped add needs the address listing first, as the table number contains the interface's
    // index. The rule is deleted before it is added, so repeated adds don't pile up copies of it.
    // A scoped delete removes the route and leaves the rule.
    V ip;  // the commands after any listing
    // The text repeats the gateway as it was typed, even where the command has no use for it: with
    // -reject and -blackhole the gateway is printed but not passed to ip.
    std::string out;
  } cases[] = {
      {{"add", "-host", "203.0.113.10", "192.168.1.1"},
       {"ip -4 route add 203.0.113.10/32 via 192.168.1.1"},
       "add host 203.0.113.10: gateway 192.168.1.1\n"},
      {{"add", "-net", "0.0.0.0/1", "-interface", "utun50"},
       {"ip -4 route add 0.0.0.0/1 dev utun50"},
       "add net 0.0.0.0/1: gateway utun50\n"},
      {{"add", "-inet6", "-host", "2001:db8::1", "fe80::1%wlan0"},
       {"ip -6 route add 2001:db8::1/128 via fe80::1 dev wlan0"},
       "add host 2001:db8::1: gateway fe80::1%wlan0\n"},
      {{"add", "-inet6", "-net", "8000::/1", "-interface", "utun50"},
       {"ip -6 route add 8000::/1 dev utun50"},
       "add net 8000::/1: gateway utun50\n"},
      {{"add", "-net", "0.0.0.0/1", "-ifscope", "wlan0", "192.168.1.1"},
       {"ip -j addr show", "ip -4 rule del oif wlan0 lookup 1003",
        "ip -4 rule add oif wlan0 lookup 1003 pref 1000",
        "ip -4 route add 0.0.0.0/1 via 192.168.1.1 dev wlan0 table 1003"},
       "add net 0.0.0.0/1: gateway 192.168.1.1 ifscope wlan0\n"},
      {{"add", "default", "10.7.0.1"},
       {"ip -4 route add default via 10.7.0.1"},
       "add net default: gateway 10.7.0.1\n"},
      {{"add", "-net", "default", "-interface", "utun50"},
       {"ip -4 route add default dev utun50"},
       "add net default: gateway utun50\n"},
      {{"add", "198.51.100.7", "192.168.1.1"},
       {"ip -4 route add 198.51.100.7/32 via 192.168.1.1"},
       "add host 198.51.100.7: gateway 192.168.1.1\n"},
      {{"delete", "-host", "203.0.113.10"},
       {"ip -4 route del 203.0.113.10/32"},
       "delete host 203.0.113.10\n"},
      {{"delete", "203.0.113.10"},
       {"ip -4 route del 203.0.113.10/32"},
       "delete host 203.0.113.10\n"},
      {{"delete", "-net", "128.0.0.0/1"},
       {"ip -4 route del 128.0.0.0/1"},
       "delete net 128.0.0.0/1\n"},
      {{"delete", "-net", "0.0.0.0/1", "-ifscope", "wlan0"},
       {"ip -j addr show", "ip -4 route del 0.0.0.0/1 table 1003"},
       "delete net 0.0.0.0/1 ifscope wlan0\n"},
      {{"delete", "-inet6", "-net", "::/1"}, {"ip -6 route del ::/1"}, "delete net ::/1\n"},
      {{"add", "-inet6", "-net", "::/1", "::1", "-reject"},
       {"ip -6 route add unreachable ::/1"},
       "add net ::/1: gateway ::1\n"},
      {{"add", "-net", "10.0.0.0/8", "127.0.0.1", "-blackhole"},
       {"ip -4 route add blackhole 10.0.0.0/8"},
       "add net 10.0.0.0/8: gateway 127.0.0.1\n"},
  };
  for (auto& c : cases) {
    FakeRunner f;
    Kernel(f);
    // The prefixes stop at "r" so that they cover both "ip -4 route" and "ip -4 rule".
    f.AllowPrefix("ip -4 r").AllowPrefix("ip -6 r");
    auto r = Do(RouteApplet, c.args, f);
    EXPECT_EQ(r.rc, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.calls, c.ip);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(RouteApplet, KernelRefusalsReadLikeMacOS) {
  FakeRunner f;
  Kernel(f);
  // The applet has to take the reason out of ip's error text: what follows "RTNETLINK answers: "
  // appears in both expected lines. ip's status 2 becomes 1.
  f.Fail("ip -4 route add 0.0.0.0/1 dev utun50", "RTNETLINK answers: File exists\n",
         "exit status 2");
  auto r = Do(RouteApplet, {"add", "-net", "0.0.0.0/1", "-interface", "utun50"}, f);
  EXPECT_EQ(r.rc, 1);
  // Joining the two streams checks the wording and leaves open which stream carries which line.
  EXPECT_EQ(r.err + r.out,
            "route: writing to routing socket: File exists\n"
            "add net 0.0.0.0/1: gateway utun50: File exists\n");
  // For a delete, "No such process" means that the route was absent, so the wording changes to
  // "not in table" instead of repeating the kernel's text.
  f.Fail("ip -4 route del 1.2.3.4/32", "RTNETLINK answers: No such process\n", "exit status 2");
  r = Do(RouteApplet, {"delete", "-host", "1.2.3.4"}, f);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "delete host 1.2.3.4: not in table\n");
}

TEST(RouteApplet, BadArgumentsRunNothing) {
  // The cases include a host with a prefix length, a net without one, an IPv6 gateway for an IPv4
  // host, a name in place of an address, a missing gateway and unknown options.
  for (V args : {V{"add", "-host", "10.0.0.0/8", "1.1.1.1"}, V{"add", "-host", "1.2.3.4", "-evil"},
                 V{"add", "-net", "10.0.0.1", "1.1.1.1"}, V{"add", "-host", "1.2.3.4", "fd00::1"},
                 V{"add", "example.com", "1.1.1.1"}, V{"flush"}, V{"add", "1.2.3.4"},
                 V{"-x", "get", "default"}}) {
    FakeRunner f;
    auto r = Do(RouteApplet, args, f);
    EXPECT_NE(r.rc, 0) << args[1];
    // An empty list shows that arguments are checked before the first command, so a bad call can't
    // leave a route half changed.
    EXPECT_TRUE(r.calls.empty()) << args[1];
  }
}

TEST(RouteApplet, GetAndNetstatReadTheTables) {
  FakeRunner f;
  Kernel(f);
  auto r = Do(RouteApplet, {"-n", "get", "default"}, f);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("    gateway: 192.168.1.1\n  interface: wlan0\n"), std::string::npos)
      << r.out;
  r = Do(RouteApplet, {"-n", "get", "203.0.113.10"}, f);
  EXPECT_NE(r.out.find("destination: 203.0.113.10\n    gateway: 192.168.1.1\n"), std::string::npos)
      << r.out;
  FakeRunner empty;
  empty.On("ip -j addr show", kLinks).On("ip -j -6 route show table all", "[]");
  r = Do(RouteApplet, {"-n", "get", "-inet6", "default"}, empty);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "route: writing to routing socket: not in table\n");

  r = Do(NetstatApplet, {"-rn", "-f", "inet"}, f);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "Routing tables\n\nInternet:\n"
            "Destination        Gateway            Flags         Netif Expire\n"
            "default            192.168.1.1        UGS           wlan0\n"
            "0/1                link#9             US           utun50\n"
            "128.0/1            link#9             US           utun50\n"
            "192.168.1          link#3             U             wlan0\n"
            "203.0.113.10       192.168.1.1        UGHS          wlan0\n"
            "0/1                192.168.1.1        UGSI          wlan0\n");
  EXPECT_EQ(Do(NetstatApplet, {"-rn", "-f", "link"}, f).rc, 1);
}

TEST(IfconfigApplet, AddressesAndListing) {
  struct {
    V args;
    // Linux removes an interface's secondary addresses along with their primary unless
    // promote_secondaries is set, so that sysctl has to come before the old address is deleted. In
    // the delete case fd00:0::2 is another spelling of fd00::2: addresses are compared by value,
    // and the prefix length 64 comes from the listing.
    V ip;
  } cases[] = {
      // A new address goes on before the old one comes off, so the routes through the
      // interface survive; the same address again changes nothing.
      {{"utun50", "inet", "10.8.0.2", "10.8.0.1", "netmask", "255.255.255.0", "up"},
       {"ip -j addr show", "ip -4 addr add 10.8.0.2 peer 10.8.0.1 dev utun50",
        "sysctl -qw net/ipv4/conf/utun50/promote_secondaries=1",
        "ip -4 addr del 10.7.0.2 peer 10.7.0.1 dev utun50", "ip link set utun50 up"}},
      {{"utun50", "inet", "10.7.0.2", "10.7.0.1", "up"},
       {"ip -j addr show", "ip link set utun50 up"}},
      {{"utun50", "inet6", "fd00::2", "prefixlen", "64"},
       {"ip -j addr show", "ip -6 addr replace fd00::2/64 dev utun50 nodad"}},
      {{"utun50", "inet6", "fd00:0::2", "delete"},
       {"ip -j addr show", "ip -6 addr del fd00::2/64 dev utun50"}},
      {{"utun50", "down"}, {"ip -j addr show", "ip link set utun50 down"}},
  };
  for (auto& c : cases) {
    FakeRunner f;
    Kernel(f);
    f.AllowPrefix("ip -4 addr").AllowPrefix("ip -6 addr").AllowPrefix("ip link set");
    f.AllowPrefix("sysctl");
    auto r = Do(IfconfigApplet, c.args, f);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.calls, c.ip);
  }
  FakeRunner f;
  Kernel(f);
  EXPECT_EQ(Do(IfconfigApplet, {"-l"}, f).out, "lo wlan0 utun50\n");
  auto r = Do(IfconfigApplet, {"utun50"}, f);
  // The number is the sum of the named flags: UP 0x1, POINTOPOINT 0x10, RUNNING 0x40, NOARP 0x80
  // and MULTICAST 0x8000 make 0x80d1. RUNNING stands for Linux's LOWER_UP, and the prefix length
  // 32 gives the mask 0xffffffff.
  EXPECT_EQ(r.out,
            "utun50: flags=80d1<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST> mtu 1500\n"
            "\tinet 10.7.0.2 --> 10.7.0.1 netmask 0xffffffff\n"
            "\tinet6 fd00::2 prefixlen 64\n");
  r = Do(IfconfigApplet, {"utun9", "inet", "10.0.0.2", "10.0.0.1"}, f);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "ifconfig: interface utun9 does not exist\n");
  // The interface exists but doesn't have this address, so the delete fails before any command
  // that changes something.
  r = Do(IfconfigApplet, {"utun50", "inet6", "fd00::99", "delete"}, f);
  EXPECT_EQ(r.rc, 1);
  r = Do(IfconfigApplet, {"utun50", "inet", "10.0.0.2", "-x"}, f);
  EXPECT_EQ(r.rc, 1);
  // The runner is shared by the five calls since it was created, so its count is a total. One more
  // would mean that a refused call had gone on to change the interface.
  EXPECT_EQ(f.Calls().size(), 5u);  // listings only
}

}  // namespace
}  // namespace nv::macemu
