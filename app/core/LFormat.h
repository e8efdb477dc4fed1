// printf-style formatting of localised texts in a given locale.
//
// Supports what the strings tables use: "%@" and "%s" (a text, or any argument in its plain
// form), "%d" "%i" "%u" "%x" "%X" "%o" (integers; length modifiers such as l, ll, q, z are
// accepted and ignored), "%f" "%e" "%g" (floating point), "%c", "%%", positional arguments
// ("%1$@", "%2$d"), and the flags "-", "0", "+", " " with width and precision. The locale decides
// the decimal separator and the signs; integers get no group separators. A placeholder without
// a matching argument is left as written: a mismatch is the caller's fault and must not crash.
#pragma once

#include <QList>
#include <QLocale>
#include <QString>
#include <variant>

class LArg {
 public:
  LArg(const QString& s) : v_(s) {}                            // NOLINT
  LArg(const char* s) : v_(QString::fromUtf8(s)) {}            // NOLINT
  LArg(int i) : v_(static_cast<qint64>(i)) {}                  // NOLINT
  LArg(long i) : v_(static_cast<qint64>(i)) {}                 // NOLINT
  LArg(long long i) : v_(static_cast<qint64>(i)) {}            // NOLINT
  LArg(unsigned u) : v_(static_cast<quint64>(u)) {}            // NOLINT
  LArg(unsigned long u) : v_(static_cast<quint64>(u)) {}       // NOLINT
  LArg(unsigned long long u) : v_(static_cast<quint64>(u)) {}  // NOLINT
  LArg(double d) : v_(d) {}                                    // NOLINT

  const std::variant<QString, qint64, quint64, double>& value() const { return v_; }

 private:
  std::variant<QString, qint64, quint64, double> v_;
};

QString formatPrintf(const QString& format, const QList<LArg>& args, const QLocale& locale);
