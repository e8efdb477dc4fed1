/*
 * Each check returns an empty string for acceptable text, which includes an empty field, and a
 * translated sentence otherwise.
 */
#include "app/settings/SettingsChecks.h"

#include <QRegularExpression>

#include "app/core/L.h"

namespace SettingsChecks {

QString keyHint(const QString& keyHex) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  if (keyHex.isEmpty() || hex.match(keyHex).hasMatch()) return {};
  return L("The key must be 64 hex characters (0–9, a–f); this one has %d.", int(keyHex.size()));
}

QString portHint(const QString& port) {
  if (port.isEmpty()) return {};
  bool ok = false;
  const int n = port.toInt(&ok);
  // Converting the number back must give the same text, so "080" is refused although toInt() reads
  // it as 80.
  if (ok && n >= 1 && n <= 65535 && port == QString::number(n)) return {};
  return L("Not a port: use a number from 1 to 65535, or leave it empty for 8445.");
}

QString shortIdHint(const QString& shortId) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{0,16}$"));
  // The pattern lets odd lengths through: "abc" matches but fails on its size of 3.
  if (hex.match(shortId).hasMatch() && shortId.size() % 2 == 0) return {};
  return L("The short ID is hex, an even number of characters, at most 16.");
}

}  // namespace SettingsChecks
