/*
 * Picks sites that keep failing in the tunnel, has the client test them over loopback HTTP, and
 * reads its verdicts. suspects chooses the hosts, run sends them and hands the body to parse, and
 * report turns the results into JSON for the advice request. Failures travel as a Failed value
 * with a message, so a caller must test the outcome before using its list.
 */
#include "app/bypass/BypassCheck.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUrlQuery>
#include <algorithm>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/SharedSession.h"
#include "app/bypass/BypassAdvisor.h"
#include "app/bypass/BypassHooks.h"

namespace BypassCheck {

namespace {

// parse finds a verdict by comparing its text with rawText of each entry, so a new enumerator has
// to be added here and in rawText, or it reads as neither.
constexpr Verdict kAll[] = {Verdict::direct, Verdict::vpn, Verdict::both, Verdict::neither,
                            Verdict::unknown};

// The most telling reason wins: blocked text, then err, then an HTTP status from 400 up. With err
// "timeout" and status 403 the result is "timeout"; status 404 alone gives "HTTP 404", and 399
// gives an empty string.
QString why(const QJsonObject& tunnel) {
  const QJsonValue blocked = tunnel.value(QStringLiteral("blocked"));
  if (blocked.isString() && !blocked.toString().isEmpty()) return blocked.toString();
  const QJsonValue err = tunnel.value(QStringLiteral("err"));
  if (err.isString() && !err.toString().isEmpty()) return err.toString();
  const QJsonValue status = tunnel.value(QStringLiteral("status"));
  if (status.isDouble() && status.toDouble() >= 400)
    return QStringLiteral("HTTP %1").arg(static_cast<qint64>(status.toDouble()));
  return {};
}

}  // namespace

QString rawText(Verdict v) {
  switch (v) {
    case Verdict::direct: return QStringLiteral("direct");
    case Verdict::vpn: return QStringLiteral("vpn");
    case Verdict::both: return QStringLiteral("both");
    case Verdict::neither: return QStringLiteral("neither");
    case Verdict::unknown: return QStringLiteral("unknown");
  }
  return {};
}

QCoro::Task<Outcome> run(QStringList hosts) {
  const std::optional<int> port = BypassHooks::statsPort();
  // Without a port there is no client to ask, so the check fails before any request is made.
  if (!port) co_return Failed{QStringLiteral("not connected")};
  QUrl url(QStringLiteral("http://127.0.0.1:%1/reach").arg(*port));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("hosts"), hosts.join(u','));
  url.setQuery(q);
  HttpRequest req;
  req.url = url;
  HttpOptions opt;
  opt.requestTimeout = std::chrono::milliseconds(kTimeoutMs);
  opt.resourceTimeout = std::chrono::milliseconds(kTimeoutMs);
  HttpResult r = co_await httpExchange(sharedSession(), req, opt);
  if (!r) co_return Failed{r.error().description};
  co_return parse(r.value().body);
}

Outcome parse(const QByteArray& body) {
  QJsonParseError pe;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
  // Syntax is checked first, because a document that failed to parse is not an object either and
  // would lose the parser's message to "bad answer".
  if (pe.error != QJsonParseError::NoError) return Failed{pe.errorString()};
  if (!doc.isObject()) return Failed{QStringLiteral("bad answer")};
  const QJsonObject top = doc.object();
  const QJsonValue error = top.value(QStringLiteral("error"));
  // A refusal takes precedence over any results in the same body. An empty error string is not a
  // refusal.
  if (error.isString() && !error.toString().isEmpty()) return Failed{error.toString()};
  QList<Result> out;
  const QJsonValue results = top.value(QStringLiteral("results"));
  // A missing results array is a success with an empty list, not a failure.
  if (!results.isArray()) return out;
  for (const QJsonValue& v : results.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    Result res;
    res.host = o.value(QStringLiteral("host")).toString();
    const QString verdict = o.value(QStringLiteral("verdict")).toString();
    // Matching is exact. Text that fits no verdict, such as "VPN", leaves the default, neither.
    for (Verdict k : kAll)
      if (rawText(k) == verdict) res.verdict = k;
    const QJsonValue tunnel = o.value(QStringLiteral("tunnel"));
    if (tunnel.isObject()) res.why = why(tunnel.toObject());
    out << res;
  }
  return out;
}

QStringList suspects(QList<UsageSite> live, const QStringList& bypass) {
  live.erase(std::remove_if(live.begin(), live.end(),
                            [](const UsageSite& s) {
                              const bool hasLetter = std::any_of(
                                  s.host.begin(), s.host.end(), [](QChar c) { return c.isLetter(); });
                              // Missing counts are read as zero, so a site with three failures and
                              // no success count qualifies, while a single success rules it out.
                              // Requiring a letter drops IPv4 addresses, which do contain dots.
                              return s.fails.value_or(0) < 3 || s.oks.value_or(0) != 0 ||
                                     !s.host.contains(u'.') || !hasLetter;
                            }),
             live.end());
  std::stable_sort(live.begin(), live.end(), [](const UsageSite& a, const UsageSite& b) {
    return a.fails.value_or(0) > b.fails.value_or(0);
  });
  QStringList out;
  QSet<QString> kept;
  for (const UsageSite& s : live) {
    const QString h = s.host.toLower();
    // The name is lower-cased before this check because both covered and the set compare exactly.
    // Of two spellings, the one with more failures comes first and sets the place.
    if (BypassAdvisor::covered(h, bypass) || kept.contains(h)) continue;
    kept.insert(h);
    out << h;
    // The cap is tested after adding, so skipped hosts do not use up any of the ten places.
    if (out.size() == kMaxSuspects) break;
  }
  return out;
}

QJsonArray report(const QList<Result>& results) {
  QJsonArray out;
  for (const Result& r : results) {
    // Neither and unknown do not say which route works, so they are left out and the array can be
    // shorter than the input.
    if (r.verdict != Verdict::direct && r.verdict != Verdict::vpn && r.verdict != Verdict::both)
      continue;
    out.append(QJsonObject{{QStringLiteral("domain"), r.host},
                           {QStringLiteral("verdict"), rawText(r.verdict)}});
  }
  return out;
}

}  // namespace BypassCheck
