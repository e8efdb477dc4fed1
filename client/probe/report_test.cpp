/*
 * Exercises the event queue, the report encoding and the Prober's reporting paths against loopback
 * servers and fakes. Most Prober tests build a ReportFixture, choose what the in-band sender
 * answers, call report() directly on the test thread, and then read the failure count, the pending
 * events, the recorded frames and the captured log. Tests that go through FlushEvents or tick()
 * start a background thread instead, and so they wait for it before looking at the results.
 */
#include <gtest/gtest.h>

#include "client/probe/probe.h"
#include "client/probe/report_url.h"
#include "client/probe/testutil_http.h"

namespace nv::probe {
namespace {

using testutil::FakeHTTP;
using testutil::LogCapture;
using testutil::RefusedAddr;

Time At(int64_t unixSec, int64_t ns = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(unixSec) +
                                                         std::chrono::nanoseconds(ns)));
}

// The index goes into both the time and the kind, so the kinds alone show the order of a queue.
Event Ev(int i) { return Event{At(i), "k" + std::to_string(i), ""}; }

std::vector<std::string> Kinds(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Kind);
  return out;
}

TEST(EventQueue, KeepsNewest200AndRestoresInFront) {
  eventQueue q;
  // One more than the queue holds, so k1 is dropped and counted.
  for (int i = 1; i <= 201; i++) q.add(Ev(i));
  EXPECT_EQ(q.Pending(), 200u);
  EXPECT_EQ(q.Dropped(), 1u);
  std::vector<Event> taken = q.take();
  EXPECT_EQ(q.Pending(), 0u);
  ASSERT_EQ(taken.size(), 200u);
  EXPECT_EQ(taken.front().Kind, "k2");  // the oldest went
  EXPECT_EQ(taken.back().Kind, "k201");

  eventQueue r;
  r.add(Ev(3));
  // Restored events are older than those queued since, so they go in front; the empty restore
  // after it must change nothing.
  r.restore({Ev(1), Ev(2)});
  r.restore({});
  EXPECT_EQ(Kinds(r.take()), (std::vector<std::string>{"k1", "k2", "k3"}));

  // A restore past the capacity drops the oldest of the restored ones.
  eventQueue s;
  // Ten queued and 195 restored make 205, five over the limit: k0 to k4 go, and k5 becomes the
  // front.
  for (int i = 1000; i < 1010; i++) s.add(Ev(i));
  std::vector<Event> old;
  for (int i = 0; i < 195; i++) old.push_back(Ev(i));
  s.restore(old);
  EXPECT_EQ(s.Pending(), 200u);
  EXPECT_EQ(s.Dropped(), 5u);
  auto all = s.take();
  EXPECT_EQ(all.front().Kind, "k5");
  EXPECT_EQ(all.back().Kind, "k1009");
}

TEST(FormatRFC3339Nano, TrimsFraction) {
  // Trailing zeros of the fraction are cut, so 1000 ns, .000001000 in full, prints as .000001; a
  // zero fraction loses its dot too.
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {At(1777889472), "2026-05-04T10:11:12Z"},
      {At(1777889472, 500000000), "2026-05-04T10:11:12.5Z"},
      {At(1777889472, 123456789), "2026-05-04T10:11:12.123456789Z"},
      {At(1777889472, 1000), "2026-05-04T10:11:12.000001Z"},
      {At(0), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

TEST(EncodeReport, KeysOrderOmissionsAndEscaping) {
  // The failed probe keeps its zero times in the output: numbers are written even when they are
  // zero, unlike empty strings such as the second event's note.
  std::vector<Probe> probes = {{"s1:443", 12.5, 0.25, 0, true}, {"s2:443", 0, 0, 100, false}};
  std::vector<Event> events = {{At(1777889472, 500000000), "connected", "s1:443 attempt 1"},
                               {At(1777889473), "tunnel_lost", ""}};
  Report full{.ClientID = "c<1>&",
              .CurrentServer = "s1:443",
              .PublicIP = "203.0.113.7",
              .Platform = "darwin",
              .AppVersion = "abc1234",
              .DeviceName = "Mac \"Pro\"",
              .Probes = &probes,
              .Events = &events,
              .TS = At(1777889474, 120000000)};
  EXPECT_EQ(
      encodeReport(full),
      R"({"client_id":"c\u003c1\u003e\u0026","current_server":"s1:443",)"
      R"("public_ip":"203.0.113.7","platform":"darwin","app_version":"abc1234",)"
      R"("device_name":"Mac \"Pro\"","probes":[)"
      R"({"server":"s1:443","rtt_ms":12.5,"jitter_ms":0.25,"loss_pct":0,"ok":true},)"
      R"({"server":"s2:443","rtt_ms":0,"jitter_ms":0,"loss_pct":100,"ok":false}],)"
      R"("events":[{"ts":"2026-05-04T10:11:12.5Z","kind":"connected","note":"s1:443 attempt 1"},)"
      R"({"ts":"2026-05-04T10:11:13Z","kind":"tunnel_lost"}],"ts":"2026-05-04T10:11:14.12Z"})");

  // Empty lists differ: probes is written as null while events is left out. An empty client_id
  // stays, but the empty public_ip, platform, app_version and device_name vanish.
  std::vector<Probe> none;
  std::vector<Event> noEvents;
  Report bare{.ClientID = "",
              .CurrentServer = "s:1",
              .Probes = &none,
              .Events = &noEvents,
              .TS = At(1777889472)};
  EXPECT_EQ(encodeReport(bare),
            R"({"client_id":"","current_server":"s:1","probes":null,"ts":"2026-05-04T10:11:12Z"})");
}

TEST(HealthURL, PathReplacedQueryDropped) {
  EXPECT_EQ(healthURL("http://10.8.0.1:7070/v1/metrics?x=1"), "http://10.8.0.1:7070/healthz");
  EXPECT_EQ(healthURL("https://fleet.example"), "https://fleet.example/healthz");
  EXPECT_EQ(healthURL("not a url"), std::nullopt);
  EXPECT_EQ(healthURL(""), std::nullopt);
}

TEST(IsConnRefused, ErrnoOrText) {
  // The errno sits under a wrapping error and must still be found; the next two cases carry no
  // errno and match by text, whatever the case of the letters.
  EXPECT_TRUE(
      isConnRefused(Error::Wrap("dial tcp 1.2.3.4:5", Error::FromErrno("connect", ECONNREFUSED))));
  EXPECT_TRUE(isConnRefused(
      Error::New("No connection could be made because the target machine actively refused it")));
  EXPECT_TRUE(isConnRefused(Error::New("x: Connection Refused")));
  EXPECT_FALSE(isConnRefused(Error::FromErrno("connect", ETIMEDOUT)));
  // An empty error means success, so it must not pass for a refusal.
  EXPECT_FALSE(isConnRefused(Error()));
}

// A prober whose outside contacts all point at loopback: reports to `fleet`, the public IP from
// `ipsvc` (or a refused port), the internet check through a recording dial.
struct ReportFixture {
  explicit ReportFixture(std::string reportURL, std::string publicIPURL = "",
                         Duration httpTimeout = Duration::zero()) {
    Config cfg{.Servers = {"s1:443"},
               .ReportURL = std::move(reportURL),
               .ClientID = "cid",
               .Platform = "darwin"};
    // These addresses are never really dialled, since dialInternet is replaced below; they only
    // show which targets were tried, and in what order.
    cfg.InternetTargets = {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"};
    // By default the lookup is refused at once, so the public IP stays empty and reports carry no
    // public_ip.
    cfg.PublicIPURL =
        publicIPURL.empty() ? "http://" + RefusedAddr() + "/ip?format=text" : publicIPURL;
    p = Prober::New(cfg, nullptr,
                    Deps{.connect = [](const std::string&, Duration) -> std::optional<Duration> {
                           // Each probe connects in a fixed 1 ms, so tick() measures a healthy
                           // server without any network.
                           return std::chrono::milliseconds(1);
                         },
                         .dialInternet = [this](const std::string& addr) -> Error {
                           // The dial can run on a report's background thread, hence the lock.
                           std::lock_guard<std::mutex> l(mu);
                           dialed.push_back(addr);
                           // The address goes into the error text, so a logged line tells which
                           // target failed last.
                           return internetUp ? Error() : Error::New("dial " + addr + ": down");
                         },
                         .httpTimeout = httpTimeout});
  }
  // Installs an in-band sender that records bodies and answers with err.
  void Frames(Error err) {
    // The sender holds a pointer to the fixture, so a report started in the background must end
    // before the fixture goes; the tests wait for it.
    p->SetFrameSender([this, err](std::span<const uint8_t> body) {
      std::lock_guard<std::mutex> l(mu);
      frames.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
      return err;
    });
  }
  std::vector<std::string> Dialed() {
    std::lock_guard<std::mutex> l(mu);
    return dialed;
  }
  // One failed in-band send: the failure count goes up by one.
  void FailOnce() {
    // The failing sender stays installed and the event "x" stays queued, so callers replace the
    // sender next and expect "x" in the following report.
    Frames(Error::New("boom"));
    p->RecordEvent("x", "");
    p->report({});
  }

  std::mutex mu;
  std::vector<std::string> frames, dialed;
  bool internetUp = true;
  std::shared_ptr<Prober> p;
};

FakeHTTP::Reply Status(int code) { return {.status = code, .body = "x"}; }

TEST(Report, InBandThenDataPathThenInternet) {
  FakeHTTP fleet([](const FakeHTTP::Request&) { return Status(200); });
  ReportFixture f(fleet.URL("/v1/metrics?k=1"));
  // Starting from a count of one lets the zero checked at the end prove a reset.
  f.FailOnce();
  ASSERT_EQ(f.p->ConsecutiveReportFailures(), 1);
  f.Frames(Error());
  f.p->RecordEvent("connected", "s1:443 attempt 1");
  // The report runs on this thread, so frames can be read afterwards without the lock.
  f.p->report({{"s1:443", 10, 1, 0, true}});
  ASSERT_EQ(f.frames.size(), 2u);  // the failed one, then this
  const std::string& sent = f.frames[1];
  EXPECT_NE(sent.find(R"("events":[{"ts":")"), std::string::npos);
  EXPECT_NE(sent.find(R"("kind":"x"},{"ts")"), std::string::npos);  // the earlier, restored
  EXPECT_NE(sent.find(R"("probes":[{"server":"s1:443","rtt_ms":10)"), std::string::npos);
  EXPECT_EQ(f.p->PendingEvents(), 0u);
  auto reqs = fleet.Requests();
  // A single GET shows that a delivered in-band report is not posted as well, and that the health
  // check dropped the query.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/healthz");
  EXPECT_EQ(f.p->ConsecutiveReportFailures(), 0);
  EXPECT_EQ(f.Dialed(), (std::vector<std::string>{"127.0.0.1:1"}));  // the first that answers
}

TEST(Report, NoTunnel) {
  FakeHTTP fleet([](const FakeHTTP::Request&) { return Status(200); });
  {
    SCOPED_TRACE("without a gateway URL: POST");
    ReportFixture f(fleet.URL("/v1/metrics"));
    f.Frames(ErrNoTunnel);
    f.p->RecordEvent("dial_failed", "s1:443: boom");
    f.p->report({});
    auto reqs = fleet.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/metrics");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    // Finding the text at position 0 makes this a prefix check, which leaves out the event's
    // changing timestamp. There is no public_ip because the lookup was refused.
    EXPECT_EQ(
        reqs[0].body.rfind(
            R"({"client_id":"cid","current_server":"s1:443","platform":"darwin","probes":null,"events":[)",
            0),
        0u)
        << reqs[0].body;
    EXPECT_EQ(f.p->PendingEvents(), 0u);
    EXPECT_TRUE(f.Dialed().empty());  // no checks without an in-band report
  }
  {
    SCOPED_TRACE("via the gateway: kept for later");
    ReportFixture f("");
    f.Frames(ErrNoTunnel);
    // The server would accept a POST to this URL, so the unchanged request count proves that none
    // was tried.
    f.p->SetGatewayReportURL(fleet.URL("/gw"));
    f.p->RecordEvent("tunnel_lost", "");
    f.p->report({});
    EXPECT_EQ(fleet.Requests().size(), 1u);  // only the POST above
    EXPECT_EQ(f.p->PendingEvents(), 1u);
  }
  {
    // Here the POST path is entered but finds no URL, so it puts the event back without sending.
    SCOPED_TRACE("no report URL: kept");
    ReportFixture f("");
    f.Frames(ErrNoTunnel);
    f.p->RecordEvent("tunnel_lost", "");
    f.p->report({});
    EXPECT_EQ(f.p->PendingEvents(), 1u);
  }
}

TEST(Report, FrameErrorCountsAndLogs) {
  ReportFixture f("");
  LogCapture logs;
  f.FailOnce();
  // The second round takes the restored "x" along with its own and restores both, so two are
  // pending.
  f.FailOnce();
  EXPECT_EQ(f.p->ConsecutiveReportFailures(), 2);
  EXPECT_EQ(f.p->PendingEvents(), 2u);
  EXPECT_EQ(logs.Count("probe: report frame: boom"), 2u);
}

TEST(Report, PostOutcomes) {
  {
    SCOPED_TRACE("503 keeps the events, not a failure");
    FakeHTTP fleet([](const FakeHTTP::Request&) { return Status(503); });
    ReportFixture f(fleet.URL("/v1/metrics"));
    // Leaves the count at one with "x" queued, so the checks below can tell a reset from a count
    // that never moved.
    f.FailOnce();
    // Without a sender, report() goes straight to the POST.
    f.p->SetFrameSender(nullptr);
    f.p->report({});
    EXPECT_EQ(f.p->ConsecutiveReportFailures(), 0);
    EXPECT_EQ(f.p->PendingEvents(), 1u);
  }
  {
    SCOPED_TRACE("refused resets the count");
    std::string addr = RefusedAddr();
    ReportFixture f("http://" + addr + "/v1/metrics");
    f.FailOnce();
    f.p->SetFrameSender(nullptr);
    // Created after FailOnce, so the frame error logged there is not among the captured lines.
    LogCapture logs;
    f.p->report({});
    EXPECT_EQ(f.p->ConsecutiveReportFailures(), 0);
    EXPECT_EQ(f.p->PendingEvents(), 1u);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0], "probe: report: Post \"http://" + addr + "/v1/metrics\": dial tcp " +
                                   addr + ": connect: connection refused");
  }
  {
    SCOPED_TRACE("a timeout counts");
    FakeHTTP fleet([](const FakeHTTP::Request&) { return FakeHTTP::Reply{.hang = true}; });
    // The server never answers, so the 200 ms limit ends the request.
    ReportFixture f(fleet.URL("/v1/metrics"), "", 200ms);
    LogCapture logs;
    f.p->RecordEvent("x", "");
    f.p->report({});
    EXPECT_EQ(f.p->ConsecutiveReportFailures(), 1);
    EXPECT_EQ(f.p->PendingEvents(), 1u);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0], "probe: report: Post \"" + fleet.URL("/v1/metrics") +
                                   "\": context deadline exceeded (Client.Timeout exceeded "
                                   "while awaiting headers)");
  }
}

TEST(DataPath, Outcomes) {
  {
    SCOPED_TRACE("500 passes");
    // The health page's status does not matter: a 500 still proves that the path works, so the
    // count is cleared and the internet check runs.
    FakeHTTP fleet([](const FakeHTTP::Request&) { return Status(500); });
    ReportFixture f(fleet.URL("/v1/metrics"));
    f.FailOnce();
    f.Frames(Error());
    f.p->report({});
    EXPECT_EQ(f.p->ConsecutiveReportFailures(), 0);
    EXPECT_EQ(f.Dialed().size(), 1u);
  }
  {
    SCOPED_TRACE("refused passes");
    ReportFixture f("http://" + RefusedAddr() + "/v1/metrics");
    f.FailOnce();
    f.Frames(Error());
    f.p->report({});
    EXPECT_EQ(f.p->ConsecutiveReportFailures(), 0);
    EXPECT_EQ(f.Dialed().size(), 1u);
  }
  {
    // The frames are delivered and only the health check times out, so the failure count rises
    // while the queue stays empty.
    SCOPED_TRACE("a timeout fails; two in a row count two");
    FakeHTTP fleet([](const FakeHTTP::Request&) { return FakeHTTP::Reply{.hang = true}; });
    ReportFixture f(fleet.URL("/v1/metrics"), "", 200ms);
    f.Frames(Error());
    LogCapture logs;
    f.p->RecordEvent("x", "");
    f.p->report({});
    f.p->report({});
    EXPECT_EQ(f.p->ConsecutiveReportFailures(), 2);
    EXPECT_EQ(f.p->PendingEvents(), 0u);  // the in-band report itself went out
    EXPECT_TRUE(f.Dialed().empty());
    // Only the start of the line is compared, as the error text follows it.
    EXPECT_EQ(logs.Count("probe: data path: Get \"" + fleet.URL("/healthz") + "\": "), 2u);
  }
  {
    SCOPED_TRACE("no host: no check, no internet check");
    // An empty URL has no host, so the data-path check returns false before any request and the
    // internet check is skipped.
    ReportFixture f("");
    f.Frames(Error());
    f.p->report({});
    EXPECT_TRUE(f.Dialed().empty());
  }
}

TEST(Internet, TransitionsLoggedOnce) {
  ReportFixture f("");
  LogCapture logs;
  // The third target is named because the line carries the error of the last one tried.
  const std::string down =
      "probe: internet: unreachable past the server (dial 127.0.0.1:3: down) — the tunnel is "
      "up, the way out is not";
  f.internetUp = false;
  // The first failed round only raises the count to one: no state change and no log line.
  f.p->checkInternet();
  EXPECT_FALSE(f.p->InternetDown());
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(f.Dialed(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"}));
  // The second failed round in a row reaches the limit and logs the outage; the third must stay
  // silent.
  f.p->checkInternet();
  EXPECT_TRUE(f.p->InternetDown());
  f.p->checkInternet();
  f.internetUp = true;
  f.p->checkInternet();
  // A second success must not log the recovery again.
  f.p->checkInternet();
  EXPECT_FALSE(f.p->InternetDown());
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{down, "probe: internet: reachable again"}));
  // The count starts again after a success.
  f.internetUp = false;
  // One failure after a success counts as one, not four, so the state stays up.
  f.p->checkInternet();
  EXPECT_FALSE(f.p->InternetDown());
}

// In the third reply 58 spaces leave room for six more bytes, so only "10.20." survives the cut
// and does not parse. The fourth shows that surrounding space is trimmed.
TEST(PublicIP, OnlyA200WithAnIPInTheFirst64Bytes) {
  std::mutex mu;
  std::vector<FakeHTTP::Reply> script = {
      Status(500),
      {.status = 200, .body = "not-an-ip"},
      {.status = 200, .body = std::string(58, ' ') + "10.20.30.40"},  // cut at 64 bytes
      {.status = 200, .body = " 203.0.113.7\n"},
  };
  size_t next = 0;
  FakeHTTP svc([&](const FakeHTTP::Request& r) {
    EXPECT_EQ(r.target, "/ip?format=text");
    std::lock_guard<std::mutex> l(mu);
    // Past the script the body is "x", which is no address.
    return next < script.size() ? script[next++] : Status(200);
  });
  ReportFixture f("", svc.URL("/ip?format=text"));
  // There is neither a sender nor a report URL here, yet each report still makes the lookup first.
  for (int i = 0; i < 3; i++) {
    f.p->report({});
    EXPECT_EQ(f.p->PublicIP(), "") << i;
  }
  f.Frames(Error());
  f.p->report({});
  EXPECT_EQ(f.p->PublicIP(), "203.0.113.7");
  f.p->report({});  // never asked again
  EXPECT_EQ(svc.Requests().size(), 4u);
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_NE(f.frames[1].find(R"("public_ip":"203.0.113.7")"), std::string::npos);
}

TEST(FlushEvents, Cases) {
  {
    SCOPED_TRACE("empty queue: nothing sent");
    ReportFixture f("");
    f.Frames(Error());
    EXPECT_TRUE(f.p->FlushEvents(3s));
    // Were a report started by mistake, waiting lets it finish, so the empty list below means
    // something.
    f.p->WaitReports();
    EXPECT_TRUE(f.frames.empty());
  }
  {
    SCOPED_TRACE("no way to report");
    ReportFixture f("");
    f.p->RecordEvent("x", "");
    EXPECT_TRUE(f.p->FlushEvents(3s));
    EXPECT_EQ(f.p->PendingEvents(), 1u);
  }
  {
    SCOPED_TRACE("delivered in time, with the last measurements");
    ReportFixture f("");
    f.Frames(Error());
    f.p->SetLastProbes({{"s1:443", 5, 0, 0, true}});
    f.p->RecordEvent("auth_rejected", "AUTH_ERR no");
    EXPECT_TRUE(f.p->FlushEvents(30s));
    // FlushEvents returned true, so the report has ended and frames can be read without the lock.
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_NE(f.frames[0].find(R"("probes":[{"server":"s1:443")"), std::string::npos);
    EXPECT_NE(f.frames[0].find(R"("note":"AUTH_ERR no")"), std::string::npos);
  }
}

// The sender blocks on release while a fake clock runs the flush into its timeout; the report must
// then still finish and deliver the event.
TEST(FlushEvents, TimeoutLeavesTheReportRunning) {
  rt::FakeClock clock;
  rt::Event release;
  Config cfg{.Servers = {"s1:443"}};
  cfg.PublicIPURL = "http://" + RefusedAddr() + "/ip?format=text";
  cfg.InternetTargets = {RefusedAddr()};
  auto p = Prober::New(cfg, nullptr, Deps{.clock = &clock});
  std::atomic<int> sent{0};
  p->SetFrameSender([&](std::span<const uint8_t>) {
    release.Wait();
    sent++;
    return Error();
  });
  p->RecordEvent("auth_rejected", "x");
  // Stays at -1 until the flush returns, so 0 can only mean a timeout.
  std::atomic<int> result{-1};
  std::thread flush([&] { result = p->FlushEvents(3s) ? 1 : 0; });
  // The flush must have created its timer before the clock moves; advancing earlier would not
  // expire it, and the join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(3s);
  flush.join();
  EXPECT_EQ(result.load(), 0);
  release.Fire();
  // The flush gave up, but its report goes on after the release, so exactly one send is seen and
  // nothing returns to the queue.
  p->WaitReports();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(p->PendingEvents(), 0u);
}

TEST(Tick, StoresAndReportsOnlyWhenThereIsAWay) {
  ReportFixture f("");
  f.p->RecordEvent("x", "");
  // With no sender and no URL the tick still stores its measurements, but the event stays queued.
  f.p->tick();
  f.p->WaitReports();
  EXPECT_EQ(f.p->PendingEvents(), 1u);
  ASSERT_EQ(f.p->LastProbes().size(), 1u);
  EXPECT_TRUE(f.p->LastProbes()[0].OK);
  f.Frames(Error());
  f.p->tick();
  f.p->WaitReports();
  EXPECT_EQ(f.p->PendingEvents(), 0u);
  ASSERT_EQ(f.frames.size(), 1u);
}

}  // namespace
}  // namespace nv::probe
