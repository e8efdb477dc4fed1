/*
 * Sends one HTTP request and turns whatever happens into either a response or a TransportError.
 * The coroutine checks the request, copies its settings into Qt's request, sends it, then waits
 * once for the reply to finish. Signal handlers do the work in the meantime: they restart the idle
 * timer, collect body bytes and judge redirects and certificates. A handler that has to stop the
 * exchange sets a flag in the coroutine's frame and aborts the reply. After the wait those flags
 * are read before Qt's own error, because they say why the exchange ended.
 */
#include "app/bootstrap/HttpExchange.h"

#include <qcoro/qcorosignal.h>

#include <QCryptographicHash>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <memory>

#include "app/core/L.h"

namespace {

QMutex& anchorsMutex() {
  static QMutex m;
  return m;
}
// Hands out the list itself, not a copy, so a caller must hold anchorsMutex() for as long as it
// uses the reference.
QList<QSslCertificate>& anchors() {
  static QList<QSslCertificate> list;
  return list;
}

// The first match wins when a name occurs twice. A header present with an empty value gives an
// empty array, which is distinct from none.
std::optional<QByteArray> findHeader(const QList<QPair<QByteArray, QByteArray>>& headers,
                                     const QByteArray& name) {
  for (const auto& [k, v] : headers) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return std::nullopt;
}

// Errors without a case of their own, such as those of a proxy or too many redirects, stay
// kUnknown and are told apart only by Qt's text.
TransportError mapNetworkError(QNetworkReply::NetworkError e, const QString& text) {
  using E = QNetworkReply::NetworkError;
  int code = TransportError::kUnknown;
  switch (e) {
    case E::HostNotFoundError:
      code = TransportError::kCannotFindHost;
      break;
    case E::ConnectionRefusedError:
      code = TransportError::kCannotConnectToHost;
      break;
    case E::TimeoutError:
      code = TransportError::kTimedOut;
      break;
    case E::RemoteHostClosedError:
      code = TransportError::kNetworkConnectionLost;
      break;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
      code = TransportError::kNotConnectedToInternet;
      break;
    case E::SslHandshakeFailedError:
      code = TransportError::kSecureConnectionFailed;
      break;
    case E::OperationCanceledError:
      code = TransportError::kCancelled;
      break;
    case E::ProtocolUnknownError:
      code = TransportError::kUnsupportedURL;
      break;
    case E::ProtocolFailure:
      code = TransportError::kBadServerResponse;
      break;
    default:
      break;
  }
  return {code, text};
}

int effectivePort(const QUrl& u) {
  return u.port(u.scheme() == QLatin1String("https")  ? 443
                : u.scheme() == QLatin1String("http") ? 80
                                                      : -1);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         effectivePort(a) == effectivePort(b);
}

bool hasLineBreak(const QByteArray& v) { return v.contains('\r') || v.contains('\n'); }

// Errors below the HTTP layer: the answer, if any, is not complete.
bool isTransportLevel(QNetworkReply::NetworkError e) {
  // Qt numbers its network and proxy errors below 200 and those for HTTP statuses from 201 up, so
  // a 404 (error 203) is not transport level. The two protocol errors have higher numbers (301 and
  // 399) and are named one by one.
  int v = static_cast<int>(e);
  return (v > 0 && v < 200) || e == QNetworkReply::ProtocolFailure ||
         e == QNetworkReply::ProtocolUnknownError;
}

}  // namespace

// The new header goes to the end of the list, whatever place the old one had.
void HttpRequest::setHeader(const QByteArray& name, const QByteArray& value) {
  headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
  headers.append({name, value});
}

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
  return findHeader(headers, name);
}

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
  return findHeader(headers, name);
}

// Replaces the whole list. Only https requests started afterwards see the change, since each
// copies the anchors into its own configuration.
void setExtraTrustAnchors(const QList<QSslCertificate>& list) {
  QMutexLocker lock(&anchorsMutex());
  anchors() = list;
}

QString certificateSha256Hex(const QSslCertificate& cert) {
  return QString::fromLatin1(
      QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Sha256).toHex());
}

QCoro::Task<HttpResult> httpExchange(QNetworkAccessManager& nam, HttpRequest request,
                                     HttpOptions options) {
  if (!request.url.isValid() || request.url.host().isEmpty()) {
    co_return TransportError{TransportError::kBadURL, QStringLiteral("unsupported URL")};
  }
  // A line break in a header would end it early and let stored or received text (a token, a
  // signature) add headers or a request of its own.
  for (const auto& [name, value] : request.headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) {
      // The message names the header but leaves out its value, which may be a secret. simplified()
      // turns line breaks in the name into spaces.
      co_return TransportError{
          TransportError::kUnknown,
          QStringLiteral("The request header %1 holds a line break; nothing was sent.")
              .arg(QString::fromLatin1(name.left(64)).simplified())};
    }
  }
  QNetworkRequest qreq(request.url);
  // HTTP/1.1 only: the "Host" header must reach the server exactly as the caller set it.
  qreq.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  qreq.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  qreq.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  for (const auto& [k, v] : request.headers) qreq.setRawHeader(k, v);
  // With this policy Qt holds each redirect until redirectAllowed is emitted, which the redirected
  // handler below does. Without the option the manager's own redirect policy applies.
  if (options.sameOriginRedirectsOnly) {
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      QNetworkRequest::UserVerifiedRedirectPolicy);
    qreq.setMaximumRedirectsAllowed(5);
  }
  if (request.url.scheme() == QLatin1String("https")) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    QMutexLocker lock(&anchorsMutex());
    if (!anchors().isEmpty()) ssl.addCaCertificates(anchors());
    qreq.setSslConfiguration(ssl);
  }

  // The reply is released with deleteLater because this coroutine can resume, and end, inside one
  // of the reply's own signals; deleting it there would destroy an object still emitting.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      request.body ? nam.sendCustomRequest(qreq, request.method, *request.body)
                   : nam.sendCustomRequest(qreq, request.method),
      [](QNetworkReply* r) { r->deleteLater(); });
  QNetworkReply* r = reply.get();
  // Every connection below dies with this frame, whatever the reply does afterwards.
  QObject guard;

  bool timedOut = false, tooLarge = false, trustRefused = false, redirectRefused = false;
  QUrl refusedTarget;
  QByteArray body;
  // The flag is set first because abort() emits finished before it returns, and the code after the
  // wait may run at that point.
  auto abortWith = [r](bool& flag) {
    flag = true;
    r->abort();
  };

  QTimer idle;
  idle.setSingleShot(true);
  // The request's own timeout wins over the session's. It bounds a pause, not the total: with 60
  // s, a download that moves bytes every 50 s does not hit it.
  std::chrono::milliseconds idleMs = request.timeout.value_or(options.requestTimeout);
  QObject::connect(&idle, &QTimer::timeout, &guard, [&] { abortWith(timedOut); });
  idle.start(idleMs);
  auto progress = [&] { idle.start(idleMs); };
  QObject::connect(r, &QNetworkReply::uploadProgress, &guard, progress);
  QObject::connect(r, &QNetworkReply::downloadProgress, &guard, progress);
  QObject::connect(r, &QNetworkReply::encrypted, &guard, progress);

  QTimer whole;
  whole.setSingleShot(true);
  QObject::connect(&whole, &QTimer::timeout, &guard, [&] { abortWith(timedOut); });
  if (options.resourceTimeout.count() > 0) whole.start(options.resourceTimeout);

  // Refuses an oversized answer from its announced length, before its body is collected. Without a
  // readable Content-Length ok stays false and the count in the readyRead handler decides.
  QObject::connect(r, &QNetworkReply::metaDataChanged, &guard, [&] {
    bool ok = false;
    qint64 len = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && len > options.maxBodyBytes) abortWith(tooLarge);
  });
  qint64 received = 0;
  bool sinkFailed = false;
  auto take = [&] {
    QByteArray chunk = r->readAll();
    received += chunk.size();
    // A short write counts as a failure just like an error: if the sink takes 1000 of 4096 bytes,
    // the rest would be missing from the file.
    if (!options.bodySink) {
      body += chunk;
    } else if (!chunk.isEmpty() && options.bodySink->write(chunk) != chunk.size()) {
      abortWith(sinkFailed);
    }
  };
  QObject::connect(r, &QNetworkReply::readyRead, &guard, [&] {
    if (tooLarge || sinkFailed) return;
    take();
    // The limit itself is allowed: with 4194304 bytes as the cap, the abort comes at 4194305.
    if (received > options.maxBodyBytes) abortWith(tooLarge);
  });
  if (options.sameOriginRedirectsOnly) {
    QObject::connect(r, &QNetworkReply::redirected, &guard, [&](const QUrl& target) {
      const QUrl to = request.url.resolved(target);
      if (sameOrigin(request.url, to)) {
        emit r->redirectAllowed();
      } else {
        refusedTarget = to;
        abortWith(redirectRefused);
      }
    });
  }
  // Asks the override about the server's own certificate, the first in the chain, or the one named
  // by the first error when the chain is empty. Ignoring the errors has to happen inside this
  // handler; otherwise Qt ends the handshake itself, and trustRefused lets that failure be
  // reported as a refused certificate.
  QObject::connect(r, &QNetworkReply::sslErrors, &guard, [&](const QList<QSslError>& errors) {
    QList<QSslCertificate> chain = r->sslConfiguration().peerCertificateChain();
    QSslCertificate leaf = chain.isEmpty() ? QSslCertificate() : chain.first();
    if (leaf.isNull() && !errors.isEmpty()) leaf = errors.first().certificate();
    if (options.trustOverride && !leaf.isNull() && options.trustOverride(leaf)) {
      r->ignoreSslErrors(errors);
    } else {
      trustRefused = true;
    }
  });

  // A reply that has already finished will not emit the signal again, so waiting for it would
  // never end.
  if (!r->isFinished()) co_await qCoro(r, &QNetworkReply::finished);
  idle.stop();
  whole.stop();

  // These checks must come before r->error(): an aborted reply reports OperationCanceledError,
  // which would turn a timeout into kCancelled.
  if (timedOut) {
    co_return TransportError{TransportError::kTimedOut, QStringLiteral("The request timed out.")};
  }
  if (tooLarge) {
    co_return TransportError{TransportError::kDataLengthExceedsMaximum,
                             QStringLiteral("The answer is larger than %1 bytes and was not read.")
                                 .arg(options.maxBodyBytes)};
  }
  if (redirectRefused) {
    co_return TransportError{
        TransportError::kRedirectRefused,
        L("The server sent this request on to another address (%@); it was not followed.",
          refusedTarget.host().left(253))};
  }
  if (trustRefused) {
    co_return TransportError{TransportError::kCancelled,
                             QStringLiteral("The server's certificate was not accepted."), true};
  }
  if (sinkFailed) {
    co_return TransportError{TransportError::kUnknown,
                             QStringLiteral("The download could not be written: %1")
                                 .arg(options.bodySink->errorString())};
  }
  take();
  QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Qt reports statuses such as 404 or 500 as errors too. With a valid status and no
  // transport-level error they pass on as a normal response, so the caller judges the status.
  if (r->error() != QNetworkReply::NoError && (isTransportLevel(r->error()) || !status.isValid())) {
    co_return mapNetworkError(r->error(), r->errorString());
  }
  if (!status.isValid()) {
    co_return TransportError{TransportError::kBadServerResponse,
                             QStringLiteral("The server's answer is not HTTP.")};
  }
  HttpResponse out;
  out.status = status.toInt();
  out.body = std::move(body);
  for (const auto& p : r->rawHeaderPairs()) out.headers.append({p.first, p.second});
  co_return out;
}
