// Device pairing (start, poll, approve) and the console ticket.
#include <QDateTime>
#include <QJsonDocument>
#include <QUrlQuery>

#include "app/core/DeviceSigning.h"
#include "app/service/AuthService.h"
#include "app/service/AuthServiceV2.h"
#include "app/service/ServiceJson.h"

namespace {

using Json = QJsonObject;
using Target = AuthService::Target;

// Paths as pointers, not arrays: g++ 12 cannot take an array argument inside co_await.
constexpr const char* kPairStart = "/auth/v2/pair/start";
constexpr const char* kPairStatus = "/auth/v2/pair/status";
constexpr const char* kPairApprove = "/auth/v2/pair/approve";
constexpr const char* kConsoleTicket = "/v1/console/device-ticket";

constexpr auto kSignedTimeout = std::chrono::seconds(15);
constexpr auto kStatusTimeout = std::chrono::seconds(15);

// Builds a signed JSON POST; none when the identity key cannot sign.
std::optional<HttpRequest> signedPost(const QUrl& url, const Json& body) {
  HttpRequest req = authv2::jsonPost(url, body, kSignedTimeout);
  std::optional<QString> header =
      DeviceSigning::header("POST", url, req.body, QDateTime::currentSecsSinceEpoch());
  if (!header) return std::nullopt;
  req.setHeader(DeviceSigning::kHeaderName, header->toUtf8());
  return req;
}

// The answer of a signed call: the object for 2xx, else the refusal.
QCoro::Task<ServiceResult<Json>> sendSigned(std::optional<QUrl> url, Json body,
                                            bool tlsSkipVerify) {
  if (!url) co_return AuthError::of(AuthError::Kind::invalidURL);
  std::optional<HttpRequest> req = signedPost(*url, body);
  if (!req) co_return AuthError::of(AuthError::Kind::noDeviceKey);
  HttpResult res = co_await AuthService::send(std::move(*req), tlsSkipVerify, false);
  if (!res.ok()) co_return AuthError::network(res.error());
  if (res->status == 0) co_return AuthError::serverError(0);
  Json obj = jsonObjectOrEmpty(res->body);
  if (res->status < 200 || res->status > 299) {
    co_return AuthError::registrationFailed(
        optText(obj, "error").value_or(QStringLiteral("HTTP %1").arg(res->status)));
  }
  co_return obj;
}

}  // namespace

QCoro::Task<ServiceResult<AuthService::PairingStart>> AuthService::pairStart(Target t) {
  std::optional<Json> body = authv2::deviceBody(authv2::ProofKind::pair);
  if (!body) co_return AuthError::of(AuthError::Kind::noDeviceKey);
  std::optional<QUrl> url = authv2::callURL(t, kPairStart);
  if (!url) co_return AuthError::of(AuthError::Kind::invalidURL);
  // The retry under a new key carries a pairing proof again: an enrolment proof would ask the
  // service to enrol the key into an account instead of opening a pairing.
  ServiceResult<Json> r = co_await authv2::v2Post(
      *url, *body, t.tlsSkipVerify, [] { return authv2::deviceBody(authv2::ProofKind::pair); });
  if (!r.ok()) co_return r.error();
  std::optional<QString> id = optText(r.value(), "pairingId");
  std::optional<QString> code = optText(r.value(), "code");
  std::optional<QString> secret = optText(r.value(), "secret");
  if (!id || id->isEmpty() || !code || code->isEmpty() || !secret || secret->isEmpty()) {
    co_return AuthError::serverError(0);
  }
  co_return PairingStart{*id, *code, *secret};
}

QCoro::Task<AuthService::PairingStatus> AuthService::pairStatus(Target t, PairingStart pairing) {
  std::optional<QUrl> url = authv2::callURL(t, kPairStatus);
  if (!url) co_return PairingStatus{PairingStatus::Kind::expired};
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("pairingId"), QString(QUrl::toPercentEncoding(pairing.id)));
  q.addQueryItem(QStringLiteral("secret"), QString(QUrl::toPercentEncoding(pairing.secret)));
  url->setQuery(q);
  if (!url->isValid()) co_return PairingStatus{PairingStatus::Kind::expired};
  HttpRequest req;
  req.url = *url;
  req.timeout = kStatusTimeout;
  HttpResult res = co_await send(std::move(req), t.tlsSkipVerify, false);
  if (!res.ok()) co_return PairingStatus{};
  if (res->status == 200) {
    co_return PairingStatus{PairingStatus::Kind::approved,
                            int64(jsonObjectOrEmpty(res->body).value("userId"))};
  }
  if (res->status == 404 || res->status == 410)
    co_return PairingStatus{PairingStatus::Kind::expired};
  co_return PairingStatus{};
}

QCoro::Task<ServiceResult<std::monostate>> AuthService::pairApprove(Target t, QString code) {
  Json body{{"code", code}};
  ServiceResult<Json> r =
      co_await sendSigned(authv2::callURL(t, kPairApprove), body, t.tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  // Wrapped: a bare monostate would fill the task's own "no value yet" slot.
  co_return ServiceResult<std::monostate>(std::monostate{});
}

QCoro::Task<ServiceResult<QString>> AuthService::consoleDeviceTicket(QString server,
                                                                     QString authProxyPort,
                                                                     bool tlsSkipVerify) {
  Target t;
  t.server = server;
  t.authProxyPort = authProxyPort.isEmpty() ? QStringLiteral("8445") : authProxyPort;
  t.tlsSkipVerify = tlsSkipVerify;
  ServiceResult<Json> r =
      co_await sendSigned(authv2::callURL(t, kConsoleTicket), Json{}, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  std::optional<QString> ticket = optText(r.value(), "ticket");
  if (!ticket || ticket->isEmpty()) co_return AuthError::serverError(0);
  co_return *ticket;
}
