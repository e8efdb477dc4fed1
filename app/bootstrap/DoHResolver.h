// IPv4 addresses of host names from public DNS-over-HTTPS resolvers (JSON form), remembered
// in the preferences under "norvane.doh.cache" (host exactly as given → dotted quad; no
// expiry). The one user is the service transport's retry after a failed request.
//
// resolve() runs on the Qt loop; the cache is read and written under one lock, never held
// across a request.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

class DoHResolver {
 public:
  // An address for host, or none; never fails. None at once for "" and for a dotted quad.
  static QCoro::Task<std::optional<QString>> resolve(QString host);
  // Drops host's entry (the cache is written back also when it had none).
  static void forget(const QString& host);

  // Exactly four dot-separated pieces of 1-3 decimal digits, each 0-255.
  static bool isDottedQuad(const QString& text);
  // The data of the first answer of type 1 whose data is a dotted quad.
  static std::optional<QString> firstARecord(const QByteArray& body);
  static std::optional<QString> cachedIP(const QString& host);
  static void store(const QString& ip, const QString& host);

  // The resolvers asked, in order (a build setting; tests point them at their own).
  static QList<QUrl> providers();
  static void setProviders(const QList<QUrl>& providers);

  static inline const QString kCacheKey = QStringLiteral("norvane.doh.cache");
};
