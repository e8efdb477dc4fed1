#include <QCoreApplication>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>

#include "app/bootstrap/DoHResolver.h"
#include "app/core/AppLog.h"
#include "app/service/AuthService.h"
#include "app/service/ServiceSettings.h"

namespace {

enum SessionKind { kSession, kInsecureSession, kChatSession, kInsecureChatSession, kSessionCount };

struct SessionSpec {
  std::chrono::milliseconds requestTimeout;
  std::chrono::milliseconds resourceTimeout;
  bool allowAnyCert;
};

constexpr SessionSpec kSpecs[kSessionCount] = {
    {std::chrono::seconds(20), std::chrono::seconds(30), false},
    {std::chrono::seconds(20), std::chrono::seconds(30), true},
    {std::chrono::seconds(120), std::chrono::seconds(150), false},
    {std::chrono::seconds(120), std::chrono::seconds(150), true},
};

// One manager per session, made on first use and kept for the process. No disk cache, and a
// cookie jar that keeps nothing: the platform's ephemeral session.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QNetworkAccessManager* sessions[kSessionCount] = {};

QNetworkAccessManager& session(SessionKind kind) {
  if (!sessions[kind]) {
    auto* nam = new QNetworkAccessManager(QCoreApplication::instance());
    nam->setCookieJar(new NoCookies(nam));
    sessions[kind] = nam;
  }
  return *sessions[kind];
}

QMutex& pinLock() {
  static QMutex m;
  return m;
}
QString& pinValue() {
  static QString pin = QString::fromLatin1(ServiceSettings::kCertificatePin).toLower();
  return pin;
}

}  // namespace

void AuthService::setPin(const QString& sha256Hex) {
  QMutexLocker lock(&pinLock());
  pinValue() = sha256Hex.toLower();
}

QString AuthService::pin() {
  QMutexLocker lock(&pinLock());
  return pinValue();
}

void AuthService::closeConnections() {
  for (QNetworkAccessManager* nam : sessions) {
    if (nam) nam->clearConnectionCache();
  }
}

bool AuthService::shouldRetryOverDoH(const TransportError& e) {
  switch (e.code) {
    case TransportError::kCannotFindHost:
    case TransportError::kDnsLookupFailed:
    case TransportError::kCannotConnectToHost:
    case TransportError::kTimedOut:
    case TransportError::kNetworkConnectionLost:
    case TransportError::kSecureConnectionFailed:
    case TransportError::kServerCertificateUntrusted:
    case TransportError::kCancelled:
      return true;
    default:
      return false;
  }
}

namespace {

// The platform's words for a failed call go to the app log and the Logs window: the windows
// show the application's own text (serviceFailureText). Only the first two path segments are
// written: later ones can be an invite's token.
HttpResult logged(HttpResult r, const HttpRequest& req) {
  if (r.ok()) return r;
  const QStringList segments = req.url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  const QString path = QLatin1Char('/') + segments.mid(0, 2).join(QLatin1Char('/'));
  AppLog::note(QStringLiteral("service: %1 %2:%3%4 failed: %5 (%6)")
                              .arg(QString::fromLatin1(req.method), req.url.host())
                              .arg(req.url.port())
                              .arg(path, r.error().description)
                              .arg(r.error().code));
  return r;
}

}  // namespace

QCoro::Task<HttpResult> AuthService::send(HttpRequest request, bool tlsSkipVerify,
                                          bool longRunning) {
  SessionKind kind = longRunning ? (tlsSkipVerify ? kInsecureChatSession : kChatSession)
                                 : (tlsSkipVerify ? kInsecureSession : kSession);
  const SessionSpec& spec = kSpecs[kind];
  HttpOptions opts;
  opts.requestTimeout = spec.requestTimeout;
  opts.resourceTimeout = spec.resourceTimeout;
  // Every service call carries a credential (a bearer token, the signed device header, a
  // password); a redirect to another host would hand it over.
  opts.sameOriginRedirectsOnly = true;
  const QString pinned = pin();
  const bool anyCert = spec.allowAnyCert;
  // The pin only widens trust: it is asked only after the system refused the certificate.
  opts.trustOverride = [pinned, anyCert](const QSslCertificate& leaf) {
    return certificateSha256Hex(leaf) == pinned || anyCert;
  };
  QNetworkAccessManager& nam = session(kind);

  HttpResult first = co_await httpExchange(nam, request, opts);
  if (first.ok() || !shouldRetryOverDoH(first.error())) co_return logged(std::move(first), request);

  const QString host = request.url.host();
  if (host.isEmpty() || DoHResolver::isDottedQuad(host)) co_return logged(std::move(first), request);
  std::optional<QString> address = co_await DoHResolver::resolve(host);
  if (!address) co_return logged(std::move(first), request);
  QUrl retryURL = request.url;
  retryURL.setHost(*address);
  if (!retryURL.isValid()) co_return logged(std::move(first), request);

  HttpRequest retry = request;
  retry.url = retryURL;
  retry.setHeader("Host", host.toUtf8());
  HttpResult second = co_await httpExchange(nam, std::move(retry), opts);
  if (!second.ok()) DoHResolver::forget(host);
  co_return logged(std::move(second), request);
}

QString AuthService::serviceBaseURL(const QString& server, bool tls, const QString& authProxyPort) {
  QString address, scheme;
  if (!authProxyPort.isEmpty()) {
    QString host = server;
    int sep = host.indexOf(QLatin1String("://"));
    if (sep >= 0) host = host.mid(sep + 3);
    int colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) host = host.left(colon);
    address = host + QLatin1Char(':') + authProxyPort;
    scheme = QStringLiteral("https");
  } else {
    address = server;
    scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
  }
  QString base =
      address.contains(QLatin1String("://")) ? address : scheme + QLatin1String("://") + address;
  while (base.startsWith(QLatin1Char('/'))) base.remove(0, 1);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}
