// Money, dates and relative times as the application language writes them (ICU).
//
// Money stays in minor units as a 64-bit integer all the way: the amount is handed to ICU as a
// decimal text, so no floating point ever touches it. The number of minor digits is the
// currency's own (2 for EUR, 0 for JPY); an unknown code counts as 2.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <optional>

namespace AccessFormat {

// "1,234.50 EUR" in English, "1 234,50 EUR" in Russian: the amount in the locale's digits and
// separators, a space and the currency code. locale none: the application language's.
QString money(qint64 minor, const QString& currency, std::optional<QLocale> locale = {});

// A medium date and a short time ("Jan 31, 2027, 12:00 PM"), in the local time zone.
QString dateTime(const QDateTime& t, std::optional<QLocale> locale = {});

// The time relative to now in full words ("5 minutes ago", "in 2 days").
QString relative(const QDateTime& t, const QDateTime& now, std::optional<QLocale> locale = {});

}  // namespace AccessFormat
