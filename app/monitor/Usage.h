// Per-site and per-process traffic as the client's /usage answer gives it, the stored sessions,
// and UsageHistory: the usage of the last 30 tunnel sessions in the preferences.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <limits>
#include <optional>

class Preferences;

// Byte counts come from another program; their sums saturate rather than overflow.
inline qint64 addCounts(qint64 a, qint64 b) {
  qint64 r;
  if (__builtin_add_overflow(a, b, &r))
    return a > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}

struct UsageSite {
  QString host;
  qint64 bytesIn = 0;
  qint64 bytesOut = 0;
  qint64 lastSeen = 0;  // Unix milliseconds
  std::optional<qint64> fails;
  std::optional<qint64> oks;

  qint64 total() const { return addCounts(bytesIn, bytesOut); }
  bool operator==(const UsageSite&) const = default;
};

struct UsageProc {
  QString name;
  qint64 bytesIn = 0;
  qint64 bytesOut = 0;
  qint64 lastSeen = 0;

  qint64 total() const { return addCounts(bytesIn, bytesOut); }
  bool operator==(const UsageProc&) const = default;
};

struct UsageSnapshot {
  QList<UsageSite> sites;
  QList<UsageProc> procs;

  // None when the answer does not read (one bad site or process spoils it all); "sites" and
  // "procs" absent or null read as empty lists.
  static std::optional<UsageSnapshot> decode(const QByteArray& json);
};

struct UsageSessionSnap {
  qint64 atMs = 0;
  QList<UsageSite> sites;
  QList<UsageProc> procs;
  bool operator==(const UsageSessionSnap&) const = default;
};

// One row of the usage list; never stored.
struct UsageRow {
  QString id;
  QString label;
  qint64 bytesIn = 0;
  qint64 bytesOut = 0;
  qint64 lastSeen = 0;

  static UsageRow of(const UsageSite& s) {
    return {s.host, s.host, s.bytesIn, s.bytesOut, s.lastSeen};
  }
};

// Stable sorts, largest total first, the later lastSeen first among equals.
void sortByTraffic(QList<UsageSite>& sites);
void sortByTraffic(QList<UsageProc>& procs);

namespace UsageHistory {
inline const QString kKey = QStringLiteral("usage_history");
constexpr int kMaxSessions = 30;

QList<UsageSessionSnap> load(const Preferences& prefs);
QList<UsageSessionSnap> load();
// Stores one session stamped nowMs (both lists empty: nothing happens).
void push(const QList<UsageSite>& sites, const QList<UsageProc>& procs, Preferences& prefs,
          qint64 nowMs);
void push(const QList<UsageSite>& sites, const QList<UsageProc>& procs);
QList<UsageSite> mergedSites(const Preferences& prefs);
QList<UsageSite> mergedSites();

// The stored form of a history (a JSON array, oldest first) and its reader.
QByteArray encode(const QList<UsageSessionSnap>& sessions);
std::optional<QList<UsageSessionSnap>> decode(const QByteArray& json);
}  // namespace UsageHistory
