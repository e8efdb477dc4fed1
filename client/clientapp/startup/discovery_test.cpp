/*
 * Checks discovery at three levels: fetching and decoding an answer, keeping the cache file, and
 * refreshing, once or in the timed loop. ServerListCache gives a test its own temporary folder and
 * a DiscoveryEnv pointing into it. Refresh builds on that, routing requests to a scripted answer
 * list, time to a fake clock and results to a real prober. RefreshTask runs the loop on a second
 * thread, so a test must wait until the task has armed a timer before it checks counts or advances
 * the clock.
 */
#include "client/clientapp/startup/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/clientapp/api/status.h"
#include "common/testutil_log.h"
#include "client/probe/probe.h"
#include "client/probe/testutil_http.h"

namespace nv::clientapp {
namespace {

namespace fs = std::filesystem;
using probe::testutil::FakeHTTP;
using Strings = std::vector<std::string>;

// The search may match only at position 0, which makes it a starts-with test. Lines keep their
// logged order, so callers can compare whole vectors.
std::vector<std::string> Matching(LogLines& logs, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : logs.Lines()) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(FetchServerList, FiltersAndDecodesAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Strings want;
    Strings logs;  // every "discovery: " line, in order
  };
  // With "tcp" wanted, a:1 is dropped as unhealthy before its transport is compared, so its "ws"
  // logs nothing. b:1 (empty) and f:1 (absent) count as matching, e:1 fails because the comparison
  // is case-sensitive, and g:1 has no health field, which means unhealthy.
  const std::string mixed = R"({"servers":[
      {"addr":"a:1","healthy":false,"transport":"ws"},
      {"addr":"b:1","healthy":true,"transport":""},
      {"addr":"c:1","healthy":true,"transport":"tcp"},
      {"addr":"d:1","healthy":true,"transport":"ws"},
      {"addr":"e:1","healthy":true,"transport":"TCP"},
      {"addr":"f:1","healthy":true},
      {"addr":"g:1","transport":"tcp"}],"version":3})";
  // In the null case the null server becomes an unhealthy entry and is dropped, while the null
  // address stays "" on a healthy one, hence one empty string. The truncated body is 25 characters
  // long, so the parser reports its end at column 26. Expected parser messages carry no bracketed
  // exception prefix because JSONMessage strips it.
  const std::vector<Case> cases = {
      {"filter keeps order, skips other transports aloud and unhealthy ones silently",
       200,
       mixed,
       {"b:1", "c:1", "f:1"},
       {"discovery: skipping d:1 (transport=ws, want tcp)",
        "discovery: skipping e:1 (transport=TCP, want tcp)"}},
      {"every server unhealthy",
       200,
       R"({"servers":[{"addr":"a:1","healthy":false},{"addr":"b:1","healthy":false}]})",
       {},
       {}},
      {"error status with a valid body is decoded",
       503,
       R"({"servers":[{"addr":"a:1","healthy":true}]})",
       {"a:1"},
       {}},
      {"only the first value is read",
       200,
       R"({"servers":[{"addr":"a:1","healthy":true}]} trailing <html>)",
       {"a:1"},
       {}},
      {"null answer and null fields",
       200,
       R"({"servers":[null,{"addr":null,"healthy":true}]})",
       {""},
       {}},
      {"no servers key", 200, R"({"other":1})", {}, {}},
      {"html error page",
       502,
       "<html>bad gateway</html>",
       {},
       {"discovery: decode: parse error at line 1, column 1: syntax error while parsing value - "
        "invalid literal; last read: '<'"}},
      {"empty body", 200, "", {}, {"discovery: decode: EOF"}},
      {"servers of the wrong type",
       200,
       R"({"servers":"a:1"})",
       {},
       {"discovery: decode: json: cannot unmarshal string into servers of type array"}},
      {"healthy of the wrong type",
       200,
       R"({"servers":[{"addr":"a:1","healthy":"yes"}]})",
       {},
       {"discovery: decode: json: cannot unmarshal string into servers[0].healthy of type bool"}},
      {"answer not an object",
       200,
       R"(["a:1"])",
       {},
       {"discovery: decode: json: cannot unmarshal array into the discovery answer of type "
        "object"}},
      {"truncated",
       200,
       R"({"servers":[{"addr":"a:1")",
       {},
       {"discovery: decode: parse error at line 1, column 26: syntax error while parsing object - "
        "unexpected end of input; expected '}'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP srv([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{c.status, c.body}; });
    LogLines logs;
    EXPECT_EQ(FetchServerList(srv.URL("/v1/servers"), "tcp"), c.want);
    EXPECT_EQ(Matching(logs, "discovery: "), c.logs);
    // One request even for the 502 and 503 cases: FetchServerList neither retries nor looks at the
    // status. The assertion also guards the indexing below.
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].method, "GET");
    EXPECT_EQ(srv.Requests()[0].target, "/v1/servers");
  }
}

// Deep nesting, invalid UTF-8 and control bytes must each end as one logged decode error, not as
// an exception leaving FetchServerList. The explicit length 3 matters: the literal starts with a
// NUL, so without it the string would be empty and only the empty-body path would run.
TEST(FetchServerList, HostileBodiesGiveADecodeError) {
  for (const std::string& body :
       {std::string(200000, '['), std::string("{\"servers\":[{\"addr\":\"\xff\xfe\"}]}"),
        std::string("\x00\x01\x02", 3)}) {
    LogLines logs;
    // The braces fill only get, the first member of DiscoveryEnv, so the body is handed over
    // without a socket. Reordering that struct's members breaks this call.
    EXPECT_TRUE(
        FetchServerList("http://fleet.test/", "tcp", {[&](const std::string&) {
                          return Result<probe::HTTPResponse>(probe::HTTPResponse{200, body});
                        }})
            .empty());
    EXPECT_EQ(logs.Count("discovery: decode: "), 1);
  }
}

TEST(FetchServerList, ConnectionRefusedIsLoggedAndEmpty) {
  LogLines logs;
  std::string url = "http://" + probe::testutil::RefusedAddr() + "/v1/servers";
  EXPECT_TRUE(FetchServerList(url, "tcp").empty());
  auto lines = Matching(logs, "discovery: ");
  ASSERT_EQ(lines.size(), 1u);
  // The client's message must follow the "discovery: " prefix directly and quote the URL. Only
  // this start and the cause are pinned; the words between them are left open.
  EXPECT_EQ(lines[0].rfind("discovery: Get \"" + url + "\": ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];
}

class ServerListCache : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array, not
  // a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/nv-disc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // This folder is not tun::kRecordsDir, so SaveServerList skips the step that creates the
    // records folder, even when the tests run as root.
    env_.cachePath = (dir_ / "norvane-servers-1.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as "" and links are followed, so tests that care about either check the
  // path itself as well.
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of its statement, so the data is written before the
  // mode is set. Setting the mode explicitly keeps the umask from deciding it.
  void Write(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0600)) {
    std::ofstream(p) << data;
    fs::permissions(p, mode);
  }
  // Only the cache path itself (no temporary file left behind) and the given extras.
  size_t Entries() { return std::distance(fs::directory_iterator(dir_), {}); }

  fs::path dir_;
  DiscoveryEnv env_;
};

// Starting from a 0644 file shows that the replacement does not inherit the old mode. The single
// remaining entry shows that the temporary file was renamed into place, not copied.
TEST_F(ServerListCache, RoundTripWritesACompactPrivateFile) {
  Write(env_.cachePath, "[\"old:1\"]", fs::perms(0644));
  SaveServerList({"10.0.0.1:443", "[fd00::1]:443", "host.example:8443"}, env_);
  EXPECT_EQ(Read(env_.cachePath), R"(["10.0.0.1:443","[fd00::1]:443","host.example:8443"])");
  struct stat sb;
  ASSERT_EQ(::stat(env_.cachePath.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(LoadServerList(env_), (Strings{"10.0.0.1:443", "[fd00::1]:443", "host.example:8443"}));
}

// An empty list must neither create a cache file nor wipe the one remembered from an earlier run.
TEST_F(ServerListCache, EmptyListWritesNothing) {
  SaveServerList({}, env_);
  EXPECT_FALSE(fs::exists(env_.cachePath));
  Write(env_.cachePath, R"(["keep:1"])");
  SaveServerList({}, env_);
  EXPECT_EQ(Read(env_.cachePath), R"(["keep:1"])");
  EXPECT_TRUE(LoadServerList({.cachePath = (dir_ / "missing.json").string()}).empty());
}

// Replaceable uses lstat, which sees the link itself and refuses it before anything is written; on
// the reading side O_NOFOLLOW makes the open fail.
TEST_F(ServerListCache, ForeignEntriesAreLeftAloneAndNotRead) {
  // A link to a file of ours: neither written through nor replaced, nor read.
  fs::path target = dir_ / "target";
  Write(target, R"(["planted:1"])");
  fs::create_symlink(target, env_.cachePath);
  SaveServerList({"new:1"}, env_);
  EXPECT_TRUE(fs::is_symlink(env_.cachePath));
  EXPECT_EQ(Read(target), R"(["planted:1"])");
  EXPECT_TRUE(LoadServerList(env_).empty());
  EXPECT_EQ(Entries(), 2u);

  // A dangling link: nothing is created at its target.
  fs::remove(env_.cachePath);
  // For a dangling link stat would report ENOENT and the path would count as free; lstat still
  // finds the link.
  fs::create_symlink(dir_ / "nowhere", env_.cachePath);
  SaveServerList({"new:1"}, env_);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // A directory.
  fs::remove(env_.cachePath);
  // Opening a directory read-only succeeds, so here it is the S_ISREG check on the open descriptor
  // that makes the load come back empty.
  fs::create_directory(env_.cachePath);
  SaveServerList({"new:1"}, env_);
  EXPECT_TRUE(fs::is_directory(env_.cachePath));
  EXPECT_TRUE(LoadServerList(env_).empty());
}

// Root may read and write the file whatever its mode, so only the comparison of st_uid with
// geteuid() can refuse it. The id 65534 just has to differ from 0.
TEST_F(ServerListCache, FileOfAnotherUserIsLeftAloneAndNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  Write(env_.cachePath, R"(["planted:1"])", fs::perms(0644));
  ASSERT_EQ(::chown(env_.cachePath.c_str(), 65534, 65534), 0);
  SaveServerList({"new:1"}, env_);
  EXPECT_EQ(Read(env_.cachePath), R"(["planted:1"])");
  struct stat sb;
  ASSERT_EQ(::stat(env_.cachePath.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_TRUE(LoadServerList(env_).empty());
  EXPECT_EQ(Entries(), 1u);
}

// Trim only decides whether an entry is blank, so " a:1 " keeps its spaces. One non-string such as
// 5 discards the whole list, and a second value after the array is fatal here, although
// FetchServerList ignores trailing text. A rejected file and an empty array look the same to the
// caller.
TEST_F(ServerListCache, LoadDropsBlankEntriesAndRejectsCorruptFiles) {
  struct Case {
    std::string content;
    Strings want;
  };
  const std::vector<Case> cases = {
      {R"(["10.0.0.1:443"," ",""])", {"10.0.0.1:443"}},
      {R"([" a:1 ","\t","b:2"])", {" a:1 ", "b:2"}},
      {"[]", {}},
      {"", {}},
      {"not json", {}},
      {R"({"servers":["a:1"]})", {}},
      {R"(["a:1",5])", {}},
      {R"(["a:1"] ["b:2"])", {}},
      {R"(["a:1")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write(env_.cachePath, c.content);
    EXPECT_EQ(LoadServerList(env_), c.want);
  }
}

// Surrounding blanks, user information up to the last '@' and IPv6 brackets are removed before the
// port is compared, and the scheme may be absent if the text starts with "//".
TEST(IsTunnelOnlyDiscovery, ExplicitPort7070Only) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://orch.example:7070/v1/servers", true},
      {"  https://10.8.0.1:7070  ", true},
      {"http://[fd00::1]:7070/x?y=1", true},
      {"http://user:pw@orch.example:7070", true},
      {"//orch.example:7070/x", true},
      {"https://orch.example/v1", false},
      {"http://orch.example:7071/", false},
      {"http://orch.example:70700/", false},
      {"http://orch.example/:7070", false},
      {"http://orch.example:7o70/", false},
      {"http://:7070/x", false},
      {"10.8.0.1:7070", false},
      {"orch.example:7070", false},
      {"http://[fd00::1:7070/", false},
      {"http://orch.example:7070/\x01", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(IsTunnelOnlyDiscovery(url), want) << url;
  }
}

// A GET that records its URLs and answers from a script (the last answer repeats).
struct ScriptedGet {
  // The refresh thread appends while the test thread reads, so Count and URLs lock too. Tests
  // touch urls and bodies directly only while no task is running.
  std::mutex mu;
  Strings urls;
  std::vector<std::string> bodies;  // "" means a transport error
  Result<probe::HTTPResponse> operator()(const std::string& url) {
    std::lock_guard<std::mutex> g(mu);
    urls.push_back(url);
    // urls already includes this call, so call n takes body min(n, size): with three bodies, calls
    // 3 and 4 both get the third. bodies must not be empty, or the index wraps around.
    std::string b = bodies[std::min(urls.size(), bodies.size()) - 1];
    if (b.empty()) return Error::New("Get \"" + url + "\": dial tcp: connect: no route to host");
    return probe::HTTPResponse{200, b};
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return urls.size();
  }
  Strings URLs() {
    std::lock_guard<std::mutex> g(mu);
    return urls;
  }
};

const std::string kTwoServers =
    R"({"servers":[{"addr":"s1:443","healthy":true},{"addr":"s2:443","healthy":true}]})";
const std::string kNoServers = R"({"servers":[]})";

class Refresh : public ServerListCache {
 protected:
  void SetUp() override {
    ServerListCache::SetUp();
    // Goes through this instead of storing a copy: the mutex makes ScriptedGet uncopyable, and the
    // test has to see the calls recorded in get_.
    env_.get = [this](const std::string& u) { return get_(u); };
    env_.clock = &clock_;
    probe::Deps deps;
    deps.connect = [](const std::string&, Duration) { return std::optional<Duration>(); };
    prober_ = probe::Prober::New(
        {.Servers = {"old:1"}}, [](const std::string&) {}, deps);
    status_ = std::make_shared<TunnelStatus>();
  }
  // Reads the list in force from the prober's measurements, which run over the stubbed connect
  // above.
  Strings ProberList() {
    Strings out;
    for (const auto& p : prober_->measure()) out.push_back(p.Server);
    return out;
  }

  ScriptedGet get_;
  rt::FakeClock clock_;
  std::shared_ptr<probe::Prober> prober_;
  std::shared_ptr<TunnelStatus> status_;
};

TEST_F(Refresh, OnceGoesThroughTheGatewayOnlyWhenThereIsOne) {
  struct Case {
    std::string gateway, raw, body;
    bool ok;
    Strings requests;
  };
  // With a gateway, a 7070 URL becomes plain http to the gateway with its path and query kept, and
  // an empty path becomes /v1/metrics. A URL without that port is requested unchanged even when a
  // gateway is set.
  const std::vector<Case> cases = {
      {"", "http://orch.test/v1", kTwoServers, true, {"http://orch.test/v1"}},
      {"", "http://orch.test:7070/v1", kTwoServers, false, {}},
      {"10.8.0.1",
       "https://orch.test:7070",
       kTwoServers,
       true,
       {"http://10.8.0.1:7070/v1/metrics"}},
      {"10.8.0.1",
       "https://orch.test:7070/v1/servers?x=1",
       kTwoServers,
       true,
       {"http://10.8.0.1:7070/v1/servers?x=1"}},
      {"fd00::1", "http://orch.test:7070/s", kTwoServers, true, {"http://[fd00::1]:7070/s"}},
      {"10.8.0.1", "https://orch.test/v1", kTwoServers, true, {"https://orch.test/v1"}},
      {"10.8.0.1",
       "https://orch.test:7070",
       kNoServers,
       false,
       {"http://10.8.0.1:7070/v1/metrics"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway + " " + c.raw);
    // Each case needs a clean start: a leftover cache or prober list would hide a failure, and the
    // number of recorded URLs selects the scripted body.
    fs::remove(env_.cachePath);
    prober_->UpdateServers({"old:1"});
    get_.urls.clear();
    get_.bodies = {c.body};
    status_->SetGateway(c.gateway);
    LogLines logs;
    EXPECT_EQ(refreshDiscoveryOnce(status_, prober_, c.raw, "tcp", env_), c.ok);
    EXPECT_EQ(get_.URLs(), c.requests);
    if (c.ok) {
      EXPECT_EQ(ProberList(), (Strings{"s1:443", "s2:443"}));
      EXPECT_EQ(LoadServerList(env_), (Strings{"s1:443", "s2:443"}));
      // The log names the address actually requested, which differs from the raw URL when the
      // gateway is used.
      EXPECT_EQ(Matching(logs, "discovery: "),
                Strings{"discovery: 2 servers from " + c.requests[0]});
    } else {
      EXPECT_EQ(ProberList(), Strings{"old:1"});
      EXPECT_FALSE(fs::exists(env_.cachePath));
    }
  }
}

// A null status counts as having no gateway, so the second call returns before any request and the
// count stays at 1.
TEST_F(Refresh, OnceWithoutRecordOrProber) {
  get_.bodies = {kTwoServers};
  EXPECT_TRUE(refreshDiscoveryOnce(nullptr, nullptr, "http://orch.test/v1", "tcp", env_));
  EXPECT_FALSE(refreshDiscoveryOnce(nullptr, nullptr, "http://orch.test:7070", "tcp", env_));
  EXPECT_EQ(get_.Count(), 1u);
}

// RefreshDiscovery in a task of its own on the fake clock; the test moves the clock whenever the
// task waits (an armed timer), so every step is in lockstep without real sleeps.
class RefreshTask {
 public:
  RefreshTask(const std::string& raw, int64_t refreshSec, const DiscoveryEnv& env,
              std::shared_ptr<TunnelStatus> st, std::shared_ptr<probe::Prober> pr) {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    // Captures copies because the loop outlives the constructor's reference parameters. Starting
    // the thread in the body, not the initializer list, matters: done_ is declared after thread_
    // and must exist before the task sets it.
    thread_ = std::thread([=, this] {
      RefreshDiscovery(st, pr, raw, "tcp", refreshSec, env, ctx);
      done_ = true;
    });
  }
  ~RefreshTask() { Stop(); }
  // Cancelling comes before joining: the loop may be waiting on a fake clock that nobody advances
  // any more, and the join would never return. As a local of the test, the task ends here before
  // the fixture's clock and script are destroyed.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the task to end by itself.
  bool Finished() {
    // Joins without cancelling, so it returns only once the loop has ended on its own.
    if (thread_.joinable()) thread_.join();
    return done_;
  }

 private:
  rt::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// The attempts fall at 0 s (transport error), 2 s (empty list) and 4 s (success), so two pauses
// add up to 4 s. Interval 0 then ends the task.
TEST_F(Refresh, FirstPhaseRetriesEveryTwoSecondsUntilAListComes) {
  get_.bodies = {"", kNoServers, kTwoServers};
  auto start = clock_.Now();
  RefreshTask task("http://orch.test/v1", 0, env_, status_, prober_);
  for (int i = 0; i < 2; ++i) {
    // Advancing before the timer is armed would waste the step: the pause would be counted from
    // the later time and the task would keep waiting.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(discoveryRetryPause);
  }
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(get_.Count(), 3u);
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(4));
  EXPECT_EQ(ProberList(), (Strings{"s1:443", "s2:443"}));
}

TEST_F(Refresh, FirstPhaseGivesUpAfterNinetyAttempts) {
  get_.bodies = {kNoServers};
  RefreshTask task("http://orch.test/v1", 0, env_, status_, prober_);
  // The pause also follows the last failed attempt, so ninety advances are needed, not 89. A timer
  // is armed only after its attempt has finished, which makes the count exactly i + 1.
  for (int i = 0; i < discoveryFirstAttempts; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(1)) << i;
    EXPECT_EQ(get_.Count(), static_cast<size_t>(i + 1));
    clock_.Advance(discoveryRetryPause);
  }
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(get_.Count(), 90u);
}

TEST_F(Refresh, TunnelOnlyWaitsForAGatewayAndUsesTheCurrentOne) {
  get_.bodies = {kTwoServers};
  RefreshTask task("https://orch.test:7070", 0, env_, status_, prober_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(discoveryRetryPause);
  }
  EXPECT_EQ(get_.Count(), 0u);  // no tunnel yet: not a single request
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Set during the pause after the fourth attempt. The fifth asks the status for its gateway again
  // and succeeds, so the gateway must not be read just once at the start.
  status_->SetGateway("10.8.0.1");
  clock_.Advance(discoveryRetryPause);
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(get_.URLs(), Strings{"http://10.8.0.1:7070/v1/metrics"});
}

TEST_F(Refresh, TickerRefreshesEveryIntervalAndIgnoresFailures) {
  get_.bodies = {kTwoServers, "", kNoServers, kTwoServers};
  RefreshTask task("http://orch.test/v1", 60, env_, status_, prober_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(get_.Count(), 1u);  // the first attempt succeeded: straight to the ticker
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(get_.Count(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(get_.Count(), 2u);  // failed: no 2 s retry, the next tick is 60 s later
  clock_.Advance(discoveryRetryPause);
  EXPECT_EQ(get_.Count(), 2u);
  // 2 s have already passed since the failed tick at 60 s, so 58 more reach the tick at 120 s. The
  // empty list there does not stop the ticker either, and the next run comes at 180 s.
  clock_.Advance(std::chrono::seconds(58));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(get_.Count(), 3u);
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(get_.Count(), 4u);
  EXPECT_EQ(clock_.ArmedTimers(), 1u);  // still waiting for the next tick until cancelled
}

// The interval passed is -5: zero and negative values alike end the task after the first phase,
// with no timer left armed.
TEST_F(Refresh, ZeroIntervalRefreshesOncePerRun) {
  get_.bodies = {kTwoServers};
  RefreshTask task("http://orch.test/v1", -5, env_, status_, prober_);
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(get_.Count(), 1u);
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
}

}  // namespace
}  // namespace nv::clientapp
