// The stored history of the last 30 sessions' usage and its merged site list.
#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/monitor/Usage.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

// Leaving out the last two arguments gives a site without health counts, which is not the same as
// counts of 0.
UsageSite site(const char* host, qint64 in, qint64 out, qint64 seen,
               std::optional<qint64> fails = {}, std::optional<qint64> oks = {}) {
  return UsageSite{host, in, out, seen, fails, oks};
}

// home is declared first because the path of prefs comes from it. Each test gets its own pair, so
// no history carries over.
class UsageHistoryTest : public testing::Test {
 protected:
  TempHome home;
  Preferences prefs{home.file("prefs.json")};
};

TEST_F(UsageHistoryTest, KeepsTheLastThirtyOldestFirstAndSurvivesAReload) {
  // One push more than the limit. Stamps run from 1000 to 31000, and losing the oldest makes 2000
  // the first.
  for (int i = 1; i <= 31; ++i) UsageHistory::push({site("a", i, 0, i)}, {}, prefs, i * 1000);
  QList<UsageSessionSnap> h = UsageHistory::load(prefs);
  ASSERT_EQ(h.size(), 30);
  EXPECT_EQ(h.first().atMs, 2000);
  EXPECT_EQ(h.last().atMs, 31000);
  // A second object on the same file shows that the history reached the disk and not just the
  // memory of prefs.
  Preferences reopened(home.file("prefs.json"));
  EXPECT_EQ(UsageHistory::load(reopened), h);
}

TEST_F(UsageHistoryTest, EmptySessionsAreNotStoredEvenOverUnreadableHistory) {
  prefs.setData(UsageHistory::kKey, "not json");
  UsageHistory::push({}, {}, prefs, 1);
  EXPECT_EQ(prefs.data(UsageHistory::kKey), QByteArray("not json"));
  EXPECT_TRUE(UsageHistory::load(prefs).isEmpty());
  // A session with processes only is stored, and replaces what did not read.
  UsageHistory::push({}, {UsageProc{"curl", 1, 2, 3}}, prefs, 5);
  ASSERT_EQ(UsageHistory::load(prefs).size(), 1);
  EXPECT_EQ(UsageHistory::load(prefs)[0].procs[0].name, "curl");
}

TEST_F(UsageHistoryTest, StoredFormLeavesAbsentHealthCountsOut) {
  // Only fails is given, so one encoded site shows both a written and an omitted count.
  QByteArray json = UsageHistory::encode({UsageSessionSnap{7, {site("a", 1, 2, 3, 4)}, {}}});
  EXPECT_TRUE(json.contains(R"("fails":4)"));
  EXPECT_FALSE(json.contains("oks"));
  EXPECT_TRUE(json.contains(R"("procs":[])"));
  EXPECT_EQ(UsageHistory::decode(json)->at(0).sites[0], site("a", 1, 2, 3, 4));
}

TEST_F(UsageHistoryTest, MergesPerHostAndSortsByTotalThenLastSeen) {
  // Over both sessions the totals are d 301, b and c 300 each, and a 110 + 55 = 165. Host a was
  // seen last of all and still ends at the bottom, because lastSeen only breaks ties.
  UsageHistory::push({site("a", 100, 10, 5000, 1, 2), site("b", 200, 100, 1, 3, 4)}, {}, prefs, 1);
  UsageHistory::push({site("a", 50, 5, 4000), site("c", 150, 150, 2), site("d", 301, 0, 0)}, {},
                     prefs, 2);
  QList<UsageSite> m = UsageHistory::mergedSites(prefs);
  ASSERT_EQ(m.size(), 4);
  EXPECT_EQ(m[0], site("d", 301, 0, 0));
  EXPECT_EQ(m[1].host, "c");                      // 300, seen later than b
  EXPECT_EQ(m[2], site("b", 200, 100, 1, 3, 4));  // one session only: health counts kept
  EXPECT_EQ(m[3], site("a", 150, 15, 5000));      // merged: sums, later lastSeen, no counts
}

}  // namespace
