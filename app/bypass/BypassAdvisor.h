// The sites that went through the tunnel lately, turned into candidate host names for the
// service's bypass advice, and the service's answer read back into tips. No state.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/monitor/Usage.h"

class Preferences;

namespace BypassAdvisor {

constexpr int kMaxHosts = 300;
constexpr qint64 kRecentMs = 604'800'000;  // seven days

struct Tip {
  QString domain;
  QString reason;
  bool operator==(const Tip&) const = default;
};

struct Answer {
  QString country;
  QList<Tip> tips;
  int pending = 0;
};

// The running client's /usage sites; empty when no client answers within 4 s.
QCoro::Task<QList<UsageSite>> liveSites();
// One site per host with the bytes of the stored sessions of the last seven days and the live
// sites added up (in bytesIn).
QList<UsageSite> recentSites(const QList<UsageSite>& live, const Preferences& prefs, qint64 nowMs);
QList<UsageSite> recentSites(const QList<UsageSite>& live);
// Up to 300 candidate hosts, busiest first, none the bypass list already covers.
QStringList hosts(QList<UsageSite> sites, const QStringList& bypass);
bool covered(const QString& host, const QStringList& bypass);
Answer parse(const QJsonObject& answer, const QStringList& bypass);

// Spaces and tabs off both ends (line breaks stay).
QString trimBlanks(const QString& s);

}  // namespace BypassAdvisor
