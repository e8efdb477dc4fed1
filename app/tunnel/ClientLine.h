// The client's own log lines: each begins with its time prefix, which outside text that the
// client logs (domains, targets, server answers) cannot put at the start of a line.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace clientline {

// "yyyy/MM/dd HH:mm:ss " as a pattern, to open a pattern that matches one message.
inline const QString kTimePrefix = QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
constexpr qsizetype kTimePrefixLength = 20;

// The message of a line the client wrote (what follows its time prefix); null for any other.
inline QStringView message(const QString& line) {
  static const QRegularExpression re(kTimePrefix);
  if (!re.match(line).hasMatch()) return {};
  return QStringView(line).mid(kTimePrefixLength);
}

}  // namespace clientline
