/*
 * Sends an invite to a server's join endpoint and turns the answer into a tunnel configuration or
 * a typed error; a second call tells the server that a device leaves. Both build their address
 * with callURL and post JSON through AuthService::send with the same time limit. A join answer is
 * checked in stages, from transport and status to JSON shape, key and usability, and the first
 * failure decides the error. Nothing is stored here: the caller gets the result and applies it.
 */
#include "app/service/JoinService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include "app/core/L.h"
#include "app/service/AuthService.h"
#include "app/service/AuthServiceV2.h"
#include "app/service/ServiceJson.h"

namespace {

constexpr const char* kJoin = "/join";
constexpr const char* kLeave = "/join/leave";

constexpr auto kTimeout = std::chrono::seconds(15);

// All or nothing: one item that is not text empties the whole list, so ["a", 1] gives no servers
// rather than just "a".
QStringList textList(const QJsonValue& v) {
  if (!v.isArray()) return {};
  QStringList out;
  for (const QJsonValue& item : v.toArray()) {
    if (!item.isString()) return {};
    out << item.toString();
  }
  return out;
}

// Starts from the defaults in Result and passes them as fallbacks, so an absent transport stays
// "ws". A wsPath that is present but empty is kept empty. A tls that is not a boolean leaves the
// default true.
JoinService::Result readResult(const QJsonObject& o) {
  JoinService::Result r;
  r.servers = textList(o.value("servers"));
  r.key = textOr(o, "key");
  r.transport = textOr(o, "transport", r.transport);
  r.wsPath = textOr(o, "wsPath", r.wsPath);
  if (QJsonValue tls = o.value("tls"); tls.isBool()) r.tls = tls.toBool();
  r.name = textOr(o, "name");
  r.expiresAt = textOr(o, "expiresAt");
  r.networkId = textOr(o, "networkId");
  // The spelling "coordURL" wins when both are present; "coordUrl" is used only when the first
  // gives no text.
  r.coordURL = optText(o, "coordURL").value_or(textOr(o, "coordUrl"));
  r.kind = textOr(o, "kind");
  return r;
}

}  // namespace

QString JoinError::errorDescription() const {
  switch (kind) {
    case Kind::http:
      return L("Join failed (HTTP %d)", status);
    case Kind::network:
      return serviceFailureText(cause);
    case Kind::invalidURL:
      return L("Invalid server address");
    case Kind::invalidInvite:
      return L("Invite is invalid, expired, or already used");
    case Kind::missingKey:
      return L("Server did not return an encryption key");
    case Kind::unusable:
      return L("The server's answer to the invite is not usable (%@); nothing was changed", field);
  }
  return {};
}

QUrl JoinService::callURL(const QString& server, const char* path) {
  QString base =
      server.contains(QLatin1String("://")) ? server : QStringLiteral("https://") + server;
  while (base.startsWith(QLatin1Char('/'))) base.remove(0, 1);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  QUrl url(base + QLatin1String(path), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return QUrl();
  return url;
}

// The strings are taken by value so that the coroutine owns them while it is suspended on the
// request.
QCoro::Task<Outcome<JoinService::Result, JoinError>> JoinService::join(QString server,
                                                                       QString token,
                                                                       QString pubKeyHex,
                                                                       QString deviceId,
                                                                       bool tlsSkipVerify) {
  QUrl url = callURL(server, kJoin);
  if (!url.isValid()) co_return JoinError::of(JoinError::Kind::invalidURL);
  QJsonObject body{{"token", token},
                   {"pubKey", pubKeyHex},
                   {"deviceId", deviceId},
                   {"name", QSysInfo::machineHostName()}};
  HttpResult res = co_await AuthService::send(authv2::jsonPost(url, body, kTimeout), tlsSkipVerify, false);
  if (!res.ok()) co_return JoinError::network(res.error());
  const int st = res->status;
  if (st == 0) co_return JoinError::http(0);
  // Tested before the general range check, or a refused invite would be shown as a plain HTTP 403.
  if (st == 403) co_return JoinError::of(JoinError::Kind::invalidInvite);
  if (st < 200 || st > 299) co_return JoinError::http(st);
  QJsonDocument doc = QJsonDocument::fromJson(res->body);
  // A 2xx answer whose body is no JSON object still counts as a failure and carries its status, as
  // in "Join failed (HTTP 200)" for the body "[1]".
  if (!doc.isObject()) co_return JoinError::http(st);
  Result r = readResult(doc.object());
  // Comes before the usability check so that an empty key gets its own message instead of "not
  // usable (key)".
  if (r.key.isEmpty()) co_return JoinError::of(JoinError::Kind::missingKey);
  // Refused before anything is stored: a key or transport the client cannot use would replace a
  // working configuration with one that never connects.
  if (QString field = AuthService::unusableTunnelField(r.key, r.transport); !field.isEmpty())
    co_return JoinError::unusable(field);
  co_return r;
}

QCoro::Task<> JoinService::leave(QString server, QString networkId, QString pubKeyHex,
                                 QString sigHex, bool tlsSkipVerify) {
  QUrl url = callURL(server, kLeave);
  if (!url.isValid()) co_return;
  QJsonObject body{{"pubKey", pubKeyHex}, {"networkId", networkId}, {"sig", sigHex}};
  // The outcome is dropped, but the call is awaited, so the caller resumes only when the request
  // has ended. The signature is the caller's work; it is passed on unchanged.
  co_await AuthService::send(authv2::jsonPost(url, body, kTimeout), tlsSkipVerify, false);
}
