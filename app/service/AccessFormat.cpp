/*
 * Writes amounts and times through ICU, in the locale passed in or else the application
 * language's. Amounts become a plain decimal text first, which ICU then groups and punctuates;
 * times go to its date formatters as milliseconds or as a count of one unit. When ICU fails, the
 * caller still gets readable text: the plain decimal or an ISO 8601 time. Locale and formatter are
 * built anew for each call, so no state is shared.
 */
#include "app/service/AccessFormat.h"

#include <unicode/datefmt.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/ucurr.h>

#include <cmath>
#include <memory>

#include "app/core/AppLanguage.h"

namespace AccessFormat {

namespace {

icu::Locale icuLocale(const std::optional<QLocale>& l) {
  const QLocale q = l.value_or(AppLanguage::locale());
  return icu::Locale(q.name().toUtf8().constData());
}

// Both classes hold UTF-16, so the buffer is copied as it is. The length is passed because the
// buffer need not end in a null.
QString qt(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// Only three capital ASCII letters are looked up in ICU; "" and "eur" get 2 without asking.
int minorDigits(const QString& currency) {
  if (currency.size() != 3) return 2;
  for (QChar c : currency) {
    if (c < QLatin1Char('A') || c > QLatin1Char('Z')) return 2;
  }
  const std::u16string code = currency.toStdU16String();
  UErrorCode err = U_ZERO_ERROR;
  int32_t digits = ucurr_getDefaultFractionDigits(code.c_str(), &err);
  return U_FAILURE(err) ? 2 : digits;
}

// minor / 10^digits as an exact decimal text ("-1.50"), built from the integer's digits.
std::string decimalText(qint64 minor, int digits) {
  const bool negative = minor < 0;
  // Negating in unsigned arithmetic also covers the smallest qint64, whose magnitude 2^63 does not
  // fit the signed type.
  quint64 magnitude = negative ? 0 - static_cast<quint64>(minor) : static_cast<quint64>(minor);
  std::string s = std::to_string(magnitude);
  if (digits > 0) {
    // Pads so that a digit stands before the point: 5 with two digits becomes "005", then "0.05".
    if (static_cast<int>(s.size()) <= digits) s.insert(0, digits + 1 - s.size(), '0');
    s.insert(s.size() - digits, 1, '.');
  }
  return negative ? "-" + s : s;
}

}  // namespace

QString money(qint64 minor, const QString& currency, std::optional<QLocale> locale) {
  const int digits = minorDigits(currency);
  const std::string text = decimalText(minor, digits);
  UErrorCode err = U_ZERO_ERROR;
  // The fixed fraction keeps trailing zeros: 1000 EUR gives "10.00", not "10".
  icu::UnicodeString out =
      icu::number::NumberFormatter::withLocale(icuLocale(locale))
          .precision(icu::number::Precision::fixedFraction(digits))
          .formatDecimal(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), err)
          .toString(err);
  QString amount = U_FAILURE(err) ? QString::fromStdString(text) : qt(out);
  return currency.isEmpty() ? amount : amount + QLatin1Char(' ') + currency;
}

QString dateTime(const QDateTime& t, std::optional<QLocale> locale) {
  // ICU hands over ownership of the formatter and may return null.
  std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kShort, icuLocale(locale)));
  if (!f) return t.toString(Qt::ISODate);
  icu::UnicodeString out;
  f->format(static_cast<UDate>(t.toMSecsSinceEpoch()), out);
  return qt(out);
}

QString relative(const QDateTime& t, const QDateTime& now, std::optional<QLocale> locale) {
  const qint64 secs = now.secsTo(t);
  const qint64 mag = std::llabs(secs);
  struct Step {
    qint64 seconds;
    URelativeDateTimeUnit unit;
  };
  // The largest unit that fits, as the platform's relative formatter picks it.
  static constexpr Step steps[] = {
      {365 * 86400, UDAT_REL_UNIT_YEAR}, {30 * 86400, UDAT_REL_UNIT_MONTH},
      {7 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
      {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE},
      {1, UDAT_REL_UNIT_SECOND}};
  // Seconds are the default for a difference of 0, which no step fits.
  Step pick = steps[6];
  // Relies on the steps running from largest to smallest: 10 days stops at the week.
  for (const Step& s : steps) {
    if (mag >= s.seconds) {
      pick = s;
      break;
    }
  }
  // Whole units only, rounded down: 90 seconds count as 1 minute. The sign goes on afterwards and
  // tells ICU past from future.
  const double amount = static_cast<double>(mag / pick.seconds) * (secs < 0 ? -1 : 1);
  UErrorCode err = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter f(icuLocale(locale), nullptr, UDAT_STYLE_LONG,
                                   UDISPCTX_CAPITALIZATION_NONE, err);
  icu::UnicodeString out;
  // formatNumeric keeps the number, "1 day ago", where format could say "yesterday".
  if (U_SUCCESS(err)) f.formatNumeric(amount, pick.unit, out, err);
  return U_FAILURE(err) ? t.toString(Qt::ISODate) : qt(out);
}

}  // namespace AccessFormat
