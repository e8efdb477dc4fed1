/*
 * Usage flows one way through here: liveSites fetches the client's counts, recentSites merges them
 * with stored sessions into one total per host, and hosts ranks, normalises and caps the names.
 * parse handles the way back and turns the service's JSON into tips. Both hosts and parse drop
 * names that covered matches against the bypass list, and they lower-case a name first because
 * covered compares exactly.
 */
#include "app/bypass/BypassAdvisor.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <algorithm>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/SharedSession.h"
#include "app/bypass/BypassHooks.h"
#include "app/core/Preferences.h"

namespace BypassAdvisor {

namespace {

QString trimChars(const QString& s, const QString& chars) {
  qsizetype b = 0, e = s.size();
  while (b < e && chars.contains(s[b])) ++b;
  while (e > b && chars.contains(s[e - 1])) --e;
  return s.mid(b, e - b);
}

}  // namespace

QString trimBlanks(const QString& s) {
  qsizetype b = 0, e = s.size();
  // QChar::isSpace is also true for line breaks, so they are excluded by hand.
  auto blank = [](QChar c) { return c.isSpace() && c != u'\n' && c != u'\r'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

QCoro::Task<QList<UsageSite>> liveSites() {
  const std::optional<int> port = BypassHooks::statsPort();
  if (!port) co_return {};
  HttpRequest req;
  req.url = QUrl(QStringLiteral("http://127.0.0.1:%1/usage").arg(*port));
  HttpOptions opt;
  opt.requestTimeout = std::chrono::milliseconds(4000);
  opt.resourceTimeout = std::chrono::milliseconds(4000);
  HttpResult r = co_await httpExchange(sharedSession(), req, opt);
  if (!r) co_return {};
  // An undecodable body gives the same empty list as a missing port or a failed request, so
  // callers cannot tell these from a client with no traffic.
  std::optional<UsageSnapshot> snap = UsageSnapshot::decode(r.value().body);
  co_return snap ? snap->sites : QList<UsageSite>{};
}

QList<UsageSite> recentSites(const QList<UsageSite>& live, const Preferences& prefs,
                             qint64 nowMs) {
  const qint64 cutoff = nowMs - kRecentMs;
  QList<UsageSite> all;
  for (const UsageSessionSnap& s : UsageHistory::load(prefs))
    if (s.atMs >= cutoff) all += s.sites;
  all += live;
  QHash<QString, qint64> totals;
  QStringList order;
  for (const UsageSite& s : all) {
    // QHash has no useful iteration order, so first-seen order is kept apart; it later decides
    // ties in hosts.
    if (!totals.contains(s.host)) order << s.host;
    totals[s.host] = addCounts(totals.value(s.host), s.total());
  }
  QList<UsageSite> out;
  for (const QString& h : order) out << UsageSite{h, totals.value(h), 0, 0, {}, {}};
  return out;
}

QList<UsageSite> recentSites(const QList<UsageSite>& live) {
  return recentSites(live, Preferences::standard(), QDateTime::currentMSecsSinceEpoch());
}

QStringList hosts(QList<UsageSite> sites, const QStringList& bypass) {
  // The sort is stable, so sites with equal totals stay in the order they came in.
  std::stable_sort(sites.begin(), sites.end(),
                   [](const UsageSite& a, const UsageSite& b) { return a.total() > b.total(); });
  QStringList out;
  QSet<QString> kept;
  for (const UsageSite& s : sites) {
    // Names are normalised before the checks below, so "Shop.Example." and "shop.example" count as
    // one host. The spelling met first sets the rank; the totals of the variants are not added
    // together.
    const QString h = trimChars(trimBlanks(s.host).toLower(), QStringLiteral("."));
    if (!h.contains(u'.') || covered(h, bypass) || kept.contains(h)) continue;
    kept.insert(h);
    out << h;
    if (out.size() == kMaxHosts) break;
  }
  return out;
}

bool covered(const QString& host, const QStringList& bypass) {
  for (const QString& e : bypass) {
    if (e == host || e == QStringLiteral("www.") + host) return true;
    const QString bare = e.startsWith(QStringLiteral("www.")) ? e.mid(4) : e;
    // The added dot keeps "notozon.ru" from matching "ozon.ru". An entry without a dot, such as
    // "intranet", covers no subdomains.
    if (bare.contains(u'.') && host.endsWith(u'.' + bare)) return true;
  }
  return false;
}

Answer parse(const QJsonObject& answer, const QStringList& bypass) {
  Answer a;
  const QJsonValue country = answer.value(QStringLiteral("country"));
  if (country.isString()) a.country = country.toString().toUpper();
  const QJsonValue pending = answer.value(QStringLiteral("pending"));
  // Clamping comes before the cast because converting a double outside int's range is undefined.
  // Fractions are cut off, so 2.7 becomes 2.
  if (pending.isDouble())
    a.pending = static_cast<int>(std::clamp(pending.toDouble(), -1e9, 1e9));
  const QJsonValue advice = answer.value(QStringLiteral("advice"));
  // Country and pending are already read here, so they survive an answer without an advice array.
  if (!advice.isArray()) return a;
  QSet<QString> seen;
  for (const QJsonValue& v : advice.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    const QString domain = trimBlanks(o.value(QStringLiteral("domain")).toString()).toLower();
    if (domain.isEmpty()) continue;
    const QJsonValue route = o.value(QStringLiteral("route"));
    if (!route.isString() || route.toString() != QStringLiteral("direct")) continue;
    if (covered(domain, bypass) || seen.contains(domain)) continue;
    seen.insert(domain);
    a.tips << Tip{domain, trimBlanks(o.value(QStringLiteral("reason")).toString())};
  }
  return a;
}

}  // namespace BypassAdvisor
