// The share quote, checkout and date readers, the pay country rule and money in both languages.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "app/core/Preferences.h"
#include "app/service/AccessAPIService.h"
#include "app/service/AccessFormat.h"
#include "app/testing/QtPrinters.h"

namespace {

namespace A = AccessAPIService;

// Builds a configuration answer around the share text. Text that does not parse would become an
// empty object, because object() of a null document is empty.
std::optional<QJsonObject> config(const char* share) {
  return QJsonObject{{"share", QJsonDocument::fromJson(share).object()}};
}

TEST(QuoteTest, ParseTakesDefaultsAndFallbackPacks) {
  // Three ways of having no quote: no configuration, one without a share object, and an empty
  // share. All must give the same defaults.
  for (const auto& c : {std::optional<QJsonObject>{}, std::optional(QJsonObject{}), config("{}")}) {
    A::Quote q = A::Quote::parse(c);
    EXPECT_EQ(q.currency, "EUR");
    EXPECT_EQ(q.skus, A::Quote::fallback());
    EXPECT_FALSE(q.walletReady);
  }
  // One answer with several oddities: an empty currency, a fractional balance, a pack id with
  // blanks and a capital, a price as text, and a pack without an id.
  A::Quote q = A::Quote::parse(config(
      R"({"currency":"","balance_minor":12.9,"skus":[{"id":" Week ","price_minor":"5"},
          {"id":""},{"id":"month","days":30,"price_minor":1500}],"wallet_ready":true})"));
  EXPECT_EQ(q.currency, "EUR");
  // Fractions of a minor unit are cut off, not rounded: 12.9 gives 12.
  EXPECT_EQ(q.balanceMinor, 12);
  ASSERT_EQ(q.skus.size(), 2);
  // The id is normalised, but the missing days become 1 and not a week's 7: nothing is derived
  // from the id. The price "5" is a text and so reads as 0.
  EXPECT_EQ(q.skus[0], (A::ShareSKU{"week", 1, 0}));
  // An unknown id falls back to the first pack, which is "week" here, not the built-in "day".
  EXPECT_EQ(q.sku("nope").id, "week");
  EXPECT_EQ(q.sku("month").priceMinor, 1500);
  EXPECT_EQ(A::Quote::parse(config(R"({"balance_minor":"100"})")).balanceMinor, 0);
  // 1e30 lies far beyond 64 bits and stops at the largest value.
  EXPECT_EQ(A::Quote::parse(config(R"({"balance_minor":1e30})")).balanceMinor,
            std::numeric_limits<qint64>::max());
  // The list is well formed, but its only entry is dropped for its empty id, which leaves nothing
  // and brings in the fallback packs.
  EXPECT_EQ(A::Quote::parse(config(R"({"skus":[{"id":""}]})")).skus, A::Quote::fallback());
  // The title depends on the id alone. "year" is not a known id, so its 365 days play no part.
  EXPECT_EQ((A::ShareSKU{"year", 365, 0}).title(), "1 day");
}

TEST(QuoteTest, PayCountryCheckoutAndDates) {
  EXPECT_EQ(A::payCountry(QString("lv\n")), "LV");
  for (auto c :
       {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("DE")})
    EXPECT_EQ(A::payCountry(c), "EE");
  // Wrong types do not fail the whole record: "yes" does not count as true and the number 3 does
  // not count as a link, while the valid fields beside them are kept.
  A::CheckoutSession s = A::parseCheckout(
      QJsonDocument::fromJson(R"({"merchantRef":"m","paid":true,"applied":"yes","checkoutUrl":3})")
          .object());
  EXPECT_EQ(s.merchantRef, "m");
  EXPECT_TRUE(s.paid);
  EXPECT_FALSE(s.applied);
  EXPECT_TRUE(s.checkoutUrl.isEmpty());
  EXPECT_FALSE(A::parseCheckout(QJsonValue()).paid);
  EXPECT_FALSE(A::parseCheckout(QJsonArray{1}).failed);

  EXPECT_EQ(A::parseServerDate("2026-01-02T03:04:05.999Z"),
            A::parseServerDate("2026-01-02T03:04:05Z"));
  // Refused in turn: no text, no time of day, no zone, and no date at all.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "soon"})
    EXPECT_FALSE(A::parseServerDate(bad).has_value()) << bad;
  // formatUntil takes no locale, so the stored application language decides its output and has to
  // be set first.
  Preferences::standard().setValue("appLanguage", "en");
  EXPECT_EQ(A::Quote::formatUntil("not a date"), "not a date");
  EXPECT_EQ(A::Quote::formatUntil(""), "");
  EXPECT_EQ(A::Quote::formatUntil("2027-01-31T12:00:00.5Z"),
            A::Quote::formatUntil("2027-01-31T12:00:00Z"));
  // Only the year is checked, as day and hour depend on the machine's time zone. Noon UTC on
  // January 31 falls in 2027 in every zone.
  EXPECT_TRUE(A::Quote::formatUntil("2027-01-31T12:00:00Z").contains("2027"));
}

// Rows cover amounts below one unit, negatives, grouping, and currencies with other digit counts:
// 1500 JPY has no fraction, while 1234 KWD has three digits and gives 1.234. An empty currency
// counts two digits and adds no trailing space.
TEST(MoneyTest, MinorUnitsPerLanguage) {
  struct Case {
    qint64 minor;
    const char* currency;
    const char* en;
    const char* ru;
  } cases[] = {
      {1000, "EUR", "10.00 EUR", "10,00 EUR"},
      {5, "EUR", "0.05 EUR", "0,05 EUR"},
      {-150, "EUR", "-1.50 EUR", "-1,50 EUR"},
      {123456789, "USD", "1,234,567.89 USD", "1\u00a0234\u00a0567,89 USD"},
      {1500, "JPY", "1,500 JPY", "1\u00a0500 JPY"},
      {1234, "KWD", "1.234 KWD", "1,234 KWD"},
      {0, "RUB", "0.00 RUB", "0,00 RUB"},
      {250, "", "2.50", "2,50"},
      // The extremes stay exact: no floating point on the way.
      {std::numeric_limits<qint64>::max(), "EUR", "92,233,720,368,547,758.07 EUR",
       "92\u00a0233\u00a0720\u00a0368\u00a0547\u00a0758,07 EUR"},
      {std::numeric_limits<qint64>::min(), "EUR", "-92,233,720,368,547,758.08 EUR",
       "-92\u00a0233\u00a0720\u00a0368\u00a0547\u00a0758,08 EUR"},
  };
  for (const Case& c : cases) {
    // The locale is passed in, so the result does not depend on the language another test has
    // stored. The Russian texts hold no-break spaces, hence fromUtf8.
    EXPECT_EQ(AccessFormat::money(c.minor, c.currency, QLocale("en")), QString::fromUtf8(c.en));
    EXPECT_EQ(AccessFormat::money(c.minor, c.currency, QLocale("ru")), QString::fromUtf8(c.ru));
  }
}

// A kind with a fixed text follows the language; the http text, made of status and body, reads the
// same in both.
TEST(AccessTextsTest, RussianTable) {
  Preferences::standard().setValue("appLanguage", "ru");
  EXPECT_EQ(AccessError::of(AccessError::Kind::notFound).errorDescription(),
            QString::fromUtf8("Уже удалено"));
  EXPECT_EQ(AccessError::http(500, "x").errorDescription(), "HTTP 500: x");
  // The preference is shared by the tests of this process, so English is put back for those that
  // follow.
  Preferences::standard().setValue("appLanguage", "en");
}

// The same error can need different words in different windows. Each row pairs a call with an
// error and gives the full text expected, both for calls with a wording of their own and for those
// that keep the general one.
TEST(AccessTextsTest, EachCallNamesItsOwnFailure) {
  using C = AccessCall;
  using K = AccessError::Kind;
  // These errors carry a kind but no status or body, so their text can depend only on the kind and
  // the call.
  const AccessError unavailable = AccessError::of(K::billingUnavailable);
  const AccessError gone = AccessError::of(K::notFound);
  const AccessError funds = AccessError::of(K::insufficientFunds);
  const AccessError refused = AccessError::of(K::unauthorized);
  const QString billing = "Billing is not configured on this server yet";
  const QString walletOrTime =
      "Not enough wallet balance. Open Pay, or share from remaining VPN time.";
  const QString signIn = "Session expired — sign in again";
  struct Case {
    C call;
    AccessError error;
    QString text;
  } cases[] = {
      // A 503 speaks of billing only where billing is what was asked for.
      {C::accessLists, unavailable,
       "Access lists are not available right now. Try again in a minute."},
      {C::removal, unavailable,
       "The server cannot take access away right now. Try again in a minute."},
      {C::networks, unavailable, "Networks are not available right now. Try again in a minute."},
      {C::createInvite, unavailable, billing},
      {C::extendSelf, unavailable, billing},
      {C::checkout, unavailable, billing},
      // A 404: gone for what is taken away, missing for a list.
      {C::accessLists, gone, "This server does not manage shared access."},
      {C::removal, gone, "Already gone"},
      {C::networks, gone, "That network is no longer there."},
      {C::checkout, gone, "Already gone"},
      // A 402: sharing from the remaining time is no way to buy time for oneself.
      {C::createInvite, funds, walletOrTime},
      {C::extendSelf, funds, "Not enough wallet balance. Open Pay to add money."},
      // Every call keeps the common texts.
      {C::accessLists, refused, signIn},
      {C::removal, refused, signIn},
      {C::checkout, refused, signIn},
      {C::accessLists, AccessError::http(500, " oops\n"), "HTTP 500:  oops\n"},
      // Networks show the service's own words, and a 403 as a refused sign-in.
      {C::networks, AccessError::http(500, " oops\n"), "oops"},
      {C::networks, AccessError::http(500, " "), "HTTP 500:  "},
      {C::networks, AccessError::http(403, "no"),
       "Sign in again: the server did not accept this device's sign-in."},
      {C::accessLists, AccessError::http(403, "no"), "HTTP 403: no"},
  };
  // EXPECT goes on after a mismatch, so one run reports every wrong row, each with its call number
  // and the general text for comparison.
  for (const Case& c : cases)
    EXPECT_EQ(describeFailure(c.call, c.error), c.text)
        << int(c.call) << " " << c.error.errorDescription().toStdString();

  // The wordings chosen per call need Russian entries too. One list text and one purchase text
  // stand for them here.
  Preferences::standard().setValue("appLanguage", "ru");
  EXPECT_EQ(describeFailure(C::accessLists, unavailable),
            QString::fromUtf8("Списки доступа сейчас недоступны. Попробуйте через минуту."));
  EXPECT_EQ(describeFailure(C::extendSelf, funds),
            QString::fromUtf8("Недостаточно средств в кошельке. Пополните его в окне «Оплата»."));
  Preferences::standard().setValue("appLanguage", "en");
}

// Uses a fixed now, so the clock has no influence. 300 seconds reach the minute step but not the
// hour, giving 300 / 60 = 5; two days are 172800 seconds, short of a week, giving 172800 / 86400 =
// 2. An earlier time reads as past, a later one as future.
TEST(RelativeTest, LargestUnitInWords) {
  const QDateTime now = QDateTime::fromString("2026-05-01T12:00:00Z", Qt::ISODate);
  EXPECT_EQ(AccessFormat::relative(now.addSecs(-300), now, QLocale("en")), "5 minutes ago");
  EXPECT_EQ(AccessFormat::relative(now.addDays(2), now, QLocale("en")), "in 2 days");
  EXPECT_EQ(AccessFormat::relative(now.addSecs(-300), now, QLocale("ru")), "5 минут назад");
}

}  // namespace
