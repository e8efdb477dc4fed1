/*
 * Turns usage answers and stored sessions from JSON into lists and back, and keeps a bounded
 * history of sessions in the preferences. The element readers throw Unreadable, and the two decode
 * functions turn that into an empty optional, so callers never see a partly read list. A push
 * loads the whole history, appends, trims and writes it back. The merged site list is computed
 * from the stored sessions on each call.
 */
#include "app/monitor/Usage.h"

#include <QDateTime>
#include <algorithm>

#include "app/core/Preferences.h"
#include "app/monitor/JsonRead.h"

using nlohmann::json;
using namespace monitorjson;

namespace {

UsageSite readSite(const json& v) {
  if (!v.is_object()) throw Unreadable("site");
  UsageSite s;
  s.host = text(required(v, "host"));
  s.bytesIn = integer<qint64>(required(v, "bytesIn"));
  s.bytesOut = integer<qint64>(required(v, "bytesOut"));
  s.lastSeen = integer<qint64>(required(v, "lastSeen"));
  // A missing count stays unset instead of becoming 0, so "not reported" and "none" remain
  // distinct, and writeSite leaves it out again.
  if (const json* f = optional(v, "fails")) s.fails = integer<qint64>(*f);
  if (const json* o = optional(v, "oks")) s.oks = integer<qint64>(*o);
  return s;
}

UsageProc readProc(const json& v) {
  if (!v.is_object()) throw Unreadable("proc");
  UsageProc p;
  p.name = text(required(v, "name"));
  p.bytesIn = integer<qint64>(required(v, "bytesIn"));
  p.bytesOut = integer<qint64>(required(v, "bytesOut"));
  p.lastSeen = integer<qint64>(required(v, "lastSeen"));
  return p;
}

// An exception from read leaves the loop at once and drops the elements already collected.
template <class T, class Read>
QList<T> readList(const json& v, Read read) {
  if (!v.is_array()) throw Unreadable("not a list");
  QList<T> out;
  for (const json& e : v) out.append(read(e));
  return out;
}

json writeSite(const UsageSite& s) {
  json o = {{"host", s.host.toStdString()},
            {"bytesIn", s.bytesIn},
            {"bytesOut", s.bytesOut},
            {"lastSeen", s.lastSeen}};
  if (s.fails) o["fails"] = *s.fails;
  if (s.oks) o["oks"] = *s.oks;
  return o;
}

json writeProc(const UsageProc& p) {
  return {{"name", p.name.toStdString()},
          {"bytesIn", p.bytesIn},
          {"bytesOut", p.bytesOut},
          {"lastSeen", p.lastSeen}};
}

// Totals saturate, so two very large entries can compare as equal, and then lastSeen decides. With
// totals 300 and 300, the entry seen at 2 goes before the one seen at 1. Full ties keep their
// incoming order.
template <class T>
void sortList(QList<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    if (a.total() != b.total()) return a.total() > b.total();
    return a.lastSeen > b.lastSeen;
  });
}

}  // namespace

void sortByTraffic(QList<UsageSite>& sites) { sortList(sites); }
void sortByTraffic(QList<UsageProc>& procs) { sortList(procs); }

std::optional<UsageSnapshot> UsageSnapshot::decode(const QByteArray& body) {
  std::optional<json> doc = parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    UsageSnapshot snap;
    if (const json* s = optional(*doc, "sites")) snap.sites = readList<UsageSite>(*s, readSite);
    if (const json* p = optional(*doc, "procs")) snap.procs = readList<UsageProc>(*p, readProc);
    return snap;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

QByteArray UsageHistory::encode(const QList<UsageSessionSnap>& sessions) {
  json arr = json::array();
  for (const UsageSessionSnap& s : sessions) {
    json sites = json::array(), procs = json::array();
    for (const UsageSite& x : s.sites) sites.push_back(writeSite(x));
    for (const UsageProc& x : s.procs) procs.push_back(writeProc(x));
    arr.push_back({{"atMs", s.atMs}, {"sites", sites}, {"procs", procs}});
  }
  return QByteArray::fromStdString(arr.dump());
}

// Stricter than the snapshot reader: each session must carry "sites" and "procs", even when they
// are empty. encode writes both, so its output meets this. One bad session rejects the whole
// history.
std::optional<QList<UsageSessionSnap>> UsageHistory::decode(const QByteArray& body) {
  std::optional<json> doc = parse(body);
  if (!doc || !doc->is_array()) return std::nullopt;
  try {
    QList<UsageSessionSnap> out;
    for (const json& e : *doc) {
      if (!e.is_object()) return std::nullopt;
      UsageSessionSnap s;
      s.atMs = integer<qint64>(required(e, "atMs"));
      s.sites = readList<UsageSite>(required(e, "sites"), readSite);
      s.procs = readList<UsageProc>(required(e, "procs"), readProc);
      out.append(s);
    }
    return out;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// A history that was never stored and one that does not read both come back as an empty list, so
// callers cannot tell them apart.
QList<UsageSessionSnap> UsageHistory::load(const Preferences& prefs) {
  std::optional<QByteArray> data = prefs.data(kKey);
  if (!data) return {};
  return decode(*data).value_or(QList<UsageSessionSnap>{});
}

QList<UsageSessionSnap> UsageHistory::load() { return load(Preferences::standard()); }

void UsageHistory::push(const QList<UsageSite>& sites, const QList<UsageProc>& procs,
                        Preferences& prefs, qint64 nowMs) {
  // Checked before loading, so an empty session leaves the stored bytes untouched, even unreadable
  // ones.
  if (sites.isEmpty() && procs.isEmpty()) return;
  QList<UsageSessionSnap> history = load(prefs);
  history.append(UsageSessionSnap{nowMs, sites, procs});
  // Drops from the front, where the oldest sessions are: with 31 entries, mid(1) keeps the last
  // 30.
  if (history.size() > kMaxSessions) history = history.mid(history.size() - kMaxSessions);
  // After an unreadable history this writes a list holding just the new session, which replaces
  // the old bytes.
  prefs.setData(kKey, encode(history));
}

void UsageHistory::push(const QList<UsageSite>& sites, const QList<UsageProc>& procs) {
  push(sites, procs, Preferences::standard(), QDateTime::currentMSecsSinceEpoch());
}

QList<UsageSite> UsageHistory::mergedSites(const Preferences& prefs) {
  QList<UsageSite> merged;  // first-seen order, so equal keys keep a stable order
  // Maps a host to its position in merged. Positions hold while the list only grows, so sorting
  // has to wait until the loop is done.
  QHash<QString, qsizetype> index;
  for (const UsageSessionSnap& session : load(prefs)) {
    for (const UsageSite& s : session.sites) {
      auto it = index.constFind(s.host);
      if (it == index.constEnd()) {
        index.insert(s.host, merged.size());
        merged.append(s);
        continue;
      }
      UsageSite& m = merged[*it];
      // From the second entry of a host on, the health counts are dropped, because they are not
      // added up across sessions. For example 100 and 50 bytes in become 150, and times 5000 and
      // 4000 give 5000.
      m = UsageSite{s.host,
                    addCounts(m.bytesIn, s.bytesIn),
                    addCounts(m.bytesOut, s.bytesOut),
                    std::max(m.lastSeen, s.lastSeen),
                    std::nullopt,
                    std::nullopt};
    }
  }
  sortByTraffic(merged);
  return merged;
}

QList<UsageSite> UsageHistory::mergedSites() { return mergedSites(Preferences::standard()); }
