#include "client/dnscache/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "client/dnscache/testutil_doh.h"
#include "client/tlsconf/certgen.h"
#include "common/log.h"

namespace nv::dnscache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FakeDoH;

struct Pki {
  tlsconf::PemPair ca;
  tlsconf::Certificate doh;  // for doh.test and doh2.test
};
const Pki& TestPki() {
  static const Pki pki = [] {
    Pki p;
    p.ca = *tlsconf::NewTestCA("doh test CA");
    auto leaf = *tlsconf::IssueTestCert(p.ca, {.cn = "doh", .hosts = {"doh.test", "doh2.test"}});
    p.doh = *tlsconf::X509KeyPair(leaf.cert_pem, leaf.key_pem);
    return p;
  }();
  return pki;
}

std::string Answer(std::vector<std::pair<int, std::string>> records) {
  std::string out = R"({"Status":0,"Answer":[)";
  for (size_t i = 0; i < records.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"name":"x","type":)") +
           std::to_string(records[i].first) + R"(,"TTL":60,"data":")" + records[i].second + "\"}";
  }
  return out + "]}";
}

FakeDoH::Handler Fixed(int status, std::string body) {
  return [=](const FakeDoH::Request&) { return FakeDoH::Reply{status, body, false}; };
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-resolve-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cache_ = std::make_unique<Cache>(dir_ + "/cache.json");
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(log_mu_);
      // Drop the date and time in front and the line end.
      std::string s(line);
      if (s.size() > 20) s = s.substr(20);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(log_mu_);
    return lines_;
  }

  ResolverOptions Options(std::vector<dohProvider> providers) {
    ResolverOptions o;
    o.providers = std::move(providers);
    o.cache = cache_.get();
    o.ca_pem = TestPki().ca.cert_pem;
    o.system_lookup = [this](const rt::ContextPtr& ctx,
                             const std::string& host) -> Result<std::vector<std::string>> {
      system_calls_.push_back(host);
      system_deadline_ = ctx->Deadline();
      if (system_answer_.empty()) return Errorf("lookup {}: no such host", host);
      return system_answer_;
    };
    return o;
  }
  static std::string Endpoint(const FakeDoH& s, const char* host = "doh.test",
                              const char* path = "/dns-query") {
    return "https://" + std::string(host) + ":" + std::to_string(s.Port()) + path;
  }

  std::string dir_;
  std::unique_ptr<Cache> cache_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> system_calls_;
  std::vector<std::string> system_answer_;
  Time system_deadline_{};
};

TEST_F(ResolveTest, LiteralsNeedNoLookup) {
  FakeDoH doh(TestPki().doh, Fixed(200, Answer({{1, "192.0.2.1"}})));
  Resolver r(Options({{Endpoint(doh), {"127.0.0.1"}}}));
  EXPECT_EQ(r.ResolveHost(rt::Background(), "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(r.ResolveHost(rt::Background(), "::1"), "::1");
  EXPECT_TRUE(doh.Requests().empty());
  EXPECT_TRUE(system_calls_.empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ResolveTest, DohAnswerIsUsedLoggedAndRemembered) {
  // A CNAME first, then the A record.
  FakeDoH doh(TestPki().doh, Fixed(200, Answer({{5, "alias.example."}, {1, "192.0.2.10"}})));
  std::string ep = Endpoint(doh);
  Resolver r(Options({{ep, {"127.0.0.1"}}}));
  EXPECT_EQ(r.ResolveHost(rt::Background(), "vpn.example"), "192.0.2.10");

  auto reqs = doh.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/dns-query?name=vpn.example&type=A");
  EXPECT_EQ(reqs[0].headers["accept"], "application/dns-json");
  EXPECT_EQ(reqs[0].sni, "doh.test");  // the URL keeps its name; only the address is pinned
  EXPECT_THAT(Lines(),
              ElementsAre("norvane-debug: resolve: vpn.example -> 192.0.2.10 via DoH " + ep));
  EXPECT_EQ(cache_->Lookup("vpn.example"), "192.0.2.10");
  EXPECT_TRUE(system_calls_.empty());
}

// Under the kill switch's block no lookup could leave: the address its rules pass answers
// first, with no question on the network, and only until it is lifted.
TEST_F(ResolveTest, PinnedAddressAnswersWithoutLookups) {
  FakeDoH doh(TestPki().doh, Fixed(200, Answer({{1, "192.0.2.10"}})));
  Resolver r(Options({{Endpoint(doh), {"127.0.0.1"}}}));
  r.Pin("vpn.example", "192.0.2.77");
  EXPECT_EQ(r.resolveAddr("vpn.example:9445"), "192.0.2.77:9445");
  EXPECT_TRUE(doh.Requests().empty());
  EXPECT_TRUE(system_calls_.empty());
  EXPECT_THAT(Lines(), ElementsAre("norvane-debug: resolve: vpn.example -> 192.0.2.77 kept from "
                                   "the kill switch (its rules let no lookup out)"));
  r.Pin("vpn.example", "");
  EXPECT_EQ(r.ResolveHost(rt::Background(), "vpn.example"), "192.0.2.10");
  EXPECT_EQ(doh.Requests().size(), 1u);
}

TEST_F(ResolveTest, DohLookupFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // substring of the error; "{ep}" is replaced by the endpoint
  } cases[] = {
      {"only cname", 200, Answer({{5, "alias.example."}}), "doh {ep}: no A record for h.example"},
      {"no answer", 200, R"({"Status":3})", "doh {ep}: no A record for h.example"},
      {"A not an address", 200, Answer({{1, "nonsense"}}), "doh {ep}: no A record for h.example"},
      {"http error", 503, "", "doh {ep}: HTTP 503"},
      {"not json", 200, "<html>", "invalid JSON"},
      {"wrong types", 200, R"({"Answer":[{"type":"1","data":"192.0.2.1"}]})", "not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoH doh(TestPki().doh, Fixed(c.status, c.body));
    std::string ep = Endpoint(doh);
    Resolver r(Options({}));
    auto got = r.dohLookup(rt::Background(), "127.0.0.1", ep, "h.example");
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    if (auto p = want.find("{ep}"); p != std::string::npos) want.replace(p, 4, ep);
    EXPECT_THAT(got.error().Message(), HasSubstr(want));
  }

  // A certificate for another name fails the TLS check even at the pinned address.
  FakeDoH doh(TestPki().doh, Fixed(200, Answer({{1, "192.0.2.1"}})));
  Resolver r(Options({}));
  auto wrong_name =
      r.dohLookup(rt::Background(), "127.0.0.1",
                  "https://other.test:" + std::to_string(doh.Port()) + "/dns-query", "h.example");
  EXPECT_FALSE(wrong_name.ok());
  auto bad_url = r.dohLookup(rt::Background(), "127.0.0.1", "://nope", "h.example");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_THAT(bad_url.error().Message(), HasSubstr("parse \"://nope\""));
}

// A provider (or whoever holds its certificate) that redirects to plain HTTP would have the
// question and its answer travel in clear under the provider's name: never followed.
TEST_F(ResolveTest, RedirectToAnotherSchemeIsNotFollowed) {
  FakeDoH doh(TestPki().doh, [](const FakeDoH::Request&) {
    return FakeDoH::Reply{302, "", false, "http://doh.test/dns-query?name=h.example&type=A"};
  });
  std::string ep = Endpoint(doh);
  Resolver r(Options({{ep, {"127.0.0.1"}}}));
  auto got = r.dohLookup(rt::Background(), "127.0.0.1", ep, "h.example");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              HasSubstr("doh " + ep + ": redirect to http://doh.test/dns-query"));
  EXPECT_EQ(doh.Requests().size(), 1u);
  EXPECT_EQ(r.ResolveHost(rt::Background(), "h.example"), "h.example");
  for (const auto& line : Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("via DoH")));
}

TEST_F(ResolveTest, ProvidersAndAddressesInOrder) {
  FakeDoH empty(TestPki().doh, Fixed(200, Answer({{5, "only.cname."}})));
  FakeDoH good(TestPki().doh, Fixed(200, Answer({{1, "198.51.100.4"}})));
  // The first provider's two addresses give no A record; the second provider answers. Its
  // first address is refused (nothing listens on 127.0.0.3 at that port), the second works.
  std::string ep2 = Endpoint(good, "doh2.test", "/resolve");
  Resolver r(
      Options({{Endpoint(empty), {"127.0.0.1", "127.0.0.1"}}, {ep2, {"127.0.0.3", "127.0.0.1"}}}));
  EXPECT_EQ(r.ResolveHost(rt::Background(), "h.example"), "198.51.100.4");
  EXPECT_EQ(empty.Requests().size(), 2u);
  EXPECT_EQ(good.Requests().size(), 1u);
  EXPECT_THAT(Lines(),
              ElementsAre("norvane-debug: resolve: h.example -> 198.51.100.4 via DoH " + ep2));
}

TEST_F(ResolveTest, SlowProviderLeavesTheOthersWhatIsLeft) {
  FakeDoH slow(TestPki().doh, [](const FakeDoH::Request&) {
    return FakeDoH::Reply{200, "", true};
  });
  FakeDoH good(TestPki().doh, Fixed(200, Answer({{1, "198.51.100.8"}})));
  {
    // Each question may take 2 s of a 10 s budget: after the slow one, the next still has
    // time (room enough for a TLS handshake on a loaded machine under a sanitizer).
    auto o = Options({{Endpoint(slow), {"127.0.0.1"}}, {Endpoint(good), {"127.0.0.1"}}});
    o.doh_request_timeout = 2s;
    o.doh_budget = 10s;
    Resolver r(o);
    EXPECT_EQ(r.ResolveHost(rt::Background(), "h.example"), "198.51.100.8");
  }
  {
    // When the slow one uses up the whole budget, nothing is left for the good provider: the
    // system resolver answers instead, under its own limit.
    auto o = Options({{Endpoint(slow), {"127.0.0.1"}}, {Endpoint(good), {"127.0.0.1"}}});
    o.doh_request_timeout = 5s;
    o.doh_budget = 300ms;
    o.system_timeout = 5s;
    system_answer_ = {"2001:db8::5", "192.0.2.5"};
    Resolver r(o);
    Time start = Clock_t::now();
    EXPECT_EQ(r.resolveAddr("h.example:443"), "[2001:db8::5]:443");
    EXPECT_EQ(good.Requests().size(), 1u);  // only the first run reached it
    EXPECT_GT(system_deadline_, start + 4s);
    EXPECT_EQ(Lines().back(),
              "norvane-debug: resolve: h.example -> 2001:db8::5 via system DNS (DoH unavailable)");
    EXPECT_EQ(cache_->Lookup("h.example"), "2001:db8::5");
  }
}

TEST_F(ResolveTest, CacheFirstAndLastResort) {
  FakeDoH dead(TestPki().doh, Fixed(500, ""));
  Resolver r(Options({{Endpoint(dead), {"127.0.0.1"}}}));

  // Nothing answers and nothing is cached: the name comes back unchanged.
  EXPECT_EQ(r.ResolveHost(rt::Background(), "h.example"), "h.example");
  EXPECT_EQ(Lines().back(),
            "norvane-debug: resolve: h.example unresolved (DoH and system DNS both failed)");
  EXPECT_EQ(r.resolveAddr("no-port"), "no-port");

  // With a cached address, it is the last resort...
  cache_->Remember("h.example", "203.0.113.20");
  size_t asked = dead.Requests().size();
  EXPECT_EQ(r.ResolveHost(rt::Background(), "h.example"), "203.0.113.20");
  EXPECT_EQ(Lines().back(),
            "norvane-debug: resolve: h.example -> 203.0.113.20 from last-known-good cache (DoH "
            "and system DNS both failed)");
  EXPECT_EQ(dead.Requests().size(), asked + 1);

  // ...or, with cache-first on, the first answer, without any request.
  r.SetCacheFirst(true);
  size_t calls = system_calls_.size();
  EXPECT_EQ(r.ResolveHost(rt::Background(), "h.example"), "203.0.113.20");
  EXPECT_EQ(Lines().back(),
            "norvane-debug: resolve: h.example -> 203.0.113.20 from last-known-good cache "
            "(tunnel down, its routes still in place)");
  EXPECT_EQ(dead.Requests().size(), asked + 1);
  EXPECT_EQ(system_calls_.size(), calls);

  // Cache-first without an entry runs the normal order.
  EXPECT_EQ(r.ResolveHost(rt::Background(), "other.example"), "other.example");
  EXPECT_EQ(dead.Requests().size(), asked + 2);
}

TEST_F(ResolveTest, CancelledContextStopsDoh) {
  FakeDoH slow(TestPki().doh, [](const FakeDoH::Request&) {
    return FakeDoH::Reply{200, "", true};
  });
  Resolver r(Options({}));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto got = r.dohLookup(ctx, "127.0.0.1", Endpoint(slow), "h.example");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Message();
}

TEST(SystemLookup, Loopback) {
  auto addrs = systemLookup()(rt::Background(), "localhost");
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  EXPECT_FALSE(addrs->empty());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  EXPECT_FALSE(systemLookup()(ctx, "localhost").ok());
}

TEST(DohProviders, BuildSettingIsParsed) {
  struct Case {
    const char* setting;
    std::vector<dohProvider> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"https://a.example/dns-query=192.0.2.1,192.0.2.2 https://b.example/resolve=2001:db8::1",
       {{"https://a.example/dns-query", {"192.0.2.1", "192.0.2.2"}},
        {"https://b.example/resolve", {"2001:db8::1"}}}},
      // No https URL, no address, or only names: nothing that would need a lookup of its own.
      {"http://plain.example/q=192.0.2.1 https://noaddr.example/q= https://x.example/q=dns.example "
       "nonsense",
       {}},
      {"  https://a.example/q=192.0.2.1 , not-an-ip  ", {{"https://a.example/q", {"192.0.2.1"}}}},
  };
  for (const Case& c : cases) {
    const auto got = parseDohProviders(c.setting);
    ASSERT_EQ(got.size(), c.want.size()) << c.setting;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].endpoint, c.want[i].endpoint) << c.setting;
      EXPECT_EQ(got[i].ips, c.want[i].ips) << c.setting;
    }
  }
  // The default build asks Cloudflare, then Google, each at fixed addresses.
  ASSERT_EQ(dohProviders().size(), 2u);
  EXPECT_EQ(dohProviders()[0].endpoint, "https://cloudflare-dns.com/dns-query");
  EXPECT_EQ(dohProviders()[1].ips, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
}

}  // namespace
}  // namespace nv::dnscache
