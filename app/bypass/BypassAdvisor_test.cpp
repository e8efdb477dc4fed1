// The advisor's and the site check's pure parts: coverage, candidates, suspects, answers.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/bypass/BypassAdvisor.h"
#include "app/bypass/BypassCheck.h"
#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"

namespace {

// Text that does not parse gives an empty object, so a typo in a test's JSON looks like an empty
// answer rather than an error.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

TEST(BypassAdvisor, Coverage) {
  struct Case {
    const char* host;
    QStringList bypass;
    bool covered;
  } cases[] = {
      {"ozon.ru", {"ozon.ru"}, true},
      {"ozon.ru", {"www.ozon.ru"}, true},
      {"api.ozon.ru", {"ozon.ru"}, true},
      {"api.ozon.ru", {"www.ozon.ru"}, true},
      {"notozon.ru", {"ozon.ru"}, false},
      {"www.intranet", {"intranet"}, false},
      {"intranet", {"www.intranet"}, true},
      {"a.intranet", {"intranet"}, false},
      {"ozon.ru", {}, false},
      {"OZON.ru", {"ozon.ru"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BypassAdvisor::covered(c.host, c.bypass), c.covered) << c.host;
}

TEST(BypassAdvisor, RecentSitesAndCandidates) {
  QTemporaryDir dir;
  Preferences prefs(dir.filePath("p.json"));
  const qint64 now = 1'700'000'000'000;
  const qint64 cutoff = now - BypassAdvisor::kRecentMs;
  // Both sessions sit exactly on the cutoff, which is still inside the window.
  UsageHistory::push({{"shop.example", 1, 2, 0, {}, {}}}, {}, prefs, cutoff);
  UsageHistory::push({{"shop.example", 3, 4, 0, {}, {}}, {"old.example", 99, 0, 0, {}, {}}}, {},
                     prefs, cutoff);
  // One millisecond too old: not counted.
  UsageHistory::push({{"gone.example", 500, 0, 0, {}, {}}}, {}, prefs, cutoff - 1);
  // The second live site differs only in case and a trailing dot. recentSites compares hosts
  // exactly, so it stays a separate entry until hosts normalises it.
  QList<UsageSite> recent = BypassAdvisor::recentSites(
      {{"shop.example", 5, 6, 0, {}, {}}, {"Shop.Example.", 30, 0, 0, {}, {}}}, prefs, now);
  // Returns -1 for an absent host, so that absence differs from a real total of zero.
  auto total = [&](const QString& h) {
    for (const UsageSite& s : recent)
      if (s.host == h) return s.bytesIn + s.bytesOut;
    return qint64(-1);
  };
  // The two stored sessions and the live site add up: (1+2) + (3+4) + (5+6) = 21.
  EXPECT_EQ(total("shop.example"), 21);
  EXPECT_EQ(total("Shop.Example."), 30);
  EXPECT_EQ(total("gone.example"), -1);

  // The two busiest additions must still drop out: "localhost" has no dot, and "cdn.bank.example"
  // lies under the bypassed "bank.example". The numeric address has dots and is kept.
  recent << UsageSite{"localhost", 1000, 0, 0, {}, {}} << UsageSite{"10.0.0.1", 1, 0, 0, {}, {}}
         << UsageSite{"cdn.bank.example", 500, 0, 0, {}, {}};
  // The totals are 99 for old.example, 30 for "Shop.Example." and 1 for the address. The plain
  // "shop.example" with 21 comes after its variant and is dropped as a duplicate.
  EXPECT_EQ(BypassAdvisor::hosts(recent, {"bank.example"}),
            (QStringList{"old.example", "shop.example", "10.0.0.1"}));

  // Totals run from 0 to 319 in rising order, so the result must be reversed and cut: the 300
  // busiest are s319 down to s20.
  QList<UsageSite> many;
  for (int i = 0; i < 320; ++i) many << UsageSite{QStringLiteral("s%1.example").arg(i), i, 0, 0, {}, {}};
  QStringList top = BypassAdvisor::hosts(many, {});
  ASSERT_EQ(top.size(), 300);
  EXPECT_EQ(top.first(), "s319.example");
  EXPECT_EQ(top.last(), "s20.example");
}

TEST(BypassAdvisor, ReadingTheAnswer) {
  // Only two entries should survive. The second is a duplicate once trimmed and lower-cased, so
  // the first reason wins; "Direct" fails the exact route comparison; the others lack a route, are
  // on the bypass list or have an empty domain. The last has no reason and still counts.
  BypassAdvisor::Answer a = BypassAdvisor::parse(obj(R"({"country":"de","pending":2.7,"advice":[
      {"domain":"  Shop.Example ","route":"direct","reason":" geo-blocked "},
      {"domain":"shop.example","route":"direct","reason":"second"},
      {"domain":"caps.example","route":"Direct"},
      {"domain":"none.example"},
      {"domain":"mine.example","route":"direct"},
      {"domain":"","route":"direct"},
      {"domain":"bare.example","route":"direct"}]})"),
                                                 {"mine.example"});
  EXPECT_EQ(a.country, "DE");
  EXPECT_EQ(a.pending, 2);
  EXPECT_EQ(a.tips, (QList<BypassAdvisor::Tip>{{"shop.example", "geo-blocked"},
                                              {"bare.example", ""}}));
  // Values of the wrong JSON type are ignored, not converted: the string "5" leaves pending at 0
  // and an object in place of the array gives no tips.
  BypassAdvisor::Answer empty = BypassAdvisor::parse(obj(R"({"pending":"5","advice":{}})"), {});
  EXPECT_EQ(empty.pending, 0);
  EXPECT_TRUE(empty.country.isEmpty());
  EXPECT_TRUE(empty.tips.isEmpty());
}

TEST(BypassCheck, Suspects) {
  // A suspect needs at least three failures and no success, where a missing success count equals
  // zero. Two failures, one success, a name without a dot, an address without letters and a
  // bypassed parent each rule a site out. The two spellings of seven.example merge into one.
  QList<UsageSite> live = {
      {"three.example", 0, 0, 0, 3, {}},  {"two.example", 0, 0, 0, 2, {}},
      {"okay.example", 0, 0, 0, 5, 1},    {"zero-ok.example", 0, 0, 0, 5, 0},
      {"nodot", 0, 0, 0, 9, {}},          {"10.1.2.3", 0, 0, 0, 9, {}},
      {"SEVEN.example", 0, 0, 0, 7, {}},  {"seven.example", 0, 0, 0, 7, {}},
      {"a.mine.example", 0, 0, 0, 8, {}},
  };
  EXPECT_EQ(BypassCheck::suspects(live, {"mine.example"}),
            (QStringList{"seven.example", "zero-ok.example", "three.example"}));
  QList<UsageSite> twelve;
  // Failures run from 3 to 14, so all twelve qualify and the cap of ten drops s0 and s1, which
  // have the fewest.
  for (int i = 0; i < 12; ++i) twelve << UsageSite{QStringLiteral("s%1.example").arg(i), 0, 0, 0, 3 + i, {}};
  QStringList ten = BypassCheck::suspects(twelve, {});
  ASSERT_EQ(ten.size(), 10);
  EXPECT_EQ(ten.first(), "s11.example");
  EXPECT_EQ(ten.last(), "s2.example");
}

TEST(BypassCheck, ReadingTheClientsAnswer) {
  using V = BypassCheck::Verdict;
  // The rows cover the order of reasons: blocked text beats err, err beats the status, and a
  // status counts only from 400, so 399 gives none. "VPN" in capitals and a missing verdict both
  // end as neither, the default, while "unknown" is a verdict of its own.
  BypassCheck::Outcome r = BypassCheck::parse(R"({"results":[
      {"host":"a.example","verdict":"direct","tunnel":{"blocked":"Access denied","err":"reset"}},
      {"host":"b.example","verdict":"VPN","tunnel":{"err":"timeout","status":403}},
      {"host":"c.example","tunnel":{"status":404}},
      {"host":"d.example","verdict":"both","tunnel":{"status":399}},
      {"host":"e.example","verdict":"unknown"}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (QList<BypassCheck::Result>{{"a.example", V::direct, "Access denied"},
                                                   {"b.example", V::neither, "timeout"},
                                                   {"c.example", V::neither, "HTTP 404"},
                                                   {"d.example", V::both, ""},
                                                   {"e.example", V::unknown, ""}}));
  // Neither and unknown are left out of the report. QJsonObject writes its keys sorted, which
  // makes the exact text comparison stable.
  EXPECT_EQ(QJsonDocument(BypassCheck::report(r.value())).toJson(QJsonDocument::Compact),
            R"([{"domain":"a.example","verdict":"direct"},{"domain":"d.example","verdict":"both"}])");

  // An empty error text counts as no error, and a missing results array is a success with no
  // results.
  struct Case {
    QByteArray body;
    bool ok;
    QString message;
  } cases[] = {
      {R"({"error":"not connected"})", false, "not connected"},
      {R"({"error":"kill switch is on"})", false, "kill switch is on"},
      {R"([1,2])", false, "bad answer"},
      {R"({"error":""})", true, ""},
      {R"({})", true, ""},
  };
  for (const Case& c : cases) {
    BypassCheck::Outcome o = BypassCheck::parse(c.body);
    EXPECT_EQ(o.ok(), c.ok) << c.body.toStdString();
    if (!o.ok()) {
      EXPECT_EQ(o.error().message, c.message);
    } else {
      EXPECT_TRUE(o.value().isEmpty());
    }
  }
  // Checked without its message, because that text comes from Qt's JSON parser.
  EXPECT_FALSE(BypassCheck::parse("not json").ok());
}

}  // namespace
