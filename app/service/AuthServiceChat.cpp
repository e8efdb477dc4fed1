// The support chat call: POST /chat/v1/chat with the recent conversation.
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "app/core/AppVersion.h"
#include "app/core/DeviceSigning.h"
#include "app/core/L.h"
#include "app/service/AuthService.h"
#include "app/service/SessionWatch.h"
#include "app/service/ServiceJson.h"

// Turns a support conversation into one JSON request to the service, and what comes back into
// either the reply text or an error the user can read. sendChatMessage checks the address, builds
// the body, adds the token and device signature it has, and sends. chatError then sorts the
// status, and the body is read only after a 2xx. An answer with a good status but no usable reply
// ends as the same error as a 502. The description switch has no default, so a kind outside its
// cases gives an empty text.
QString ChatError::errorDescription() const {
  switch (kind) {
    case Kind::http:
      return L("Couldn't reach support chat (HTTP %d).", code);
    case Kind::invalidURL:
      return L("Invalid server address");
    case Kind::unauthorized:
      return L("Please sign in again to use support chat.");
    case Kind::rateLimited:
      return L("Too many messages — please wait a bit before sending another.");
    case Kind::unavailable:
      return L("Support chat is temporarily unavailable — try again shortly.");
  }
  return {};
}

AuthService::ChatClientFacts AuthService::ChatClientFacts::current(const QString& tunnelState) {
  ChatClientFacts f;
  const QString v = AppVersion::shortVersion();
  f.appVersion = v.isEmpty() ? QStringLiteral("dev") : v;
  f.tunnel = tunnelState;
  return f;
}

std::optional<ChatError> AuthService::chatError(int status) {
  // A 2xx means no error at this level; the caller still has to judge the body. Whatever reaches
  // the default, such as 101, 404 or 0, keeps its number for the message.
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 502:
    case 503:
      return ChatError::of(ChatError::Kind::unavailable);
    case 401:
      return ChatError::of(ChatError::Kind::unauthorized);
    case 429:
      return ChatError::of(ChatError::Kind::rateLimited);
    default:
      return ChatError::http(status);
  }
}

QCoro::Task<ServiceResult<QString>> AuthService::sendChatMessage(QString server,
                                                                 QString authProxyPort,
                                                                 bool tlsSkipVerify, QString token,
                                                                 QList<ChatMessage> messages,
                                                                 ChatClientFacts client) {
  const QString port = authProxyPort.isEmpty() ? QStringLiteral("8445") : authProxyPort;
  // Strict parsing makes an address such as "exa mple" invalid instead of repairing it, and the
  // host check catches one that parses but names no host. Both end the call before anything is
  // sent.
  QUrl url(serviceBaseURL(server, true, port) + QLatin1String("/chat/v1/chat"), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) co_return AuthError::of(AuthError::Kind::invalidURL);

  QJsonArray list;
  for (const ChatMessage& m : messages)
    list.append(QJsonObject{{"role", m.role}, {"content", m.content}});
  const QJsonObject body{{"service", "norvane"},
                         {"messages", list},
                         {"client", QJsonObject{{"platform", client.platform},
                                                {"version", client.appVersion},
                                                {"state", client.tunnel}}}};
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = std::chrono::seconds(100);
  // The device signature below is computed over req.body, so the body must be final before that
  // header is made.
  req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  req.setHeader("Content-Type", "application/json");
  if (!token.isEmpty()) req.setHeader("Authorization", "Bearer " + token.toUtf8());
  // Without an identity key the request goes unsigned; the token alone then identifies it.
  if (std::optional<QString> h = DeviceSigning::header(QStringLiteral("POST"), url, req.body,
                                                       QDateTime::currentSecsSinceEpoch()))
    req.setHeader(DeviceSigning::kHeaderName, h->toUtf8());

  HttpResult res = co_await send(req, tlsSkipVerify, true);
  if (!res.ok()) co_return AuthError::network(res.error());
  // Reported before the mapping below, which ends the call on a 401.
  if (res->status == 401) SessionWatch::shared().noteRefused(token.trimmed());
  if (std::optional<ChatError> e = chatError(res->status)) co_return *e;
  // A body that is not an object reads as an empty one, so it ends like a missing, empty or
  // non-text reply: {"reply":5} with status 200 gives unavailable.
  const QJsonValue reply = jsonObjectOrEmpty(res->body).value(QLatin1String("reply"));
  if (!reply.isString() || reply.toString().isEmpty())
    co_return ChatError::of(ChatError::Kind::unavailable);
  co_return reply.toString();
}
