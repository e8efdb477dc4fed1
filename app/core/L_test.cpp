/*
 * Checks text lookup and formatting through the real language tables, and the formatter alone with
 * a fixed English locale. The lookup tests set the language preference or the system locale and
 * then call L(), which consults the current language on each call. The last test watches the
 * notification centre for the language notice.
 */
#include "app/core/L.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/core/AppLanguage.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"

namespace {

// The preference and the system locale outlive a single test, so TearDown resets both; otherwise
// one test's language would leak into the next.
class LTest : public ::testing::Test {
 protected:
  void setLanguage(const char* v) { Preferences::standard().setValue("appLanguage", v); }
  void TearDown() override {
    Preferences::standard().remove("appLanguage");
    AppLanguage::setSystemLocaleForTesting(std::nullopt);
  }
};

TEST_F(LTest, RussianTableWhenChosen) {
  setLanguage("ru");
  EXPECT_EQ(L("Not now"), QString::fromUtf8("Не сейчас"));
  EXPECT_EQ(L("Signed in as %@", QString("a@b.c")), QString::fromUtf8("Вход выполнен: a@b.c"));
  // Every text of the table follows the change at once.
  setLanguage("en");
  EXPECT_EQ(L("Not now"), "Not now");
}

TEST_F(LTest, MissingKeyShowsEnglish) {
  setLanguage("ru");
  EXPECT_EQ(L("A text with no translation"), "A text with no translation");
  // The fallback English text is still formatted when arguments are given.
  EXPECT_EQ(L("%d items nobody translated", 3), "3 items nobody translated");
}

TEST_F(LTest, TextsWithoutArgumentsAreNotFormatted) {
  setLanguage("en");
  EXPECT_EQ(L("Signed in as %@"), "Signed in as %@");
  // Even "%%" stays doubled, since the overload without arguments never reaches the formatter.
  EXPECT_EQ(L("100% sure, %d%%"), "100% sure, %d%%");
}

TEST_F(LTest, IntegerAndPositionalPlaceholders) {
  setLanguage("en");
  EXPECT_EQ(L("Profiles file version %d is not supported", 7),
            "Profiles file version 7 is not supported");
  EXPECT_EQ(L("build %1$@, the manifest promised %2$@", QString("41"), QString("42")),
            "build 41, the manifest promised 42");
  setLanguage("ru");
  // The translation puts the arguments in another order.
  EXPECT_EQ(L("build %1$@, the manifest promised %2$@", QString("41"), QString("42")),
            QString::fromUtf8("манифест обещал 42, а получена сборка 41"));
  // Plain placeholders take the arguments in order, and "+" puts the sign before 12.
  EXPECT_EQ(L("Top up “%@” from the ready-made list (+%d)", QString("RU"), 12),
            QString::fromUtf8("Дополнить «RU» из готового списка (+12)"));
}

TEST_F(LTest, SystemLanguageDecidesWhenUnset) {
  AppLanguage::setSystemLocaleForTesting(QLocale("ru_RU"));
  EXPECT_EQ(L("Not now"), QString::fromUtf8("Не сейчас"));
  // An explicit "system" must act like an unset preference.
  setLanguage("system");
  EXPECT_EQ(L("Not now"), QString::fromUtf8("Не сейчас"));
  AppLanguage::setSystemLocaleForTesting(QLocale("de_DE"));  // no German table
  EXPECT_EQ(L("Not now"), "Not now");
  // Only the texts fall back to English; the locale, and with it the number format, stays German.
  EXPECT_EQ(AppLanguage::locale().name(), "de_DE");
  AppLanguage::setSystemLocaleForTesting(QLocale("en_US"));
  EXPECT_EQ(L("Not now"), "Not now");
}

TEST_F(LTest, NumbersFollowTheLanguageLocale) {
  setLanguage("ru");
  EXPECT_EQ(L("%.1f MB", 2.5), QString::fromUtf8("2,5 МБ"));  // the unit is in the table too
  // The key has no other effect here than its unit: the digits stay ungrouped although Russian
  // normally groups them.
  EXPECT_EQ(L("%d B", 1234567), "1234567 B");  // no group separators
  setLanguage("en");
  EXPECT_EQ(L("%.1f MB", 2.5), "2.5 MB");
}

TEST(LFormat, PlaceholderTable) {
  QLocale en("en");
  struct Case {
    QString format;
    QList<LArg> args;
    QString expect;
  };
  // In the first row the length modifiers are skipped, so the C++ type of an argument need not
  // match them. In "%2$@ %1$@ %2$@" one argument is used twice.
  const Case cases[] = {
      {"%d|%i|%ld|%lld|%u", {-5, 6, 7L, 8LL, 9U}, "-5|6|7|8|9"},
      {"%5d|%-5d|%05d|%+d", {42, 42, -42, 42}, "   42|42   |-0042|+42"},
      {"%x %X %o %%", {255, 255, 8}, "ff FF 10 %"},
      {"%@ and %s", {"text", "more"}, "text and more"},
      {"%@ %@", {3, 1.5}, "3 1.5"},
      {"%2$@ %1$@ %2$@", {"a", "b"}, "b a b"},
      {"%.2f %e", {3.14159, 1500.0}, "3.14 1.500000e+03"},
      {"%d %d", {1}, "1 %d"},         // a missing argument stays as written
      {"%y and %", {1}, "%y and %"},  // unknown conversions too
      {"%.3@", {"abcdef"}, "abc"},
  };
  for (const Case& c : cases) {
    // The format is printed on failure, as the line number is the same for every row.
    EXPECT_EQ(formatPrintf(c.format, c.args, en), c.expect) << c.format.toStdString();
  }
}

TEST(AppLanguageNotice, ChangeNoticeReachesObservers) {
  // The spy must be connected before the post. The count is read straight afterwards, so the
  // notice has to arrive before post returns.
  QSignalSpy spy(&NotificationCenter::defaultCenter(), &NotificationCenter::notified);
  NotificationCenter::defaultCenter().post(AppLanguage::didChange);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "NorvaneTunnel.AppLanguageDidChange");
  EXPECT_EQ(usageHistoryDidClear, "NorvaneTunnel.UsageHistoryDidClear");
}

}  // namespace
