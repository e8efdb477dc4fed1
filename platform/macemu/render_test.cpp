/*
 * Pins the exact text of the netstat and route layouts against hand-written expectations, spaces
 * included. R builds the routes, which go through the public functions of render.h, so the
 * internal helpers are checked through their output. A change to a column width, flag order or
 * label shows up here as a failed comparison.
 */
#include "platform/macemu/render.h"

#include <gtest/gtest.h>

namespace nv::macemu {
namespace {

// Builds a route with type and metric left at their defaults, so the lookups below are decided by
// prefix length and ifscope.
RouteEntry R(std::string dst, std::string gw, std::string dev, int idx, std::string proto = "",
             bool ifscope = false) {
  RouteEntry r;
  // Has to run before dst is moved from. "default" has no colon and stays IPv4 even in the IPv6
  // list, which does not matter there because a zero-length prefix prints as "default" in either
  // family.
  r.v6 = dst.find(':') != std::string::npos;
  r.dst = std::move(dst);
  r.gateway = std::move(gw);
  r.dev = std::move(dev);
  r.ifindex = idx;
  r.protocol = std::move(proto);
  r.ifscope = ifscope;
  return r;
}

TEST(Render, NetNamesFollowMacOS) {
  struct {
    uint32_t addr;
    int bits;
    const char* want;
  } cases[] = {
      {0x00000000, 1, "0/1"},      {0x80000000, 1, "128.0/1"},   {0xc0a80100, 24, "192.168.1"},
      {0x0a000000, 8, "10"},       {0x0a080000, 24, "10.8/24"},  {0x7f000000, 8, "127"},
      {0xa9fe0000, 16, "169.254"}, {0xe0000000, 4, "224.0.0/4"}, {0xac100000, 12, "172.16/12"},
      {0x0a070000, 16, "10.7/16"},
  };
  for (auto& c : cases) EXPECT_EQ(NetName4(c.addr, c.bits), c.want) << c.want;
}

// Home Wi-Fi with our tunnel up: the layout the client's table parsers read.
TEST(Render, NetstatTunnelUpGolden) {
  std::vector<RouteEntry> v4 = {
      R("default", "192.168.1.1", "wlan0", 3, "dhcp"),
      R("0.0.0.0/1", "", "utun50", 9),
      R("128.0.0.0/1", "", "utun50", 9),
      R("192.168.1.0/24", "", "wlan0", 3, "kernel"),
      R("203.0.113.10", "192.168.1.1", "wlan0", 3),
      R("0.0.0.0/1", "192.168.1.1", "wlan0", 3, "", true),
  };
  std::vector<RouteEntry> v6 = {
      R("::/1", "", "utun50", 9),
      R("default", "fe80::1", "wlan0", 3, "ra"),
      R("fd00::/64", "", "wlan0", 3, "kernel"),
  };
  EXPECT_EQ(RenderNetstat(&v4, &v6),
            "Routing tables\n"
            "\n"
            "Internet:\n"
            "Destination        Gateway            Flags         Netif Expire\n"
            "default            192.168.1.1        UGS           wlan0\n"
            "0/1                link#9             US           utun50\n"
            "128.0/1            link#9             US           utun50\n"
            "192.168.1          link#3             U             wlan0\n"
            "203.0.113.10       192.168.1.1        UGHS          wlan0\n"
            "0/1                192.168.1.1        UGSI          wlan0\n"
            "\n"
            "Internet6:\n"
            "Destination                             Gateway                                 "
            "Flags         Netif Expire\n"
            "::/1                                    link#9                                  "
            "US           utun50\n"
            "default                                 fe80::1%wlan0                           "
            "UGS           wlan0\n"
            "fd00::/64                               link#3                                  "
            "U             wlan0\n");
}

TEST(Render, RouteGetGolden) {
  std::vector<RouteEntry> v4 = {
      R("default", "192.168.1.1", "wlan0", 3, "dhcp"), R("0.0.0.0/1", "", "utun50", 9),
      R("203.0.113.10", "192.168.1.1", "wlan0", 3),
      R("0.0.0.0/1", "10.9.9.9", "wlan0", 3, "", true),  // scoped: never used unbound
  };
  // The result is an optional, so it is asserted before being dereferenced.
  auto def = LookupRoute(v4, "default");
  ASSERT_TRUE(def);
  EXPECT_EQ(RenderRouteGet("default", *def, 1500),
            "   route to: default\n"
            "destination: default\n"
            "       mask: default\n"
            "    gateway: 192.168.1.1\n"
            "  interface: wlan0\n"
            "      flags: <UP,GATEWAY,DONE,STATIC>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "        0         0         0         0         0         0     1500          0\n");
  auto host = LookupRoute(v4, "203.0.113.10");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->dst, "203.0.113.10");
  auto half = LookupRoute(v4, "1.1.1.1");
  ASSERT_TRUE(half);
  // The first 124 characters end right after "recvpipe", so the metrics table is not compared
  // again. The absence of a gateway line shows that the utun50 route was picked.
  EXPECT_EQ(RenderRouteGet("1.1.1.1", *half, 1500).substr(0, 124),
            "   route to: 1.1.1.1\n"
            "destination: 0.0.0.0\n"
            "       mask: 128.0.0.0\n"
            "  interface: utun50\n"
            "      flags: <UP,DONE,STATIC>\n"
            " recvpipe");
  // No routes and an unparsable destination both give nullopt, the second before any route is
  // examined.
  EXPECT_FALSE(LookupRoute({}, "default"));
  EXPECT_FALSE(LookupRoute(v4, "not-an-ip"));
}

}  // namespace
}  // namespace nv::macemu
