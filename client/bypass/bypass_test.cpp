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

// Route commands recorded as text; the resolver answers from a table.
struct Fake {
  std::mutex mu;
  V calls;
  std::set<std::string> failAdd;
  std::map<std::string, std::vector<std::string>> dns;
  std::condition_variable resolved;
  int resolves = 0;
  std::vector<V> routed;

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

TEST(BypassManager, CapKeepsTheNewest2000) {
  LogCapture logs;
  Fake f;
  auto m = Manager::Start({"big.test"}, "192.168.1.1", "en0", f.ops());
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

}  // namespace
}  // namespace nv::bypass
