// The poller's bookkeeping: rate samples, talkers, the cleared session list, start and stop,
// and its schedule against a loopback server standing in for the client's API.
#include "app/monitor/BandwidthPoller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/core/Preferences.h"
#include "app/monitor/HttpFixture.h"
#include "app/monitor/TunnelFacts.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

// Builds the body of a /usage answer in which each site has lastSeen 1 and one failure, so the
// tests vary just the host and its byte counts. For example {"a", 50, 0} becomes
// {"host":"a","bytesIn":50,"bytesOut":0,"lastSeen":1,"fails":1}. Text in extra lands after the
// closing bracket of the list, so it has to bring its own leading comma.
QByteArray usage(const QList<std::tuple<const char*, int, int>>& sites, const char* extra = "") {
  QByteArray out = R"({"sites":[)";
  for (qsizetype i = 0; i < sites.size(); ++i) {
    auto [h, in, o] = sites[i];
    if (i) out += ',';
    out += QString(R"({"host":"%1","bytesIn":%2,"bytesOut":%3,"lastSeen":1,"fails":1})")
               .arg(h)
               .arg(in)
               .arg(o)
               .toUtf8();
  }
  return out + "]" + extra + "}";
}

// googletest builds a new fixture for each test, so no test sees another's preferences or clock.
// The order of the members matters: the poller comes last, so it is built after the objects it is
// given and destroyed before them.
class PollerTest : public testing::Test {
 protected:
  TempHome home;
  Preferences prefs{home.file("prefs.json")};
  TunnelFacts tunnel;
  FakeScheduler clock;
  BandwidthPoller poller{tunnel, clock, prefs};
};

TEST_F(PollerTest, RatesFromSuccessiveReadings) {
  poller.start();
  poller.record(1000, 500, 0);
  EXPECT_EQ(poller.currentIn(), 0);  // the first reading is only a reference
  EXPECT_EQ(poller.inHistory(), QList<double>(60, 0.0));

  // The arguments are total bytes in, total bytes out and the time in milliseconds: (3048 - 1000)
  // bytes over 2 s give 1024 a second. The history keeps its 60 entries, with the newest at index
  // 59.
  poller.record(3048, 500, 2000);
  EXPECT_EQ(poller.currentIn(), 1024.0);
  EXPECT_EQ(poller.currentOut(), 0.0);
  EXPECT_EQ(poller.inHistory().size(), 60);
  EXPECT_EQ(poller.inHistory().last(), 1024.0);
  EXPECT_EQ(poller.inHistory()[58], 0.0);

  poller.record(5000, 400, 4000);  // bytes out went back: new reference, no sample
  EXPECT_EQ(poller.inHistory()[58], 0.0);
  // In: (7000 - 5000) / 2 s = 1000. Out: (4400 - 400) / 2 s = 2000. This sample pushes the earlier
  // 1024 from index 59 to 58, which shows that the reading in between added nothing.
  poller.record(7000, 4400, 6000);  // measured from the reference above
  EXPECT_EQ(poller.currentIn(), 1000.0);
  EXPECT_EQ(poller.currentOut(), 2000.0);
  EXPECT_EQ(poller.inHistory()[58], 1024.0);

  poller.record(9000, 4400, 6100);  // 0.1 s later: becomes the reference only
  EXPECT_EQ(poller.currentIn(), 1000.0);
  // Measured from the reading at 6100 ms: (9500 - 9000) / 2 s = 250. Had the reading at 6000 ms
  // stayed the reference, the result would be about 1190.
  poller.record(9500, 4400, 8100);
  EXPECT_EQ(poller.currentIn(), 250.0);
}

TEST_F(PollerTest, TalkersOfEachSample) {
  poller.start();
  // With no earlier answer to compare with, all six sites count as grown. A sample names at most
  // five, largest growth first, so f with its 10 bytes drops out; b and c tie at 40 and come out
  // in that order.
  poller.applyUsage(
      usage({{"a", 50, 0}, {"b", 40, 0}, {"c", 40, 0}, {"d", 30, 0}, {"e", 20, 0}, {"f", 10, 0}}));
  poller.record(0, 0, 0);
  poller.record(10, 0, 2000);
  EXPECT_EQ(poller.talkersHistory().last(), (QStringList{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(poller.talkersHistory().size(), 60);

  // Nothing grew: the next sample has no talkers. The one after names f again when it comes
  // back after an answer that did not list it.
  poller.applyUsage(
      usage({{"a", 50, 0}, {"b", 40, 0}, {"c", 40, 0}, {"d", 30, 0}, {"e", 20, 0}, {"f", 10, 0}}));
  poller.record(20, 0, 4000);
  EXPECT_EQ(poller.talkersHistory().last(), QStringList{});
  poller.applyUsage(usage({{"a", 60, 0}}));
  // The growth comes from the newest answer alone: the 10 bytes that a gained in the answer before
  // are not named, because a stands still between these two.
  poller.applyUsage(usage({{"a", 60, 0}, {"f", 10, 1}}));
  poller.record(30, 0, 6000);
  EXPECT_EQ(poller.talkersHistory().last(), QStringList{"f"});
  EXPECT_EQ(poller.talkersHistory()[58], QStringList{});
}

TEST_F(PollerTest, ClearedListCountsFromTheClear) {
  poller.start();
  poller.applyUsage(usage({{"a", 100, 50}, {"b", 10, 10}}));
  EXPECT_EQ(poller.sites()[0].fails, 1);  // as received
  poller.clearSites();
  EXPECT_TRUE(poller.sites().isEmpty());
  // The clear took a at 100/50 and b at 10/10 as the baseline. So a now shows 50/0, b has nothing
  // new and is left out, and c, which has no baseline, shows its full 5 bytes.
  poller.applyUsage(usage({{"a", 150, 50}, {"b", 10, 10}, {"c", 5, 0}}));
  ASSERT_EQ(poller.sites().size(), 2);
  // The failure count was sent as 1 again, but after a clear it is reported as absent.
  EXPECT_EQ(poller.sites()[0], (UsageSite{"a", 50, 0, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(poller.sites()[1].host, "c");
  // A site whose counts restarted below the baseline is left out rather than negative.
  poller.applyUsage(usage({{"a", 10, 0}}));
  EXPECT_TRUE(poller.sites().isEmpty());
}

TEST_F(PollerTest, ClearBeforeAnySiteStillCounts) {
  poller.start();
  // With no sites there is no baseline to subtract, so a keeps its 7/3. That the clear took effect
  // shows in the missing failure count.
  poller.clearSites();
  poller.applyUsage(usage({{"a", 7, 3}}));
  EXPECT_EQ(poller.sites(), (QList<UsageSite>{{"a", 7, 3, 1, std::nullopt, std::nullopt}}));
}

TEST_F(PollerTest, SortsSitesAndProcs) {
  poller.start();
  // z leads with 5 bytes in total. x and y both total 2, so the later lastSeen decides and y (9)
  // comes before x (1). The processes are ordered by bytes too: q with 3 before p with 1.
  poller.applyUsage(R"({"sites":[{"host":"x","bytesIn":1,"bytesOut":1,"lastSeen":1},)"
                    R"({"host":"y","bytesIn":2,"bytesOut":0,"lastSeen":9},)"
                    R"({"host":"z","bytesIn":5,"bytesOut":0,"lastSeen":0}],)"
                    R"("procs":[{"name":"p","bytesIn":1,"bytesOut":0,"lastSeen":0},)"
                    R"({"name":"q","bytesIn":3,"bytesOut":0,"lastSeen":0}]})");
  QStringList hosts;
  for (const UsageSite& s : poller.sites()) hosts << s.host;
  EXPECT_EQ(hosts, (QStringList{"z", "y", "x"}));
  EXPECT_EQ(poller.procs()[0].name, "q");
}

TEST_F(PollerTest, StopStoresTheSessionOnceAndResets) {
  poller.start();
  poller.applyStatus(R"({"state":"connected","server":"s","reconnects":0})");
  poller.applyUsage(usage({{"a", 1, 2}}));
  poller.record(0, 0, 0);
  poller.record(100, 0, 2000);
  // The rate of 50 is 100 bytes over 2 s. A second start that reset the session would lose it, and
  // with it the site that the stop below has to store.
  poller.start();  // running: changes nothing
  EXPECT_EQ(poller.currentIn(), 50.0);

  poller.stop(true);
  EXPECT_FALSE(poller.running());
  EXPECT_FALSE(poller.status());
  EXPECT_EQ(poller.currentIn(), 0);
  EXPECT_TRUE(poller.sites().isEmpty());
  EXPECT_EQ(poller.inHistory(), QList<double>(60, 0.0));
  EXPECT_EQ(poller.talkersHistory(), QList<QStringList>(60));
  ASSERT_EQ(UsageHistory::load(prefs).size(), 1);
  EXPECT_EQ(UsageHistory::load(prefs)[0].sites[0].host, "a");
  poller.stop(true);  // nothing left to store
  EXPECT_EQ(UsageHistory::load(prefs).size(), 1);
}

TEST_F(PollerTest, PollsTheClientApiEveryTwoSeconds) {
  HttpFixture api;
  api.set("/status", {200, R"({"state":"connected","server":"s","reconnects":1})"});
  api.set("/bandwidth", {200, R"({"bytesIn":1000,"bytesOut":10})"});
  api.set("/usage", {200, usage({{"a.test", 900, 10}})});

  poller.start();  // no port known yet: nothing is asked
  clock.advance(2000);
  EXPECT_TRUE(api.requests().isEmpty());

  tunnel.setStatsPort(api.port());
  clock.advance(2000);
  // The clock is fake but the answers travel over a real connection, so after an advance the test
  // has to wait for them.
  ASSERT_TRUE(waitUntil([&] { return api.requests().size() == 3 && !poller.sites().isEmpty(); }));
  QSet<QByteArray> asked;
  for (const HttpFixture::Request& r : api.requests()) {
    EXPECT_EQ(r.method, "GET");
    asked << r.target;
  }
  EXPECT_EQ(asked, (QSet<QByteArray>{"/status", "/bandwidth", "/usage"}));
  // The three answers may arrive in any order, and the wait above covers the site list but not the
  // status.
  ASSERT_TRUE(waitUntil([&] { return poller.status().has_value(); }));
  EXPECT_EQ(poller.status()->reconnects, 1);

  api.set("/bandwidth", {200, R"({"bytesIn":5000,"bytesOut":10})"});
  clock.advance(2000);
  ASSERT_TRUE(waitUntil([&] { return poller.currentIn() > 0; }));
  EXPECT_DOUBLE_EQ(poller.currentIn(), 2000.0);  // 4000 bytes over the fake clock's 2 s

  // A broken answer keeps what the last good one gave.
  api.set("/status", {200, R"({"state":5})"});
  clock.advance(2000);
  // The third /status request follows the first two polls that had a port. The count shows that
  // the server was asked, not that the poller has read the answer, hence the extra turn of the
  // event loop before the check.
  ASSERT_TRUE(waitUntil([&] { return api.count("/status") == 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(poller.status()->state, "connected");

  poller.stop(false);
  // Ten seconds would be time for five more polls, so an unchanged count shows that the schedule
  // has ended.
  clock.advance(10000);
  EXPECT_EQ(api.count("/status"), 3);
}

}  // namespace

namespace {

TEST_F(PollerTest, AnswersArrivingAfterStopAreDropped) {
  HttpFixture api;
  api.set("/status", {200, R"({"state":"connected","server":"s","reconnects":1})"});
  api.set("/bandwidth", {200, R"({"bytesIn":1,"bytesOut":1})"});
  api.set("/usage", {200, usage({{"late.test", 5, 5}})});
  tunnel.setStatsPort(api.port());
  poller.start();  // asks at once
  poller.stop(true);
  // The session is already stopped here. Waiting for all three requests makes sure that the server
  // has something to answer late; the turns of the event loop after it give those answers time to
  // arrive.
  ASSERT_TRUE(waitUntil([&] { return api.requests().size() == 3; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(poller.status());
  EXPECT_TRUE(poller.sites().isEmpty());
  // The next session's own answers apply.
  poller.start();
  ASSERT_TRUE(waitUntil([&] { return !poller.sites().isEmpty() && poller.status(); }));
}

}  // namespace
