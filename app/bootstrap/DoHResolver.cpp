/*
 * Turns a host name into an IPv4 address by asking DNS-over-HTTPS endpoints in turn, with a cache
 * of host-to-address texts in the preferences. resolve() looks in the cache first, then queries
 * the providers until firstARecord() finds an address, stores it and returns it. Cached entries
 * carry no age: an address is reused until forget() drops it or store() replaces it. Separate
 * mutexes guard the cache and the provider list, and neither is held while a request is awaited.
 */
#include "app/bootstrap/DoHResolver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUrlQuery>

#include "app/bootstrap/BootstrapSettings.h"
#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/SharedSession.h"
#include "app/core/Preferences.h"

namespace {

// Covers the whole read, change and write of the cache object; otherwise two stores at once could
// each write back a copy lacking the other's host.
QMutex& cacheLock() {
  static QMutex m;
  return m;
}

QMutex& providersLock() {
  static QMutex m;
  return m;
}

// Filled from the build setting on first use. It returns a reference to shared data, so callers
// hold providersLock() for as long as they use it.
QList<QUrl>& providerList() {
  static QList<QUrl> list = [] {
    QList<QUrl> out;
    for (const QString& u : QString::fromUtf8(BootstrapSettings::kDoHProviders)
                                .split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      out.append(QUrl(u.trimmed()));
    }
    return out;
  }();
  return list;
}

// A stored value that is not an object of texts counts as an empty cache.
QJsonObject readCacheLocked() {
  // The caller already holds cacheLock(). Taking it again here would deadlock, as a QMutex is not
  // recursive by default.
  QJsonValue v = Preferences::standard().value(DoHResolver::kCacheKey);
  if (!v.isObject()) return {};
  QJsonObject o = v.toObject();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (!it.value().isString()) return {};
  }
  return o;
}

}  // namespace

bool DoHResolver::isDottedQuad(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (const QString& p : parts) {
    if (p.isEmpty() || p.size() > 3) return false;
    for (QChar c : p) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    if (p.toInt() > 255) return false;
  }
  return true;
}

std::optional<QString> DoHResolver::firstARecord(const QByteArray& body) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  QJsonObject root = doc.object();
  if (!root.contains(QLatin1String("Answer"))) return std::nullopt;
  QJsonValue answers = root.value(QLatin1String("Answer"));
  if (!answers.isArray()) return std::nullopt;
  // A malformed record makes the whole answer unreadable, as a typed decoder would.
  std::optional<QString> found;
  for (const QJsonValue& a : answers.toArray()) {
    if (!a.isObject()) return std::nullopt;
    QJsonValue type = a.toObject().value(QLatin1String("type"));
    QJsonValue data = a.toObject().value(QLatin1String("data"));
    if (!type.isDouble() || type.toDouble() != static_cast<qint64>(type.toDouble()) ||
        !data.isString()) {
      return std::nullopt;
    }
    // The DNS type number of an A record is 1. The loop goes on after a match because a malformed
    // later record must still void the answer; found keeps the first address.
    if (!found && type.toInteger() == 1 && isDottedQuad(data.toString())) found = data.toString();
  }
  return found;
}

std::optional<QString> DoHResolver::cachedIP(const QString& host) {
  QMutexLocker lock(&cacheLock());
  QJsonValue v = readCacheLocked().value(host);
  // Checked again on reading, since the preferences could hold any text for the host.
  if (v.isString() && isDottedQuad(v.toString())) return v.toString();
  return std::nullopt;
}

void DoHResolver::store(const QString& ip, const QString& host) {
  QMutexLocker lock(&cacheLock());
  // An unreadable cache comes back empty, so this write replaces it with an object holding just
  // the new entry.
  QJsonObject cache = readCacheLocked();
  cache.insert(host, ip);
  Preferences::standard().setValue(kCacheKey, cache);
}

void DoHResolver::forget(const QString& host) {
  QMutexLocker lock(&cacheLock());
  QJsonObject cache = readCacheLocked();
  cache.remove(host);
  Preferences::standard().setValue(kCacheKey, cache);
}

QList<QUrl> DoHResolver::providers() {
  QMutexLocker lock(&providersLock());
  return providerList();
}

void DoHResolver::setProviders(const QList<QUrl>& list) {
  QMutexLocker lock(&providersLock());
  providerList() = list;
}

QCoro::Task<std::optional<QString>> DoHResolver::resolve(QString host) {
  // An address needs no lookup; the caller gets none, not the address itself.
  if (host.isEmpty() || isDottedQuad(host)) co_return std::nullopt;
  if (auto cached = cachedIP(host)) co_return cached;
  // providers() returns a copy that lives as long as the loop, so setProviders() during a request
  // does not disturb the iteration.
  for (const QUrl& endpoint : providers()) {
    QUrl url = endpoint;
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("name"), host);
    q.addQueryItem(QStringLiteral("type"), QStringLiteral("A"));
    url.setQuery(q);
    HttpRequest req;
    req.url = url;
    req.setHeader("Accept", "application/dns-json");
    HttpOptions opts;
    opts.requestTimeout = std::chrono::seconds(5);
    opts.resourceTimeout = std::chrono::seconds(5);
    HttpResult res = co_await httpExchange(sharedSession(), std::move(req), opts);
    // A failed request, another status or an answer without an address moves on to the next
    // provider; none is returned once the list is used up.
    if (!res.ok() || res->status != 200) continue;
    if (auto ip = firstARecord(res->body)) {
      store(*ip, host);
      co_return ip;
    }
  }
  co_return std::nullopt;
}
