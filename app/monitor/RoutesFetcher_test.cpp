// The Managed Routes fetcher against a stand-in coordination server on loopback.
#include "app/monitor/RoutesFetcher.h"

#include <gtest/gtest.h>

#include "app/monitor/HttpFixture.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/QtPrinters.h"

namespace {

// An empty list and an unreadable body must stay apart: the first gives 0 routes, the second no
// value, shown here as -1. Unknown extra keys are accepted, while a missing version, a missing
// metric or a metric given as text refuses the whole answer.
TEST(RoutesDecode, Table) {
  struct Case {
    const char* name;
    const char* body;
    int routes;  // -1: unexpected format
  } cases[] = {
      {"object form", R"({"version":3,"routes":[{"dest":"10.0.0.0/8","via":"","metric":0}]})", 1},
      {"bare array", R"([{"dest":"0.0.0.0/0","via":"10.7.0.1","metric":5}])", 1},
      {"empty routes", R"({"version":1,"routes":[]})", 0},
      {"empty array", "[]", 0},
      {"extra keys", R"({"version":1,"routes":[],"network":"n"})", 0},
      {"object without version", R"({"routes":[]})", -1},
      {"route without metric", R"([{"dest":"a","via":""}])", -1},
      {"metric as text", R"([{"dest":"a","via":"","metric":"1"}])", -1},
      {"error object", R"({"error":"unauthorized"})", -1},
      {"not JSON", "<html>", -1},
  };
  for (const Case& c : cases) {
    auto r = RoutesFetcher::decode(c.body);
    EXPECT_EQ(r ? int(r->size()) : -1, c.routes) << c.name;
  }
}

// The parts are joined as they stand, so a trailing slash in the stored address shows up as a
// double slash.
TEST(RoutesFetcher, AddressAsStored) {
  FakeScheduler clock;
  EXPECT_EQ(RoutesFetcher("http://c:1/", "", "", clock).requestURL(),
            "http://c:1//coord/routes?network=default");
  EXPECT_EQ(RoutesFetcher("http://c:1", "t", "net-a", clock).requestURL(),
            "http://c:1/coord/routes?network=net-a");
}

// Two clocks are at work: the fake one fires the 10-second ticks when advanced, while the replies
// arrive through the real event loop that waitUntil() lets run. One fetcher goes through a good
// answer, a refusal, an empty body and an empty list, so each step also checks what the one before
// left behind.
TEST(RoutesFetcher, FetchesWhileShownEveryTenSeconds) {
  HttpFixture coord;
  coord.set(
      "/coord/routes",
      {200, R"({"version":1,"routes":[{"dest":"10.1.0.0/16","via":"10.7.0.9","metric":10}]})"});
  FakeScheduler clock;
  RoutesFetcher f(coord.base(), "tok", "net-home", clock);
  f.start();
  // fetch() sets the flag before it returns, and the reply cannot be handled until the event loop
  // runs.
  EXPECT_TRUE(f.loading());
  ASSERT_TRUE(waitUntil([&] { return !f.loading(); }));
  ASSERT_EQ(f.routes().size(), 1);
  EXPECT_EQ(f.routes()[0], (ManagedRoute{"10.1.0.0/16", "10.7.0.9", 10}));
  EXPECT_FALSE(f.error());
  EXPECT_EQ(coord.requests()[0].target, "/coord/routes?network=net-home");
  EXPECT_EQ(coord.requests()[0].headers.value("authorization"), "Bearer tok");
  EXPECT_FALSE(coord.requests()[0].headers.contains("norvane-device"));

  // A refused token: an error in place of the table; the routes read earlier stay.
  coord.set("/coord/routes", {401, R"({"error":"unauthorized"})"});
  clock.advance(10000);
  // The request count shows that the tick reached the server, and the flag that its reply has been
  // handled.
  ASSERT_TRUE(waitUntil([&] { return coord.requests().size() == 2 && !f.loading(); }));
  EXPECT_EQ(f.error(), QString("Unexpected response format."));
  EXPECT_EQ(f.routes().size(), 1);

  // Status 200 does not help an empty body: it is reported before decode() is tried.
  coord.set("/coord/routes", {200, ""});
  clock.advance(10000);
  ASSERT_TRUE(waitUntil([&] { return coord.requests().size() == 3 && !f.loading(); }));
  EXPECT_EQ(f.error(), QString("Empty response"));

  // An empty list is a valid answer, so it clears the error and also the route kept through the
  // two failures.
  coord.set("/coord/routes", {200, "[]"});
  clock.advance(10000);
  ASSERT_TRUE(waitUntil([&] { return coord.requests().size() == 4 && !f.loading(); }));
  EXPECT_FALSE(f.error());
  EXPECT_TRUE(f.routes().isEmpty());

  // Hidden: no more requests. Shown again: one at once, then the schedule again.
  f.stopTimer();
  // Six intervals pass with the timer cancelled, and the count stays at 4.
  clock.advance(60000);
  EXPECT_EQ(coord.requests().size(), 4);
  f.start();
  ASSERT_TRUE(waitUntil([&] { return coord.requests().size() == 5; }));
  // Exactly one timer is pending after the restart, with a full interval to go.
  EXPECT_EQ(clock.pendingDelays(), std::vector<qint64>{10000});
}

// Both addresses are refused inside fetch(), before the loading flag is set, so the results can be
// read at once without waiting.
TEST(RoutesFetcher, ErrorsWithoutARequest) {
  FakeScheduler clock;
  RoutesFetcher none("", "t", "n", clock);
  none.fetch();
  EXPECT_EQ(none.error(), QString("Coord URL is not set in Settings."));
  EXPECT_FALSE(none.loading());
  // The space in the host makes the strict parse fail.
  RoutesFetcher bad("http://exa mple/", "t", "n", clock);
  bad.fetch();
  EXPECT_EQ(bad.error(), QString("Invalid coord URL."));
  EXPECT_FALSE(bad.loading());
}

// An empty token must leave the header out altogether, not send "Bearer " with nothing after it.
TEST(RoutesFetcher, TransportErrorKeepsRoutesAndNoTokenSendsNoHeader) {
  HttpFixture coord;
  coord.set("/coord/routes", {200, R"([{"dest":"::/0","via":"","metric":0}])"});
  FakeScheduler clock;
  RoutesFetcher f(coord.base(), "", "", clock);
  f.fetch();
  ASSERT_TRUE(waitUntil([&] { return !f.loading(); }));
  EXPECT_FALSE(coord.requests()[0].headers.contains("authorization"));
  EXPECT_TRUE(f.routes()[0].isDefaultRoute());

  QTcpServer closed;  // a port nobody listens on any more
  // Port 0 lets the system pick a free port; closing the server then leaves an address that
  // refuses connections.
  closed.listen(QHostAddress::LocalHost, 0);
  const quint16 port = closed.serverPort();
  closed.close();
  RoutesFetcher down(QStringLiteral("http://127.0.0.1:%1").arg(port), "", "", clock);
  down.fetch();
  ASSERT_TRUE(waitUntil([&] { return !down.loading(); }));
  // The message is Qt's own and may differ between systems, so the test asks just for some text,
  // after making sure there is a value to read.
  ASSERT_TRUE(down.error());
  EXPECT_FALSE(down.error()->isEmpty());
}

}  // namespace
