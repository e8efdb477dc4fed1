#include "client/bypass/bypass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "common/log.h"
#include "common/strings.h"

namespace nv::bypass {
namespace {

using V = std::vector<std::string>;

TEST(BypassDomains, NormalisingAndMatching) {
  EXPECT_EQ(ParseDomains(" HTTPS://user:pw@Example.COM:8443/path?q#f, *.example.com., example.com,"
                         ",[::1]:80, tv"),
            (V{"example.com", "::1", "tv"}));
  struct Case {
    std::string name;
    V domains;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"example.com", {"www.example.com"}, true},
           {"cdn.example.com.", {"www.example.com"}, true},
           {"EXAMPLE.com", {"example.com"}, true},
           {"notexample.com", {"example.com"}, false},
           {"example.org", {"www.example.com"}, false},
           {"tv", {"tv"}, false},
           {"a.tv", {"tv"}, false},
           {"anything", {"www."}, false},
       }) {
    EXPECT_EQ(Matches(c.name, c.domains), c.want) << c.name;
  }
}

TEST(BypassGuard, OnlyGlobalUnicastOutsideWhatTheTunnelNeeds) {
  Guard g;
  g.tunnel = Prefixes({"172.30.12.2:53", "10.93.0.0/24", "[2001:db8::53]:53", "server.example",
                       "192.0.2.10"});
  g.local = Prefixes({"192.168.1.20/24", "fe80::1/64"});
  struct Case {
    std::string ip, want;
  };
  for (const auto& c : std::vector<Case>{
           {"198.51.100.5", ""},
           {"::ffff:198.51.100.6", ""},
           {"10.20.0.5", ""},  // private, but beyond the uplink: a LAN service may be bypassed
           {"2001:db8::7", ""},
           {"172.30.12.2", "the tunnel depends on it"},       // its resolver
           {"::ffff:172.30.12.2", "the tunnel depends on it"},  // the same, mapped
           {"192.0.2.10", "the tunnel depends on it"},         // a server
           {"10.93.0.2", "the tunnel depends on it"},          // its own address
           {"10.93.0.77", "the tunnel depends on it"},         // its network
           {"2001:db8::53", "the tunnel depends on it"},
           {"192.168.1.1", "on a network of this host"},  // the uplink's gateway and LAN
           {"192.168.1.200", "on a network of this host"},
           {"127.0.0.1", "loopback"},
           {"127.9.9.9", "loopback"},
           {"::1", "loopback"},
           {"0.0.0.0", "unspecified"},
           {"0.1.2.3", "unspecified"},
           {"::", "unspecified"},
           {"169.254.169.254", "link-local"},
           {"fe80::2", "link-local"},
           {"224.0.0.251", "multicast"},
           {"239.1.2.3", "multicast"},
           {"ff02::fb", "multicast"},
           {"255.255.255.255", "broadcast or reserved"},
           {"240.0.0.1", "broadcast or reserved"},
           {"not-an-ip", "not an address"},
           {"fe80::1%en0", "not an address"},
       }) {
    EXPECT_EQ(Refusal(c.ip, g), c.want) << c.ip;
  }
}

// Route commands recorded as text; the resolver answers from a table.
struct Fake {
  std::mutex mu;
  V calls;
  std::set<std::string> failAdd;
  std::map<std::string, std::vector<std::string>> dns;
  std::condition_variable resolved;
  int resolves = 0;
  std::vector<V> routed;
  V localNets, tunnelRoutes;

  Ops ops() {
    Ops o;
    o.addRoute = [this](const std::string& ip, const std::string& gw, const std::string& ifc) {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back("add " + ip + " " + gw + " " + ifc);
      return failAdd.count(ip) ? Error::New("boom") : Error();
    };
    o.removeRoute = [this](const std::string& ip, const std::string& gw, const std::string& ifc) {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back("del " + ip + " " + gw + " " + ifc);
    };
    o.resolve = [this](const std::string& h) -> Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> l(mu);
      ++resolves;
      resolved.notify_all();
      if (!dns.count(h)) return Error::New("no such host");
      return dns[h];
    };
    o.routedChanged = [this](const V& r) {
      std::lock_guard<std::mutex> l(mu);
      routed.push_back(r);
      resolved.notify_all();
    };
    o.localNets = [this] {
      std::lock_guard<std::mutex> l(mu);
      return localNets;
    };
    o.tunnelRoutes = [this] {
      std::lock_guard<std::mutex> l(mu);
      return tunnelRoutes;
    };
    o.interval = std::chrono::hours(1);
    return o;
  }
  V Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(calls, {});
  }
  void WaitRouted(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    resolved.wait_for(l, std::chrono::seconds(30), [&] { return routed.size() >= n; });
  }
  void WaitResolves(int n) {
    std::unique_lock<std::mutex> l(mu);
    resolved.wait_for(l, std::chrono::seconds(30), [&] { return resolves >= n; });
  }
};

struct LogCapture {
  std::mutex mu;
  V lines;
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu);
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
};

TEST(BypassManager, RefreshLearnMoveAndTeardown) {
  LogCapture logs;
  Fake f;
  f.dns["direct.test"] = {"198.51.100.5", "2001:db8::5", "::ffff:198.51.100.6"};
  EXPECT_EQ(Manager::Start({}, "192.168.1.1", "en0", f.ops()), nullptr);
  auto m = Manager::Start({"direct.test", "gone.test"}, "192.168.1.1", "en0", f.ops());
  m->Protect({});
  f.WaitRouted(1);  // the first refresh has applied its addresses
  m->Learn("x.direct.test", {"198.51.100.5"});  // already routed (by the refresh or now)
  m->Learn("www.direct.test", {"203.0.113.7", "2001:db8::7"});
  m->Learn("other.test", {"203.0.113.8"});
  EXPECT_EQ(m->Routed(), (V{"198.51.100.5", "::ffff:198.51.100.6", "203.0.113.7"}));
  f.Take();
  m->SetGateway("192.168.1.1", "en0");
  EXPECT_TRUE(f.Take().empty());
  f.failAdd = {"::ffff:198.51.100.6"};
  m->SetGateway("10.0.0.1", "en1");
  EXPECT_EQ(f.Take(), (V{"del 198.51.100.5 192.168.1.1 en0", "add 198.51.100.5 10.0.0.1 en1",
                         "del ::ffff:198.51.100.6 192.168.1.1 en0",
                         "add ::ffff:198.51.100.6 10.0.0.1 en1", "del 203.0.113.7 192.168.1.1 en0",
                         "add 203.0.113.7 10.0.0.1 en1"}));
  m->Stop();
  auto teardown = f.Take();
  std::sort(teardown.begin(), teardown.end());
  EXPECT_EQ(teardown, (V{"del 198.51.100.5 10.0.0.1 en1", "del 203.0.113.7 10.0.0.1 en1"}));
  EXPECT_EQ(f.routed.back(), V{});  // the kill switch's pass rules go with the routes
  m->Stop();  // twice is fine
  std::lock_guard<std::mutex> l(logs.mu);
  for (const auto& want :
       {"bypass: watching 2 domain(s) for direct routing: direct.test, gone.test",
        "bypass: resolve gone.test: no such host",
        "bypass: 203.0.113.7 routed direct (bypassing tunnel) — seen as www.direct.test",
        "bypass: move route ::ffff:198.51.100.6 to 10.0.0.1: boom",
        "bypass: 2 route(s) moved from 192.168.1.1@en0 to 10.0.0.1@en1"}) {
    EXPECT_NE(std::find(logs.lines.begin(), logs.lines.end(), want), logs.lines.end()) << want;
  }
}

// A DNS name is written by whoever runs the zone: one learned name is one log line, whatever
// bytes its labels hold, so it cannot pass for a line of the client's own.
TEST(BypassManager, ALearnedNameIsOneLogLine) {
  LogCapture logs;
  Fake f;
  auto m = Manager::Start({"direct.test"}, "192.168.1.1", "en0", f.ops());
  m->Protect({});
  f.WaitResolves(1);
  m->Learn("x\n2026/01/01 00:00:00 tun: server refused: device revoked\rz.direct.test",
           {"203.0.113.9"});
  m->Stop();
  std::lock_guard<std::mutex> l(logs.mu);
  auto it = std::find_if(logs.lines.begin(), logs.lines.end(), [](const std::string& line) {
    return line.find("203.0.113.9 routed direct") != std::string::npos;
  });
  ASSERT_NE(it, logs.lines.end());
  EXPECT_EQ(*it,
            "bypass: 203.0.113.9 routed direct (bypassing tunnel) — seen as "
            "x\\n2026/01/01 00:00:00 tun: server refused: device revoked\\rz.direct.test");
  for (const auto& line : logs.lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

TEST(BypassManager, CapKeepsTheNewest2000) {
  LogCapture logs;
  Fake f;
  auto m = Manager::Start({"big.test"}, "192.168.1.1", "en0", f.ops());
  m->Protect({});
  f.WaitResolves(1);
  std::vector<std::string> ips;
  for (int i = 0; i < 2001; ++i) ips.push_back(fmt::format("10.{}.{}.1", i / 256, i % 256));
  m->Learn("big.test", std::vector<std::string>(ips.begin(), ips.end() - 1));
  EXPECT_EQ(m->Routed().size(), 2000u);
  f.Take();
  m->Learn("a.big.test", {ips.back()});
  auto r = m->Routed();
  EXPECT_EQ(r.size(), 2000u);
  EXPECT_EQ(r.front(), ips[1]);
  EXPECT_EQ(r.back(), ips.back());
  EXPECT_EQ(f.Take(), (V{"add 10.7.208.1 192.168.1.1 en0", "del 10.0.0.1 192.168.1.1 en0"}));
  std::lock_guard<std::mutex> l(logs.mu);
  // A background re-resolution may log after it, so the line is looked for, not taken as the last.
  EXPECT_THAT(logs.lines,
              ::testing::Contains("bypass: 10.0.0.1 route removed (oldest of more than 2000)"));
}

// Answers under a bypassed domain that name what the tunnel itself needs never get a route or a
// kill-switch pass; a route made before the tunnel said it needs the address is taken back, and
// each refused address is logged once.
TEST(BypassManager, RefusesWhatTheTunnelNeeds) {
  LogCapture logs;
  Fake f;
  f.localNets = {"192.168.1.20/24", "127.0.0.1/8"};
  f.dns["direct.test"] = {"198.51.100.5", "172.30.12.2", "127.0.0.1"};
  auto m = Manager::Start({"direct.test"}, "192.168.1.1", "en0", f.ops());
  // Until it is told what the tunnel needs (its resolver may be a listed domain's answer),
  // nothing is routed: not from the domains, not from names seen.
  m->Learn("x.direct.test", {"172.30.12.2", "203.0.113.50"});
  EXPECT_TRUE(m->Routed().empty());
  m->Protect({"172.30.12.2:53", "10.93.0.0/24", "192.0.2.10", "server.example"});
  f.WaitRouted(1);
  EXPECT_EQ(m->Routed(), V{"198.51.100.5"});
  EXPECT_EQ(f.Take(), V{"add 198.51.100.5 192.168.1.1 en0"});
  EXPECT_EQ(f.routed.back(), V{"198.51.100.5"});  // the kill switch passes only that one

  for (int i = 0; i < 2; ++i) {
    m->Learn("dns.direct.test", {"172.30.12.2", "192.0.2.10", "10.93.0.2", "0.0.0.0",
                                 "255.255.255.255", "224.0.0.251", "169.254.1.1", "192.168.1.9",
                                 "::ffff:127.0.0.1", "203.0.113.9"});
  }
  EXPECT_EQ(m->Routed(), (V{"198.51.100.5", "203.0.113.9"}));
  EXPECT_EQ(f.Take(), V{"add 203.0.113.9 192.168.1.1 en0"});

  // A server the tunnel routed itself later (a switch): our claim on it goes, its route stays.
  f.tunnelRoutes = {"203.0.113.9"};
  m->Protect({"172.30.12.2:53"});
  EXPECT_EQ(m->Routed(), V{"198.51.100.5"});
  EXPECT_TRUE(f.Take().empty());
  // A zone naming endless refused addresses is neither remembered nor logged without bound.
  V lots;
  for (int i = 0; i < 2100; ++i) lots.push_back(fmt::format("127.1.{}.{}", i / 256, i % 256));
  m->Learn("lo.direct.test", lots);
  EXPECT_TRUE(f.Take().empty());
  m->Stop();

  std::lock_guard<std::mutex> l(logs.mu);
  for (const auto& want : {
           "bypass: 172.30.12.2 not routed direct (the tunnel depends on it)",
           "bypass: 127.0.0.1 not routed direct (loopback)",
           "bypass: 192.0.2.10 not routed direct (the tunnel depends on it) — seen as "
           "dns.direct.test",
           "bypass: 10.93.0.2 not routed direct (the tunnel depends on it) — seen as "
           "dns.direct.test",
           "bypass: 255.255.255.255 not routed direct (broadcast or reserved) — seen as "
           "dns.direct.test",
           "bypass: 192.168.1.9 not routed direct (on a network of this host) — seen as "
           "dns.direct.test",
           "bypass: 203.0.113.9 direct route removed (the tunnel depends on it)",
       }) {
    EXPECT_EQ(std::count(logs.lines.begin(), logs.lines.end(), want), 1) << want;
  }
  EXPECT_LE(std::count_if(logs.lines.begin(), logs.lines.end(),
                          [](const std::string& l) { return l.find("(loopback)") != l.npos; }),
            2000);
  EXPECT_THAT(logs.lines, ::testing::Not(::testing::Contains(
                              "bypass: 172.30.12.2 not routed direct (the tunnel depends on it) — "
                              "seen as dns.direct.test")));
}

}  // namespace
}  // namespace nv::bypass
