// One HTTP exchange on a QNetworkAccessManager, as a coroutine on the Qt loop.
//
// The stand-in for the platform's URL sessions: an idle timeout for the request, a timeout for
// the whole exchange, a cap on the bytes read from an answer, a hook that decides whether a
// certificate the system does not trust is accepted, and a "Host" header that goes on the
// wire as given (so a request can be sent to an address on behalf of a host name). Every
// failure that is no HTTP answer comes back as a TransportError with the platform's URL error
// code, so callers test codes, not texts.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "app/bootstrap/Outcome.h"

struct TransportError {
  // The platform's URL error codes that callers tell apart.
  enum Code : int {
    kUnknown = -1,
    kCancelled = -999,
    kBadURL = -1000,
    kTimedOut = -1001,
    kUnsupportedURL = -1002,
    kCannotFindHost = -1003,
    kCannotConnectToHost = -1004,
    kNetworkConnectionLost = -1005,
    kDnsLookupFailed = -1006,
    kNotConnectedToInternet = -1009,
    kBadServerResponse = -1011,
    kDataLengthExceedsMaximum = -1103,
    kSecureConnectionFailed = -1200,
    kServerCertificateUntrusted = -1202,
    kRedirectRefused = -1010,  // the platform's "redirect to a location not allowed"
  };
  int code = kUnknown;
  QString description;
  // kCancelled because the server's certificate was refused, not because the caller stopped.
  bool certificateRefused = false;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  std::optional<QByteArray> body;
  // Longest pause without progress; none takes the session's.
  std::optional<std::chrono::milliseconds> timeout;

  // Replaces every header of that name (names compare without regard to case).
  void setHeader(const QByteArray& name, const QByteArray& value);
  // The first value of that header; none when absent.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

struct HttpResponse {
  int status = 0;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  // The first value of that answer header (any letter case); none when absent.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

using HttpResult = Outcome<HttpResponse, TransportError>;

// Given the leaf certificate of a server the system's trust refused: accept it or not.
using TrustOverride = std::function<bool(const QSslCertificate& leaf)>;

struct HttpOptions {
  std::chrono::milliseconds requestTimeout{60'000};  // idle: no bytes moved for this long
  std::chrono::milliseconds resourceTimeout{0};      // whole exchange; 0 = no limit
  // Service answers are small JSON documents; a bigger one is refused rather than held.
  qint64 maxBodyBytes = kDefaultMaxBody;
  TrustOverride trustOverride;  // none: the system's verdict stands
  // When set, the answer's body is written here as it arrives instead of being held (a
  // download to a file); maxBodyBytes still bounds it and the response's body stays empty.
  QIODevice* bodySink = nullptr;
  // Follow a redirect only within the request's origin (scheme, host and port). A redirect
  // elsewhere is not followed and the exchange fails with kRedirectRefused, so the request's
  // credentials (a bearer token, the signed device header) never reach another host.
  bool sameOriginRedirectsOnly = false;
  static constexpr qint64 kDefaultMaxBody = 4 * 1024 * 1024;
};

// Runs one exchange. An HTTP answer of any status is a success here. A request whose header
// names or values hold CR or LF is refused before anything is sent.
QCoro::Task<HttpResult> httpExchange(QNetworkAccessManager& nam, HttpRequest request,
                                     HttpOptions options);

// Certificates trusted in addition to the system's: tests put their own CA here in place of
// installing it system-wide. Empty in the application.
void setExtraTrustAnchors(const QList<QSslCertificate>& anchors);

// The lower-case hex SHA-256 of a certificate's DER bytes.
QString certificateSha256Hex(const QSslCertificate& cert);
