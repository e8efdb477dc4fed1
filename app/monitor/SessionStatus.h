// The client's /status answer as the application reads it, and the one-line session summary
// (uptime, ping, reconnects) shown under the bandwidth figures.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

struct SessionStatus {
  struct Probe {
    QString server;
    double rttMs = 0;
    double jitterMs = 0;
    double lossPct = 0;
    bool ok = false;
    bool operator==(const Probe&) const = default;
  };
  QString state;
  QString server;
  qint64 reconnects = 0;
  std::optional<QString> connectedAt;
  std::optional<QList<Probe>> probes;

  // None when a required key is missing or any value (also of one probe) has another type.
  static std::optional<SessionStatus> decode(const QByteArray& json);
  bool operator==(const SessionStatus&) const = default;
};

namespace SessionHealthLine {
inline const QString kSeparator = QStringLiteral("  \u00B7  ");

std::optional<QString> text(const std::optional<SessionStatus>& status, const QDateTime& now);
std::optional<QString> uptime(const std::optional<QString>& since, const QDateTime& now);
std::optional<QString> rtt(const std::optional<QList<SessionStatus::Probe>>& probes);
}  // namespace SessionHealthLine
