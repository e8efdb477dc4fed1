/*
 * Pins the exact text the status API sends and how its handlers and server behave. The earlier
 * tests call the JSON writers and the handlers directly, with fakes for the prober, the usage
 * tracker and the reach environment, so expected documents can be compared whole. The
 * APIServerTest fixture then puts the handlers behind a real loopback listener and talks raw HTTP
 * to it, with a /wait route for watching cancellation. Tests that set TZ change it for the whole
 * process and must restore it before they end.
 */
#include "client/clientapp/api/api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "client/jsonout/jsonout.h"
#include "client/hostnet/hostnet.h"
#include "client/clientapp/api/testutil_prober.h"
#include "client/tunnel/relay.h"
#include "client/tunnel/testutil.h"
#include "common/log.h"
#include "common/rt/clock.h"
#include "common/testutil_threads.h"

namespace nv::clientapp {
namespace {

using namespace std::chrono_literals;

// ---- JSON output rules ----

TEST(APIJSON, StringsAreHTMLSafeAndValidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"доступ", "\"доступ\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonout::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(APIJSON, DoublesInShortestRoundTripForm) {
  // The pairs 1e-6 with 1e-7 and 1e20 with 1e21 sit on both sides of the switch to exponent form:
  // 1e20 is still written with all 21 digits, 1e21 is not. Exponents have no padding zero, 1e-7
  // and not 1e-07.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {5, "5"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonout::AppendJSONDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// ---- documents ----

class FakeProber : public StubProber {
 public:
  // Hands out whatever a test has put in probes; an empty list stands for a prober that has
  // measured nothing yet.
  std::vector<ProbeSample> LastProbes() override { return probes; }
  std::vector<ProbeSample> probes;
};

std::string Body(const APIHandler& h, std::string query = "") {
  APIRequest req;
  req.method = "GET";
  req.query = std::move(query);
  req.ctx = rt::Background();
  return h(req).body;
}

TEST(APIStatus, BeforeTheFirstConnection) {
  auto st = std::make_shared<TunnelStatus>();
  auto h = StatusHandler(st);
  EXPECT_EQ(Body(h), R"({"state":"connecting","server":"","reconnects":0})"
                     "\n");
  st->SetState("connecting");
  st->SetServer("s1.example:443");
  auto prober = std::make_shared<FakeProber>();
  st->SetProber(prober);  // no measurements yet: no probes key
  EXPECT_EQ(Body(h), R"({"state":"connecting","server":"s1.example:443","reconnects":0})"
                     "\n");
  APIResponse r = h(APIRequest{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
}

TEST(APIStatus, ConnectedSessionWithProbes) {
  // The time zone of the host must not show: the time is written in UTC.
  setenv("TZ", "Asia/Tokyo", 1);
  // The C library caches the zone, so a changed TZ is sure to count only after tzset. Local time
  // here would read 19:00:00, nine hours ahead of the expected 10:00:00Z.
  tzset();
  auto st = std::make_shared<TunnelStatus>();
  st->SetState("connected");
  st->SetServer("s2.example:443");
  st->AddReconnect();
  st->AddReconnect();
  // 2024-05-01T10:00:00.75Z: the fraction is cut, not rounded.
  st->SetConnectedAt(Time(std::chrono::seconds(1714557600) + std::chrono::milliseconds(750)));

  // The connection takes its time from the fake clock, so the age of its last activity is fixed by
  // Advance and not by how fast the test runs.
  rt::FakeClock clock;
  auto [a, b] = tunnel::testing::RawTcpPair();
  auto conn = tunnel::Conn::NewConn(a, tunnel::testing::TestCipher(), clock);
  // Advanced after NewConn, whose creation counts as the last activity: 120 s + 3.25 s + 0.4 ms is
  // 123.2504 s, cut to 123.25 s and written 2m3.25s.
  clock.Advance(2min + 3250ms + 400us);  // sub-millisecond part is cut
  st->SetConn(conn);

  auto prober = std::make_shared<FakeProber>();
  prober->probes = {{"s1.example:443", 12.5, 0.25, 0, true}, {"s2.example:443", 0, 0, 100, false}};
  st->SetProber(prober);

  EXPECT_EQ(Body(StatusHandler(st)),
            R"({"state":"connected","server":"s2.example:443","reconnects":2,)"
            R"("connectedAt":"2024-05-01T10:00:00Z","lastActivityAgo":"2m3.25s","probes":[)"
            R"({"server":"s1.example:443","rtt_ms":12.5,"jitter_ms":0.25,"loss_pct":0,"ok":true},)"
            R"({"server":"s2.example:443","rtt_ms":0,"jitter_ms":0,"loss_pct":100,"ok":false}]})"
            "\n");
  conn->Close();
  b->Close();
  unsetenv("TZ");
  tzset();
}

TEST(APIStatus, EmptyStateReadsAsConnecting) {
  auto st = std::make_shared<TunnelStatus>();
  st->SetState("");
  EXPECT_NE(Body(StatusHandler(st)).find(R"("state":"connecting")"), std::string::npos);
}

// JSON returns a fixed text without a line feed, so the test can see that UsageHandler passes it
// on unchanged. OnName ignores its callback.
class FakeTracker : public hostnet::UsageTracker {
 public:
  void OnName(std::function<void(const std::string&, const std::vector<std::string>&)>) override {}
  std::string JSON() override { return R"({"sites":[{"host":"a"}],"flows":[],"procs":[]})"; }
};

TEST(APIDocuments, BandwidthAndUsage) {
  auto counters = std::make_shared<tunnel::ByteCounters>();
  counters->In = 1234;
  counters->Out = 99;
  EXPECT_EQ(Body(BandwidthHandler(counters)), "{\"bytesIn\":1234,\"bytesOut\":99}\n");
  // Without a tracker: the empty document, with no line feed, like the tracker's own text.
  EXPECT_EQ(Body(UsageHandler(nullptr)), R"({"sites":[],"flows":[],"procs":[]})");
  EXPECT_EQ(Body(UsageHandler(std::make_shared<FakeTracker>())),
            R"({"sites":[{"host":"a"}],"flows":[],"procs":[]})");
}

TEST(APIDocuments, PeersSortedWithPresenceRules) {
  // lastSeen is written in local time; under UTC it ends in Z and the expected text does not
  // depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<PeerStatSnapshot> peers = {
      {"10.7.0.9", "direct", "198.51.100.7:41641", 10, 20,
       Time(std::chrono::seconds(1714557600) + std::chrono::nanoseconds(120000000)), true},
      {"10.7.0.10", "server", "", 0, 0, Time{}, false},
  };
  // The peers go in as .9, .10 and come out as .10, .9: the sort compares text, and '1' comes
  // before '9'. An empty endpoint leaves its key out, a default Time prints as year 1, and
  // .120000000 s shortens to .12.
  EXPECT_EQ(PeersJSON(peers),
            R"([{"peerIP":"10.7.0.10","via":"server","bytesIn":0,"bytesOut":0,)"
            R"("lastSeen":"0001-01-01T00:00:00Z","alive":false},)"
            R"({"peerIP":"10.7.0.9","via":"direct","endpoint":"198.51.100.7:41641","bytesIn":10,)"
            R"("bytesOut":20,"lastSeen":"2024-05-01T10:00:00.12Z","alive":true}])"
            "\n");
  EXPECT_EQ(PeersJSON({}), "[]\n");
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  EXPECT_EQ(FormatLocalNano(Time(std::chrono::seconds(1714557600))), "2024-05-01T13:00:00+03:00");
  unsetenv("TZ");
  tzset();
}

// ---- /reach gatekeeping and host list ----

ReachEnv FakeReach(std::string iface, bool kill) {
  // iface picks the scene: an empty name means no session, "gone0" an uplink whose dialer cannot
  // be made, any other name a dialer that refuses each connection. directLookup stays unset, and
  // then both paths use lookup.
  ReachEnv env;
  env.uplinkIface = [iface] { return iface; };
  env.killSwitchOn = [kill] { return kill; };
  env.pastTunnel = [](const std::string& i) -> nv::Result<reach::Dial> {
    if (i == "gone0")
      return Error::New("uplink \"gone0\": route ip+net: no such network interface");
    return reach::Dial([](const rt::ContextPtr&, const std::string&,
                          const std::string&) -> nv::Result<std::shared_ptr<net::FdConn>> {
      return Error::New("dial tcp: connect: connection refused");
    });
  };
  env.tunnel = env.pastTunnel("en0").value();
  // Nothing resolves: every fetch fails at once, without touching the network.
  env.lookup = [](const rt::ContextPtr&,
                  const std::string& h) -> nv::Result<std::vector<std::string>> {
    return Errorf("lookup {}: no such host", h);
  };
  return env;
}

TEST(APIReach, RefusalsOutsideAUsableSession) {
  // The order of refusals shows in the rows: with no session and the kill switch on, the answer is
  // still "not connected". A dialer that cannot be made gives 501 and its own error text, with the
  // quotes escaped. tunMode defaults to true, so only the SOCKS row names it.
  struct Case {
    std::string iface;
    bool kill;
    int status;
    std::string body;
    bool tunMode = true;
  } cases[] = {
      {"", false, 409, "{\"error\":\"not connected\"}\n"},
      {"", true, 409, "{\"error\":\"not connected\"}\n"},
      {"en0", true, 409, "{\"error\":\"kill switch is on\"}\n"},
      {"gone0", false, 501,
       "{\"error\":\"uplink \\\"gone0\\\": route ip+net: no such network interface\"}\n"},
      // SOCKS mode never has a session to check past: said as such, not as a lost one.
      {"", false, 409,
       "{\"error\":\"not connected: site checks need TUN mode (-mode tun), where the client "
       "routes this machine's traffic\"}\n",
       false},
  };
  for (const auto& c : cases) {
    APIRequest req;
    req.ctx = rt::Background();
    req.query = "hosts=a.com";
    ReachEnv env = FakeReach(c.iface, c.kill);
    env.tunMode = c.tunMode;
    APIResponse r = handleReach(env)(req);
    EXPECT_EQ(r.status, c.status) << c.iface;
    EXPECT_EQ(r.body, c.body) << c.iface;
    EXPECT_EQ(r.contentType, "application/json");
  }
}

TEST(APIReach, HostListIsCleanedAndCapped) {
  auto h = handleReach(FakeReach("en0", false));
  EXPECT_EQ(Body(h), "{\"results\":[]}\n");
  EXPECT_EQ(Body(h, "hosts="), "{\"results\":[]}\n");
  EXPECT_EQ(Body(h, "hosts=%20,,%20"), "{\"results\":[]}\n");
  // A failed fetch's time depends on the machine's load; only its presence is fixed.
  std::string cleaned =
      std::regex_replace(Body(h, "hosts=+A.com.+,,x/y"), std::regex(R"("ms":\d+)"), R"("ms":0)");
  // "+A.com.+" loses its spaces, its capital and its final dot; the empty item vanishes. "x/y" is
  // no host name but still gets a row, with "bad host" for both paths.
  EXPECT_EQ(
      cleaned,
      R"({"results":[{"host":"a.com","verdict":"neither",)"
      R"("tunnel":{"reached":false,"err":"no address","ms":0},)"
      R"("direct":{"reached":false,"err":"no address","ms":0}},)"
      R"({"host":"x/y","verdict":"neither","tunnel":{"reached":false,"err":"bad host","ms":0},)"
      R"("direct":{"reached":false,"err":"bad host","ms":0}}]})"
      "\n");
  // h0 to h20 are 21 names, one above the cap of 20, so h20 is the one cut.
  std::string many = "hosts=";
  for (int i = 0; i < 21; i++) many += "h" + std::to_string(i) + ".test,";
  std::string body = Body(h, many);
  EXPECT_NE(body.find("\"h19.test\""), std::string::npos);
  EXPECT_EQ(body.find("\"h20.test\""), std::string::npos);
  size_t count = 0;
  for (size_t p = 0; (p = body.find("\"host\":", p)) != std::string::npos; p++) count++;
  EXPECT_EQ(count, 20u);
  // Request order is kept although the hosts are checked in parallel.
  EXPECT_LT(body.find("\"h0.test\""), body.find("\"h1.test\""));
  EXPECT_LT(body.find("\"h18.test\""), body.find("\"h19.test\""));
}

// The direct path looks names up its own way, made for the uplink the session found; the
// tunnel path keeps the system resolver.
TEST(APIReach, DirectPathHasItsOwnLookup) {
  ReachEnv env = FakeReach("en0", false);
  std::string madeFor;
  env.directLookup = [&](const std::string& iface) -> reach::Lookup {
    madeFor = iface;
    return [](const rt::ContextPtr&, const std::string& h) -> nv::Result<std::vector<std::string>> {
      return Errorf("lookup {} on uplink: asked the uplink", h);
    };
  };
  // Removing the time leaves the comma before it, which is why the expected text has ",}" and is
  // not valid JSON.
  std::string body =
      std::regex_replace(Body(handleReach(env), "hosts=a.com"), std::regex(R"("ms":\d+)"), "");
  EXPECT_EQ(madeFor, "en0");
  // The part before the colon is dropped: "lookup a.com on uplink: asked the uplink" becomes
  // "asked the uplink", while "no such host" becomes "no address". The two differing texts prove
  // which lookup each path used.
  EXPECT_EQ(body,
            R"({"results":[{"host":"a.com","verdict":"neither",)"
            R"("tunnel":{"reached":false,"err":"no address",},)"
            R"("direct":{"reached":false,"err":"asked the uplink",}}]})"
            "\n");
}

// Threads of this process, from the kernel's own list.
size_t ThreadCount() { return ProcessThreads(); }

// Any local user can call /reach, and every call dials past the tunnel for up to 12 s: calls
// beyond the limit are turned away at once, and a call holds a bounded number of threads.
TEST(APIReach, ConcurrentCallsAreBoundedAndTheExcessAnswered429) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  ReachEnv env = FakeReach("en0", false);
  env.lookup = [&](const rt::ContextPtr&,
                   const std::string& h) -> nv::Result<std::vector<std::string>> {
    std::unique_lock<std::mutex> l(mu);
    waiting++;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Errorf("lookup {}: no such host", h);
  };
  auto h = handleReach(env);
  std::string many = "hosts=";
  for (int i = 0; i < 20; i++) many += "h" + std::to_string(i) + ".test,";
  size_t before = ThreadCount();
  std::vector<std::thread> calls;
  std::vector<APIResponse> answers(kMaxReachCalls);
  for (int i = 0; i < kMaxReachCalls; i++) {
    calls.emplace_back([&, i] {
      APIRequest req;
      req.ctx = rt::Background();
      req.query = many;
      answers[i] = h(req);
    });
  }
  {
    // Each call runs four checks of two fetches each, all now stuck in the lookup.
    std::unique_lock<std::mutex> l(mu);
    // Two calls (the limit the busy text below names), four hosts at a time and two fetches per
    // host make 16 lookups. Waiting for all of them means the threads are counted at their peak;
    // the other 16 hosts of each call have not begun.
    cv.wait(l, [&] { return waiting == kMaxReachCalls * 8; });
  }
  // For two calls the bound below comes to 2 * (1 + 4 + 4) + 2 = 20 new threads, the calling
  // threads included.
  size_t during = ThreadCount();
  // Two more for the process-wide helpers (the runtime's timer thread) that start on first use;
  // a thread per host, as before the bound, would be dozens more.
  EXPECT_LE(during - before, static_cast<size_t>(kMaxReachCalls * (1 + 4 + 4) + 2))
      << "threads before " << before << ", during " << during;

  APIRequest extra;
  extra.ctx = rt::Background();
  extra.query = "hosts=a.com";
  // Runs on the test's own thread while the lookups are still blocked; if it were let in instead
  // of refused, it would block too and the test would hang.
  APIResponse busy = h(extra);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body,
            "{\"error\":\"busy: 2 site checks are already running; try again when one has "
            "finished\"}\n");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : calls) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"h19.test\""), std::string::npos);
  }
  // The slots are free again.
  EXPECT_EQ(h(extra).status, 200);
}

// ---- the server over a real socket ----

class APIServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port; the tests take the real one from srv->Addr().
  void SetUp() override {
    auto ln = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    srv = std::make_unique<APIServer>(std::move(*ln));
    deps.status = std::make_shared<TunnelStatus>();
    deps.counters = std::make_shared<tunnel::ByteCounters>();
    // Seven shows up in the expected /bandwidth text and in the length of 27 in HeadAndKeepAlive;
    // another number of digits would change that length.
    deps.counters->In = 7;
    deps.reach = FakeReach("", false);
    RegisterHandlers(*srv, deps);
    srv->Handle("/wait", [this](const APIRequest& r) {
      entered.Fire();
      r.ctx->Done().Wait(std::chrono::system_clock::now() + 20s);
      // The wait also ends after 20 s, so cancelled fires only when the context is really done.
      if (r.ctx->IsDone()) cancelled.Fire();
      return APIResponse{200, "application/json", "{}\n"};
    });
    serving = std::thread([this] { srv->Serve(); });
  }
  void TearDown() override {
    // Close makes Serve return; joining first would wait forever. A test may have closed the
    // server already, which does no harm.
    srv->Close();
    serving.join();
  }

  // The 20 s deadline covers reads and writes, so a server that does not answer fails a test
  // instead of hanging it.
  std::shared_ptr<net::FdConn> Connect() {
    auto c = net::DialTCPTimeout(srv->Addr().address, 5s);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(std::chrono::system_clock::now() + 20s);
    return *c;
  }

  static void Send(net::StreamConn& c, const std::string& s) {
    net::WriteAll(c, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

  // Reads one response: head and a Content-Length body.
  // One response; bytes past it (a pipelined answer that came in the same read) are kept for
  // the next call.
  std::string ReadResponse(net::StreamConn& c, bool head = false) {
    std::string in = std::move(pending_);
    pending_.clear();
    uint8_t buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto r = c.Read(buf);
      // The connection ended or timed out inside the head: what came so far is returned, empty
      // when nothing came, and HostileInputNeverStopsTheServer accepts that.
      if (r.n == 0) return in;
      in.append(reinterpret_cast<char*>(buf), r.n);
    }
    size_t len = 0;
    size_t cl = in.find("Content-Length: ");
    // "Content-Length: " has 16 characters. An answer to HEAD announces a length but sends no
    // body, so len stays 0 and the call does not wait for bytes that will not come.
    if (cl != std::string::npos && !head) len = std::stoul(in.substr(cl + 16));
    // The 4 is the blank line's \r\n\r\n. With end 100 and len 27 the response is 131 bytes;
    // anything beyond is saved before in is cut.
    while (in.size() < end + 4 + len) {
      auto r = c.Read(buf);
      if (r.n == 0) break;
      in.append(reinterpret_cast<char*>(buf), r.n);
    }
    if (in.size() > end + 4 + len) {
      pending_ = in.substr(end + 4 + len);
      in.resize(end + 4 + len);
    }
    return in;
  }
  std::string pending_;

  std::string RoundTrip(const std::string& request) {
    auto c = Connect();
    pending_.clear();  // a new connection
    Send(*c, request);
    return ReadResponse(*c, request.rfind("HEAD", 0) == 0);
  }

  std::unique_ptr<APIServer> srv;
  APIDeps deps;
  std::thread serving;
  rt::Event entered, cancelled;
};

TEST_F(APIServerTest, StatusesForGoodAndBadRequests) {
  // 20000 bytes exceed the default header limit of 16 * 1024 = 16384; the huge body row declares
  // 100000 against 64 * 1024 = 65536 and sends none of it.
  const std::string big(20000, 'x');
  // statusLine is compared as a prefix, so "HTTP/1.1 400" is enough. bodyHas is searched in the
  // whole response, headers included; rows that start it with \r\n\r\n also fix where the body
  // begins.
  struct Case {
    std::string name, request, statusLine, bodyHas;
  } cases[] = {
      {"status", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK",
       "\r\n\r\n{\"state\":\"connecting\",\"server\":\"\",\"reconnects\":0}\n"},
      {"post body ignored",
       "POST /bandwidth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK", "\r\n\r\n{\"bytesIn\":7,\"bytesOut\":0}\n"},
      {"percent-encoded path", "GET /b%61ndwidth HTTP/1.1\r\nHost: localhost:1\r\n\r\n",
       "HTTP/1.1 200 OK", "bytesIn"},
      {"absolute form", "GET http://127.0.0.1/usage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK", "\r\n\r\n{\"sites\":[],\"flows\":[],\"procs\":[]}"},
      {"reach outside a session", "GET /reach?hosts=a.com HTTP/1.1\r\nHost: [::1]:9\r\n\r\n",
       "HTTP/1.1 409 Conflict", "{\"error\":\"not connected\"}"},
      {"trailing slash", "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 404 Not Found", "404 page not found"},
      {"no peer manager", "GET /peers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 404 Not Found", "text/plain"},
      {"garbage", "BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"bad escape", "GET /st%zztus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400", ""},
      {"no host", "GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "Host"},
      {"huge header", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431", ""},
      {"huge body", "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413", ""},
      {"browser origin",
       "GET /reach HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n\r\n", "HTTP/1.1 403",
       ""},
      {"browser fetch",
       "GET /usage HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       "HTTP/1.1 403", ""},
      {"rebound name", "GET /usage HTTP/1.1\r\nHost: evil.test:8080\r\n\r\n", "HTTP/1.1 403", ""},
      {"HTTP/1.0 without host", "GET /status HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "connecting"},
  };
  for (const auto& c : cases) {
    std::string resp = RoundTrip(c.request);
    EXPECT_EQ(resp.rfind(c.statusLine, 0), 0u) << c.name << ":\n" << resp;
    EXPECT_NE(resp.find(c.bodyHas), std::string::npos) << c.name << ":\n" << resp;
  }
}

// Malformed framing and random bytes: every connection ends with a 400 or is simply closed,
// and the server keeps answering afterwards.
TEST_F(APIServerTest, HostileInputNeverStopsTheServer) {
  using namespace std::string_literals;  // keeps the NUL inside a literal without counting bytes
  std::vector<std::string> inputs = {
      "GET /status HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
      "GET /status HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /status HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /status HTTP/9.9\r\nHost: a\r\n\r\n",
      "GET /st\0tus HTTP/1.1\r\nHost: a\r\n\r\n"s,
      "GET " + std::string(30000, 'a') + " HTTP/1.1\r\n\r\n",
      "\r\n\r\n\r\n",
  };
  uint32_t seed = 12345;
  for (int i = 0; i < 20; i++) {
    std::string junk(200 + i * 37, '\0');
    for (auto& ch : junk) {
      seed = seed * 1103515245 + 12345;
      // Takes bits 16 to 23, as the lowest bits of such a generator repeat after short cycles; the
      // unsigned overflow above wraps and is well defined.
      ch = static_cast<char>(seed >> 16);
    }
    // Odd rounds put a good request line first, so the junk reaches the header parser; even rounds
    // try the request line itself.
    inputs.push_back(i % 2 ? "GET /status HTTP/1.1\r\n" + junk : junk);
  }
  for (const auto& in : inputs) {
    std::string resp = RoundTrip(in);
    EXPECT_TRUE(resp.empty() || resp.rfind("HTTP/1.1 4", 0) == 0) << resp.substr(0, 80);
  }
  EXPECT_EQ(RoundTrip("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 200", 0),
            0u);
}

TEST_F(APIServerTest, HeadAndKeepAlive) {
  auto c = Connect();
  Send(*c, "HEAD /bandwidth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head = ReadResponse(*c, true);
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
  // {"bytesIn":7,"bytesOut":0} has 26 characters and the line feed makes 27: HEAD gives the length
  // a GET would have.
  EXPECT_NE(head.find("Content-Length: 27\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  // Two pipelined requests on the same connection, answered in order.
  Send(*c,
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "GET /bandwidth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(ReadResponse(*c).find("reconnects"), std::string::npos);
  EXPECT_NE(ReadResponse(*c).find("bytesIn"), std::string::npos);
}

TEST_F(APIServerTest, CallerHangingUpEndsTheRequestContext) {
  auto c = Connect();
  Send(*c, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Closing before the handler has entered could end the connection unserved, and cancelled would
  // then not fire.
  ASSERT_TRUE(entered.Wait(std::chrono::system_clock::now() + 20s));
  c->Close();
  EXPECT_TRUE(cancelled.Wait(std::chrono::system_clock::now() + 20s));
}

TEST_F(APIServerTest, CloseEndsIdleConnections) {
  auto c = Connect();
  Send(*c, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ReadResponse(*c);
  srv->Close();  // must not wait for the idle keep-alive connection
  uint8_t b[16];
  EXPECT_EQ(c->Read(b).n, 0u);
}

TEST(APIStart, ListensLogsAndServes) {
  std::vector<std::string> lines;
  std::mutex mu;
  nv::log::SetSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  auto srv = StartStatusAPI("127.0.0.1:0", APIDeps{});
  ASSERT_NE(srv, nullptr);
  auto taken = net::TcpListener::Listen(srv->Addr().address);  // already in use
  EXPECT_FALSE(taken.ok());
  // The port is held by srv, so the second start must fail, return null and log why; the direct
  // Listen above logs nothing, which leaves two lines in all.
  EXPECT_EQ(StartStatusAPI(srv->Addr().address, APIDeps{}), nullptr);
  // The sink refers to lines and mu, so it must be gone before they are, while the server goes on
  // running.
  nv::log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("stats: listening on " + srv->Addr().address + "\n"), std::string::npos);
  EXPECT_NE(lines[0].find("127.0.0.1:"), std::string::npos);
  EXPECT_EQ(lines[0].find("127.0.0.1:0\n"), std::string::npos);
  EXPECT_NE(lines[1].find("stats: listen " + srv->Addr().address + ": listen tcp"),
            std::string::npos);
  // Left serving, as in the client: the serving task lives as long as the process.
}

}  // namespace
}  // namespace nv::clientapp
