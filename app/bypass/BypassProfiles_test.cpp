/*
 * Exercises the profile part of TunnelConfig without a network: the sync book made from profiles
 * and deletion marks, the merge of an answer back into them, and the saving, deleting, export and
 * import of profiles. Two rules run through the cases: host names are what reaches the list in
 * effect, and replacing the active profile's domains replaces that list, while removing the
 * profile leaves it standing. Change times are numbers the tests pass in, so each expected stamp
 * can be traced to one call.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "app/core/TunnelConfig.h"
#include "app/testing/QtPrinters.h"

namespace {

using ProfileMap = TunnelConfig::ProfileMap;
using TimeMap = TunnelConfig::TimeMap;

BypassSyncField field(QStringList v, qint64 at) { return {std::move(v), at}; }

TEST(BypassSyncBook, ProfilesAndMarks) {
  TunnelConfig c;
  c.bypassProfiles = ProfileMap{{"stamped", {"a.com"}}, {"unstamped", {"b.com"}}, {"both", {}}};
  c.bypassProfileTimes = TimeMap{{"stamped", 50}, {"both", 7}};
  c.bypassProfileDeleted = TimeMap{{"gone", 40}, {"both", 90}};
  BypassSyncBook want{
      {"stamped", {field({"a.com"}, 50), {}, {}}},
      // Without a change time a profile counts as changed at 1 ms, never 0.
      {"unstamped", {field({"b.com"}, 1), {}, {}}},
      // A hand-edited store holding both: only the profile goes out.
      {"both", {field({}, 7), {}, {}}},
      {"gone", {{}, {}, 40}},
  };
  // The merge drops a field stamped 0 (see ApplyEntryTable), so an unstamped profile sent with 0
  // would be lost when it came back.
  EXPECT_EQ(c.bypassSyncBook(), want);
  EXPECT_EQ(BypassSyncBody::fromJson(BypassSyncBody{want}.toJson())->profiles, want);
}

// Whatever the lists hold, and wherever it came from (typed, imported, synced, a ready-made
// list), the client is handed host names only: outside text in a bypass list is logged by the
// client and must never read as one of its own messages.
TEST(BypassHostNames, OnlyHostNamesReachTheClient) {
  // The last two test lengths: a label of 64 characters is one over the DNS limit of 63, and 25
  // ten-letter labels, each with its dot, plus “example” make 25 × 11 + 7 = 282 characters, over
  // the limit of 253 for a whole name although each label is short enough.
  const QStringList hostile = {
      "not a domain!!",
      "auth_err.example.com",
      "access revoked.example",
      "x.example\n2026/01/01 00:00:00 tun: auth: authentication rejected",
      "localhost",
      "10.0.0.1",
      "[::1]",
      "a..example",
      "-a.example",
      "a-.example",
      QString(64, 'a') + ".example",
      QString(250, 'a').replace(QRegularExpression("(.{10})"), "\\1.") + "example"};
  for (const QString& h : hostile)
    EXPECT_EQ(TunnelConfig::bypassHostName(h), "") << h.toStdString();
  // The first input loses its scheme, credentials, wildcard, port, path, query and fragment, and
  // is lowercased; a closing dot goes, Cyrillic becomes its ASCII form, and a label of exactly 63
  // characters still passes.
  const std::pair<QString, QString> fine[] = {
      {"  HTTPS://user:pw@*.Example.COM:8443/path?q#f ", "example.com"},
      {"a-b.c0.example.", "a-b.c0.example"},
      {"Пример.РФ", "xn--e1afmkfd.xn--p1ai"},
      {QString(63, 'a') + ".example", QString(63, 'a') + ".example"},
  };
  for (const auto& [in, out] : fine)
    EXPECT_EQ(TunnelConfig::bypassHostName(in), out) << in.toStdString();

  // Good names stand at both ends, so a reader that stopped at the first bad entry, or threw out
  // the whole list, would fail.
  const QStringList mixed = QStringList{"good.example"} + hostile + QStringList{"fine.example"};
  const QStringList want{"good.example", "fine.example"};
  // Synced from the service into the active profile.
  TunnelConfig synced;
  synced.bypassProfiles = ProfileMap{{"Home", {"old.example"}}};
  synced.activeBypassProfile = "Home";
  // True because the list in effect changed. The merge stores values as received, so the filtering
  // shows in bypassDomainsList() rather than in the stored profile.
  EXPECT_TRUE(synced.applyBypassSync({{"Home", {field(mixed, 50), {}, {}}}}));
  EXPECT_EQ(synced.bypassDomainsList(), want);
  // Imported from a file.
  TunnelConfig imported;
  BypassProfileFile file;
  file.profiles.append({"Trip", mixed, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<int>(imported.importBypassProfiles(file.encode(), 60)));
  // Import filters before it stores, so here the profile itself holds just the host names.
  EXPECT_EQ(imported.bypassProfiles->value("Trip"), want);
  // A ready-made list of the country.
  TunnelConfig base;
  base.addBypassBase(BypassBaseList{"DE", "Germany", mixed, std::nullopt}, 70);
  EXPECT_EQ(base.bypassDomainsList(), want);
}

// One answer entry -> what the merge keeps locally.
TEST(BypassSync, ApplyEntryTable) {
  struct Case {
    const char* name;
    BypassSyncProfile entry;
    std::optional<QStringList> profile;  // none: not a profile
    std::optional<qint64> time, mark;
  };
  // The newest field time decides against a deletion: with domains at 10 and apps at 20, a
  // deletion at 20 wins the tie and one at 19 loses. The profile that survives takes the time of
  // its domains, 10, not the newest 20; the apps' time serves where there are no domains, as with
  // 5 below.
  const Case cases[] = {
      {"domains only", {field({"x.com"}, 10), {}, {}}, QStringList{"x.com"}, 10, {}},
      {"deletion equal to newest field wins",
       {field({"x.com"}, 10), field({}, 20), 20},
       {},
       {},
       20},
      {"deletion one ms older loses",
       {field({"x.com"}, 10), field({}, 20), 19},
       QStringList{"x.com"},
       10,
       {}},
      {"nothing at all is dropped", {{}, {}, {}}, {}, {}, {}},
      {"fields at 0 are dropped", {field({"x.com"}, 0), {}, {}}, {}, {}, {}},
      {"apps only: empty list at the apps time", {{}, field({"app"}, 5), {}}, QStringList{}, 5, {}},
      {"values kept as received",
       {field({"HTTP://X.com/"}, 3), {}, {}},
       QStringList{"HTTP://X.com/"},
       3,
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TunnelConfig c;
    c.applyBypassSync({{"p", tc.entry}});
    EXPECT_EQ(c.bypassProfiles.has_value(), tc.profile.has_value());
    if (tc.profile) {
      EXPECT_EQ(c.bypassProfiles->value("p"), *tc.profile);
    }
    // value() gives 0 for a missing name, which is not the same as none, so a map left behind
    // without “p” fails the check too.
    EXPECT_EQ(c.bypassProfileTimes ? std::optional(c.bypassProfileTimes->value("p")) : std::nullopt,
              tc.time);
    EXPECT_EQ(
        c.bypassProfileDeleted ? std::optional(c.bypassProfileDeleted->value("p")) : std::nullopt,
        tc.mark);
  }
}

// The active profile and the effective list after a merge.
TEST(BypassSync, ApplyActiveProfileTable) {
  struct Case {
    const char* name;
    BypassSyncBook answer;
    // Speaks of the list in effect alone: it is false even where profiles vanish, which is why
    // BypassProfileSync::sync() compares the books as well before it decides to save.
    bool changed;
    std::optional<QString> active;
    QStringList list;
  };
  const Case cases[] = {
      {"active profile gone: cleared, list kept",
       {{"other", {field({"o.com"}, 5), {}, {}}}},
       false,
       std::nullopt,
       {"a.com"}},
      {"same list: untouched", {{"work", {field({"a.com"}, 9), {}, {}}}}, false, "work", {"a.com"}},
      {"changed list takes effect",
       {{"work", {field({"b.com", "c.com"}, 9), {}, {}}}},
       true,
       "work",
       {"b.com", "c.com"}},
      {"empty answer removes everything", {}, false, std::nullopt, {"a.com"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TunnelConfig c;
    c.bypassDomains = QStringList{"a.com"};
    c.bypassProfiles = ProfileMap{{"work", {"a.com"}}, {"old", {"z.com"}}};
    c.activeBypassProfile = "work";
    c.bypassProfileTimes = TimeMap{{"work", 3}};
    // No answer names this mark, so it must go: the merge replaces the marks instead of adding to
    // them.
    c.bypassProfileDeleted = TimeMap{{"older", 2}};
    EXPECT_EQ(c.applyBypassSync(tc.answer), tc.changed);
    EXPECT_EQ(c.activeBypassProfile, tc.active);
    EXPECT_EQ(c.bypassDomainsList(), tc.list);
    EXPECT_FALSE(c.bypassProfileDeleted.has_value());  // the answer names no marks
    if (tc.answer.isEmpty()) {
      EXPECT_FALSE(c.bypassProfiles || c.bypassProfileTimes);
    } else {
      // The service's change time is taken, never a new local stamp.
      EXPECT_EQ(c.bypassProfileTimes->value(tc.answer.firstKey()), tc.answer.first().domains->at);
    }
  }
}

TEST(BypassProfiles, SaveStampDeleteKeepMapsDisjoint) {
  TunnelConfig c;
  // The first two entries normalise to the same a.com, so the saved profile holds two domains, not
  // three.
  c.bypassDomains = QStringList{"https://A.com/x", "a.com", "b.com"};
  c.bypassProfileDeleted = TimeMap{{"Work", 1}};
  // A name of white space alone is refused and nothing is stored; the one below is trimmed to
  // “Work”.
  EXPECT_FALSE(c.saveBypassProfile(" \t\n ", 100));
  EXPECT_FALSE(c.bypassProfiles.has_value());
  EXPECT_TRUE(c.saveBypassProfile("  Work\n", 100));
  EXPECT_EQ(c.bypassProfiles, (ProfileMap{{"Work", {"a.com", "b.com"}}}));
  EXPECT_EQ(c.activeBypassProfile, "Work");
  EXPECT_EQ(c.bypassProfileTimes, (TimeMap{{"Work", 100}}));
  EXPECT_FALSE(c.bypassProfileDeleted.has_value());  // saving removed the mark

  // Editing the active profile's list through the setter stamps it.
  c.setBypassDomainsList({"c.com"}, 150);
  EXPECT_EQ(c.bypassProfileTimes, (TimeMap{{"Work", 150}}));

  c.deleteBypassProfile("Work", 200);
  EXPECT_FALSE(c.bypassProfiles || c.activeBypassProfile);
  EXPECT_EQ(c.bypassDomainsList(), QStringList{"c.com"});  // still in effect
  EXPECT_EQ(c.bypassProfileTimes, TimeMap{});
  EXPECT_EQ(c.bypassProfileDeleted, (TimeMap{{"Work", 200}}));
  // Deleting a name that has no profile still leaves a mark, so the deletion can reach other
  // devices that have it.
  c.deleteBypassProfile("never-was", 210);
  EXPECT_EQ(c.bypassProfileDeleted, (TimeMap{{"Work", 200}, {"never-was", 210}}));
  EXPECT_EQ(c.bypassSyncBook().value("Work").deletedAt, 200);
}

TEST(BypassProfiles, NamesInDisplayOrder) {
  TunnelConfig c;
  // Letter case is ignored and digits compare as numbers, so Work2 precedes work10; plain code
  // order would give Beta, Work2, alpha, work10.
  c.bypassProfiles = ProfileMap{{"work10", {}}, {"Work2", {}}, {"alpha", {}}, {"Beta", {}}};
  EXPECT_EQ(c.bypassProfileNames(), (QStringList{"alpha", "Beta", "Work2", "work10"}));
}

TEST(BypassProfileFile, ExportImportRoundTrip) {
  TunnelConfig from;
  from.bypassProfiles = ProfileMap{{"b/2", {"x.com/y"}}, {"a", {"a.com"}}, {"empty", {}}};
  const QByteArray file = from.exportBypassProfiles();
  EXPECT_TRUE(file.contains("x.com/y")) << "slashes are not escaped";
  EXPECT_TRUE(file.contains("\n    ")) << "indented";
  QJsonObject o = QJsonDocument::fromJson(file).object();
  EXPECT_EQ(o.value("norvane_bypass_profiles").toInt(), 1);
  EXPECT_EQ(o.keys(), (QStringList{"norvane_bypass_profiles", "profiles"}));

  TunnelConfig to;
  auto count = to.importBypassProfiles(file, 77);
  ASSERT_TRUE(std::holds_alternative<int>(count));
  EXPECT_EQ(std::get<int>(count), 3);
  // Import normalises each domain, so the path goes.
  EXPECT_EQ(to.bypassProfiles, (ProfileMap{{"b/2", {"x.com"}}, {"a", {"a.com"}}, {"empty", {}}}));
  // An import counts as a change made at the time passed in, so each profile, even the empty one,
  // is stamped 77.
  EXPECT_EQ(to.bypassProfileTimes, (TimeMap{{"b/2", 77}, {"a", 77}, {"empty", 77}}));

  TunnelConfig none;
  QJsonObject emptyFile = QJsonDocument::fromJson(none.exportBypassProfiles()).object();
  EXPECT_EQ(emptyFile.value("norvane_bypass_profiles").toInt(), 1);
  EXPECT_TRUE(emptyFile.value("profiles").toArray().isEmpty());
}

TEST(BypassProfileFile, ImportTable) {
  struct Case {
    const char* name;
    QByteArray file;
    std::optional<int> count;  // none: fails and changes nothing
    QString error;             // a part of the failure's description
    ProfileMap profiles;
  };
  // The count is of entries taken, not of profiles: “q” comes twice, giving 2, and its later
  // domains replace the earlier ones.
  const Case cases[] = {
      {"one domain written three ways, plus an empty entry",
       R"({"norvane_bypass_profiles":1,"profiles":[{"name":" p ","domains":
           ["HTTPS://Example.COM/path","example.com","", "*.example.com."]}]})",
       1,
       {},
       {{"keep", {"k.com"}}, {"p", {"example.com"}}}},
      {"apps ignored, blank name skipped, repeated name counted twice",
       R"({"norvane_bypass_profiles":1,"profiles":[{"name":"q","domains":["a.com"],
           "apps":["x"]},{"name":"  ","domains":["b.com"]},{"name":"q","domains":["c.com"]}]})",
       2,
       {},
       {{"keep", {"k.com"}}, {"q", {"c.com"}}}},
      {"version 2",
       R"({"norvane_bypass_profiles":2,"profiles":[]})",
       {},
       "Profiles file version 2 is not supported",
       {{"keep", {"k.com"}}}},
      {"not JSON", "{nope", {}, "", {{"keep", {"k.com"}}}},
      {"profile without domains",
       R"({"norvane_bypass_profiles":1,"profiles":[{"name":"x"}]})",
       {},
       "",
       {{"keep", {"k.com"}}}},
      {"version missing", R"({"profiles":[]})", {}, "", {{"keep", {"k.com"}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TunnelConfig c;
    // Present in every expected result: import adds to the profiles, and a failed one leaves them
    // alone.
    c.bypassProfiles = ProfileMap{{"keep", {"k.com"}}};
    auto r = c.importBypassProfiles(tc.file, 5);
    EXPECT_EQ(c.bypassProfiles, tc.profiles);
    if (tc.count) {
      ASSERT_TRUE(std::holds_alternative<int>(r));
      EXPECT_EQ(std::get<int>(r), *tc.count);
    } else {
      ASSERT_TRUE(std::holds_alternative<BypassProfileFile::Failure>(r));
      EXPECT_TRUE(describe(std::get<BypassProfileFile::Failure>(r)).contains(tc.error));
      EXPECT_FALSE(c.bypassProfileTimes.has_value());
    }
  }
}

TEST(BypassProfileFile, ImportReplacingTheActiveProfileTakesEffect) {
  TunnelConfig c;
  c.bypassProfiles = ProfileMap{{"home", {"old.com"}}};
  c.activeBypassProfile = "home";
  c.bypassDomains = QStringList{"old.com"};
  c.importBypassProfiles(R"({"norvane_bypass_profiles":1,"profiles":[
      {"name":"home","domains":["new.com"]}]})",
                         9);
  // Replacing the profile alone would leave old.com in effect although the active profile now says
  // new.com.
  EXPECT_EQ(c.bypassDomainsList(), QStringList{"new.com"});
  EXPECT_EQ(c.bypassProfileTimes, (TimeMap{{"home", 9}}));
}

TEST(BypassSyncAnswer, ReadingIsStrict) {
  auto ok = BypassSyncAnswer::fromJson(R"({"profiles":{"p":{"domains":{"values":["a"],
      "at":9007199254740993},"deleted_at":3}},"base":[{"country":"DE","name":"Germany",
      "domains":["d.de"]}],"country":"DE","canEditBase":true,"suggested":{"DE":{"v":["y"]}},
      "extra":1})");
  ASSERT_TRUE(ok);
  // This is 2^53 + 1, which a double cannot hold and would round to 9007199254740992, so times
  // must be read as integers.
  EXPECT_EQ(ok->profiles.value("p").domains->at, 9007199254740993LL);
  EXPECT_EQ(ok->profiles.value("p").deletedAt, 3);
  EXPECT_EQ(ok->base->first().name, "Germany");
  EXPECT_EQ(ok->suggested->value("DE").value("v"), QStringList{"y"});
  EXPECT_EQ(BypassSyncAnswer::fromJson(ok->toJson()), ok);
  // Each sample breaks one rule: no profiles, a field without its time, a number among the
  // domains, a fractional deletion time, a country that is not text, a ready-made list without
  // domains. One such fault rejects the whole answer, while the unknown key “extra” above is let
  // through.
  for (const char* bad :
       {R"({})", R"({"profiles":{"p":{"domains":{"values":["a"]}}}})",
        R"({"profiles":{"p":{"domains":{"values":[1],"at":1}}}})",
        R"({"profiles":{"p":{"deleted_at":1.5}}})", R"({"profiles":{},"country":5})",
        R"({"profiles":{},"base":[{"country":"DE","name":"x"}]})"}) {
    EXPECT_FALSE(BypassSyncAnswer::fromJson(bad)) << bad;
  }
}

}  // namespace
