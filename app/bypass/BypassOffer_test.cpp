/*
 * Checks how a configuration turns the user's country into one suggestion (switch to a profile,
 * create one from a ready-made list, or turn off another country's) and how a ready-made list is
 * merged into the profiles. Times are plain millisecond numbers passed in by the tests, so no
 * clock is involved. The wording checks depend on the language preference, which the tests share
 * through Preferences::standard() and therefore set themselves.
 */
#include <gtest/gtest.h>

#include "app/core/AppLanguage.h"
#include "app/core/Preferences.h"
#include "app/core/TunnelConfig.h"
#include "app/testing/QtPrinters.h"

namespace {

using ProfileMap = TunnelConfig::ProfileMap;
constexpr qint64 kWeek = 604800000;

TEST(BypassOffer, OfferTable) {
  Preferences::standard().setValue(AppLanguage::kPreferenceKey, "en");
  const BypassBaseList germany{"DE", "Germany", {"d.de"}, {}};
  const BypassBaseList emptyDE{"DE", "Empty", {}, {}};
  struct Case {
    const char* name;
    std::function<void(TunnelConfig&)> setup;
    std::optional<BypassOffer> want;
  };
  const Case cases[] = {
      {"no country", [](TunnelConfig&) {}, std::nullopt},
      {"empty country", [](TunnelConfig& c) { c.bypassCountry = ""; }, std::nullopt},
      {"the list's name wins over the code",
       [&](TunnelConfig& c) {
         // Both “germany” and “de” would fit DE; the profile matching the list's name, whatever
         // its letter case, is taken first.
         c.bypassBaseLists = QList{germany};
         c.bypassProfiles = ProfileMap{{"germany", {}}, {"de", {}}};
       },
       BypassOffer::switchTo("DE", "germany")},
      {"already active",
       [&](TunnelConfig& c) {
         c.bypassBaseLists = QList{germany};
         c.bypassProfiles = ProfileMap{{"germany", {}}, {"de", {}}};
         c.activeBypassProfile = "germany";
       },
       std::nullopt},
      {"a profile named after the code",
       [](TunnelConfig& c) {
         c.bypassProfiles = ProfileMap{{"de", {}}};
       },
       BypassOffer::switchTo("DE", "de")},
      {"first usable base list",
       [&](TunnelConfig& c) {
         // A list without domains is passed over, so the offer names the second one.
         c.bypassBaseLists = QList{emptyDE, germany};
       },
       BypassOffer::createBase("DE", germany)},
      {"another country's profile active",
       [](TunnelConfig& c) {
         // Neither a profile nor a list fits DE here, so all that is left to suggest is leaving
         // the other country's profile.
         c.bypassProfiles = ProfileMap{{"fr", {}}};
         c.activeBypassProfile = "fr";
       },
       BypassOffer::turnOff("DE", "fr")},
      {"an active profile of no country",
       [](TunnelConfig& c) {
         c.bypassProfiles = ProfileMap{{"Work", {}}};
         c.activeBypassProfile = "Work";
       },
       std::nullopt},
      {"dismissed a millisecond short of a week",
       [&](TunnelConfig& c) {
         c.bypassBaseLists = QList{germany};
         // At time 1000 this dismissal is 604,799,999 ms old, so the offer stays hidden; the next
         // row's, at 604,800,000 ms, has run out.
         c.bypassOfferDismissed = TunnelConfig::TimeMap{{"DE", 1000 - kWeek + 1}};
       },
       std::nullopt},
      {"dismissed exactly a week ago",
       [&](TunnelConfig& c) {
         c.bypassBaseLists = QList{germany};
         c.bypassOfferDismissed = TunnelConfig::TimeMap{{"DE", 1000 - kWeek}};
       },
       BypassOffer::createBase("DE", germany)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TunnelConfig c;
    // Set before setup runs, so that a row can still overwrite it.
    if (std::string(tc.name) != "no country") c.bypassCountry = "DE";
    tc.setup(c);
    EXPECT_EQ(c.bypassOffer(1000), tc.want);
  }
  EXPECT_EQ(BypassOffer::createBase("DE", germany).text(),
            "You are in Germany — turn on the ready-made profile “Germany”?");
  EXPECT_EQ(BypassOffer::turnOff("DE", "fr").text(),
            "You are in Germany — turn off the profile “fr”?");
}

TEST(BypassOffer, CountryOfAProfile) {
  TunnelConfig c;
  c.bypassBaseLists = QList<BypassBaseList>{{"DE", "Germany", {}, {}}};
  // The list's name is matched without regard to case; “fr” below has no list and is read as a
  // region code.
  EXPECT_EQ(c.bypassCountryOf("GERMANY"), "DE");
  EXPECT_EQ(c.bypassCountryOf("fr"), "FR");
  EXPECT_EQ(c.bypassCountryOf("zz"), std::nullopt);   // two letters, no region
  EXPECT_EQ(c.bypassCountryOf("deu"), std::nullopt);  // three letters
  Preferences::standard().setValue(AppLanguage::kPreferenceKey, "ru");
  EXPECT_EQ(BypassOffer::countryName("DE"), "Германия");
  EXPECT_EQ(BypassOffer::turnOff("DE", "fr").text(),
            "Вы в стране Германия — выключить профиль «fr»?");
  // The preference is shared by the whole process, so English is put back for the tests that
  // follow.
  Preferences::standard().setValue(AppLanguage::kPreferenceKey, "en");
  EXPECT_EQ(BypassOffer::countryName("DE"), "Germany");
}

TEST(BypassBase, AddAndMenuItem) {
  Preferences::standard().setValue(AppLanguage::kPreferenceKey, "en");
  const BypassBaseList germany{"DE", "Germany", {"B.de", "a.de", "https://c.de/x", ""}, {}};

  // The active profile carries the list's name: topped up, stays active, restamped.
  TunnelConfig c;
  c.bypassProfiles = ProfileMap{{"Germany", {"a.de", "z.de"}}};
  c.activeBypassProfile = "Germany";
  c.bypassDomains = QStringList{"a.de", "z.de"};
  // The list's entries are normalised before counting: b.de and c.de are new, a.de is already
  // there, hence +2.
  EXPECT_EQ(c.bypassBaseItem(germany), "Top up “Germany” from the ready-made list (+2)");
  c.addBypassBase(germany, 50);
  // Existing domains keep their place and the new ones follow in the list's order; z.de, which the
  // list lacks, stays.
  EXPECT_EQ(c.bypassProfiles->value("Germany"), (QStringList{"a.de", "z.de", "b.de", "c.de"}));
  EXPECT_EQ(c.activeBypassProfile, "Germany");
  EXPECT_EQ(c.bypassProfileTimes->value("Germany"), 50);
  EXPECT_EQ(c.bypassBaseItem(germany), std::nullopt);

  // Another profile active, none of the list's name: a new profile from the list alone.
  TunnelConfig d;
  d.bypassProfiles = ProfileMap{{"Work", {"w.com"}}};
  d.activeBypassProfile = "Work";
  d.bypassDomains = QStringList{"w.com"};
  EXPECT_EQ(d.bypassBaseItem(germany), "Add ready-made: Germany");
  d.addBypassBase(germany, 60);
  EXPECT_EQ(d.bypassProfiles,
            (ProfileMap{{"Work", {"w.com"}}, {"Germany", {"b.de", "a.de", "c.de"}}}));
  EXPECT_EQ(d.activeBypassProfile, "Germany");
  EXPECT_EQ(d.bypassDomainsList(), (QStringList{"b.de", "a.de", "c.de"}));
  // Work was left as it was, so it gets no change time; a stamp would present it to the sync as
  // freshly edited.
  EXPECT_FALSE(d.bypassProfileTimes->contains("Work"));
}

}  // namespace
