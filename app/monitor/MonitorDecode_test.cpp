// The client's loopback answers (/status, /bandwidth, /usage) as the monitor reads them:
// missing keys, wrong types, nulls, empty lists and numbers at and past the 64-bit limits.
#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/monitor/BandwidthPoller.h"
#include "app/monitor/SessionStatus.h"
#include "app/monitor/TunnelFacts.h"
#include "app/monitor/Usage.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

// One /status body and whether it has to decode; the name is printed when the row fails.
struct StatusCase {
  const char* name;
  const char* json;
  bool reads;
};

// The rows check acceptance only. A whole float such as 3.0 passes as a count while 1.5 does not,
// and 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. A single bad probe
// rejects the whole document. Rows 1 and 2 are decoded again below by index, so a row added before
// them shifts those checks.
TEST(SessionStatusDecode, Table) {
  const StatusCase cases[] = {
      {"minimal", R"({"state":"connecting","server":"s:1","reconnects":0})", true},
      {"client's full answer",
       R"({"state":"connected","server":"a:8446","reconnects":2,"connectedAt":"2026-01-02T03:04:05Z",)"
       R"("lastActivityAgo":"1.5s","probes":[{"server":"a","rtt_ms":12.5,"jitter_ms":1,"loss_pct":0,"ok":true}]})",
       true},
      {"nulls for the optional keys",
       R"({"state":"connected","server":"","reconnects":0,"connectedAt":null,"probes":null})",
       true},
      {"empty probes", R"({"state":"connected","server":"","reconnects":0,"probes":[]})", true},
      {"reconnects as a whole float", R"({"state":"x","server":"","reconnects":3.0})", true},
      {"missing state", R"({"server":"","reconnects":0})", false},
      {"missing reconnects", R"({"state":"x","server":""})", false},
      {"state not text", R"({"state":1,"server":"","reconnects":0})", false},
      {"reconnects as text", R"({"state":"x","server":"","reconnects":"3"})", false},
      {"reconnects with a fraction", R"({"state":"x","server":"","reconnects":1.5})", false},
      {"reconnects past int64", R"({"state":"x","server":"","reconnects":9223372036854775808})",
       false},
      {"connectedAt not text", R"({"state":"x","server":"","reconnects":0,"connectedAt":5})",
       false},
      {"probes not a list", R"({"state":"x","server":"","reconnects":0,"probes":{}})", false},
      {"one probe lacks ok",
       R"({"state":"x","server":"","reconnects":0,"probes":[{"server":"a","rtt_ms":1,"jitter_ms":1,"loss_pct":0}]})",
       false},
      {"probe rtt as text",
       R"({"state":"x","server":"","reconnects":0,"probes":[{"server":"a","rtt_ms":"1","jitter_ms":1,"loss_pct":0,"ok":true}]})",
       false},
      {"a list", "[]", false},
      {"not JSON", "<html>", false},
      {"empty", "", false},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(SessionStatus::decode(c.json).has_value(), c.reads) << c.name;
  }
  // The full answer again, now for its values: the probe's rtt_ms, jitter_ms, loss_pct and ok have
  // to arrive as 12.5, 1, 0 and true.
  auto s = SessionStatus::decode(cases[1].json);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "connected");
  EXPECT_EQ(s->reconnects, 2);
  EXPECT_EQ(s->connectedAt, QString("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(s->probes);
  EXPECT_EQ(s->probes->at(0), (SessionStatus::Probe{"a", 12.5, 1, 0, true}));
  // A null has to come back as no value, not as an empty text or an empty list.
  auto n = SessionStatus::decode(cases[2].json);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->connectedAt);
  EXPECT_FALSE(n->probes);
}

// One /usage body and the list sizes it has to give. When sites is -1 the procs number is not
// looked at.
struct UsageCase {
  const char* name;
  const char* json;
  int sites;  // -1: does not read
  int procs;
};

// Unlike /status, a document without any keys reads here, and a missing or null list counts as
// empty. Inside an entry the rules are strict: one site without lastSeen rejects everything. Rows
// 3 and 5 are used again by index after the loop, so new rows belong behind them.
TEST(UsageSnapshotDecode, Table) {
  const UsageCase cases[] = {
      {"client's empty answer", R"({"sites":[],"flows":[],"procs":[]})", 0, 0},
      {"sites null, no procs", R"({"sites":null})", 0, 0},
      {"empty object", "{}", 0, 0},
      {"one of each",
       R"({"sites":[{"host":"a.test","bytesIn":1,"bytesOut":2,"lastSeen":3,"fails":1}],)"
       R"("procs":[{"name":"curl","bytesIn":1,"bytesOut":2,"lastSeen":3}]})",
       1, 1},
      {"health counts null",
       R"({"sites":[{"host":"a","bytesIn":1,"bytesOut":2,"lastSeen":3,"fails":null,"oks":null}]})",
       1, 0},
      {"int64 max counts",
       R"({"sites":[{"host":"a","bytesIn":9223372036854775807,"bytesOut":9223372036854775807,"lastSeen":0}]})",
       1, 0},
      {"a site without lastSeen", R"({"sites":[{"host":"a","bytesIn":1,"bytesOut":2}]})", -1, 0},
      {"a host that is a number", R"({"sites":[{"host":1,"bytesIn":1,"bytesOut":2,"lastSeen":3}]})",
       -1, 0},
      {"fails as text",
       R"({"sites":[{"host":"a","bytesIn":1,"bytesOut":2,"lastSeen":3,"fails":"1"}]})", -1, 0},
      {"count past int64",
       R"({"sites":[{"host":"a","bytesIn":18446744073709551615,"bytesOut":0,"lastSeen":3}]})", -1,
       0},
      {"a proc without name", R"({"procs":[{"bytesIn":1,"bytesOut":2,"lastSeen":3}]})", -1, 0},
      {"sites not a list", R"({"sites":{}})", -1, 0},
      {"a list", "[]", -1, 0},
      {"not JSON", "nope", -1, 0},
  };
  for (const UsageCase& c : cases) {
    std::optional<UsageSnapshot> s = UsageSnapshot::decode(c.json);
    // A row that must not read ends here, because the checks below dereference the snapshot.
    if (c.sites < 0) {
      EXPECT_FALSE(s) << c.name;
      continue;
    }
    // ASSERT leaves the whole test, so after a failure here the remaining rows do not run.
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->sites.size(), c.sites) << c.name;
    EXPECT_EQ(s->procs.size(), c.procs) << c.name;
  }
  auto big = UsageSnapshot::decode(cases[5].json);
  ASSERT_TRUE(big);
  // The total of two int64 maxima saturates instead of wrapping negative.
  EXPECT_EQ(big->sites[0].total(), std::numeric_limits<qint64>::max());
  // A count that was sent is kept, while the absent oks stays without a value instead of turning
  // into 0.
  auto one = UsageSnapshot::decode(cases[3].json);
  EXPECT_EQ(one->sites[0].fails, 1);
  EXPECT_FALSE(one->sites[0].oks);
}

// A second /bandwidth reading and the download rate it has to produce: (3048 - 1000) bytes over 2
// s is 1024 per second.
struct BandwidthCase {
  const char* name;
  const char* second;            // the reading 2 s after {"bytesIn":1000,"bytesOut":1000}
  std::optional<double> rateIn;  // none: no sample
};

// These counters reach up to 2^64 - 1, further than the signed counts of the other two answers;
// 18446744073709551616 is one past that and must be refused. Doubles just below 2^64 are 2048
// apart, so the 1000 taken off there is lost in rounding, and EXPECT_DOUBLE_EQ tolerates such
// last-place differences.
TEST(BandwidthDecode, Table) {
  const BandwidthCase cases[] = {
      {"plain", R"({"bytesIn":3048,"bytesOut":1000})", 1024.0},
      {"extra keys", R"({"bytesIn":3048,"bytesOut":1000,"x":1})", 1024.0},
      {"missing bytesOut", R"({"bytesIn":3048})", std::nullopt},
      {"text counter", R"({"bytesIn":"3048","bytesOut":1000})", std::nullopt},
      {"negative counter", R"({"bytesIn":-1,"bytesOut":1000})", std::nullopt},
      {"not an object", "[3048,1000]", std::nullopt},
      {"uint64 max", R"({"bytesIn":18446744073709551615,"bytesOut":1000})",
       (18446744073709551615.0 - 1000.0) / 2.0},
      {"past uint64", R"({"bytesIn":18446744073709551616,"bytesOut":1000})", std::nullopt},
  };
  // Declared before the preferences that keep their file in it, so it is destroyed after them.
  TempHome home;
  Preferences prefs(home.file("prefs.json"));
  TunnelFacts tunnel;
  FakeScheduler clock;
  for (const BandwidthCase& c : cases) {
    // A new poller for each row, so no baseline or history carries over from the row before.
    BandwidthPoller p(tunnel, clock, prefs);
    p.start();
    // The first reading only sets the baseline at 0 ms; the second, at 2000 ms, gives the
    // difference and the time to divide it by.
    p.applyBandwidth(R"({"bytesIn":1000,"bytesOut":1000})", 0);
    p.applyBandwidth(c.second, 2000);
    if (c.rateIn) {
      EXPECT_DOUBLE_EQ(p.currentIn(), *c.rateIn) << c.name;
      EXPECT_DOUBLE_EQ(p.inHistory().last(), *c.rateIn) << c.name;
    } else {
      // A refused reading must leave the rate at 0. The history is still asked for its last entry,
      // so it has to hold one even when no sample was taken.
      EXPECT_EQ(p.currentIn(), 0) << c.name;
      EXPECT_EQ(p.inHistory().last(), 0) << c.name;
    }
    p.stop(false);
  }
}

}  // namespace
