// Joining a network of devices with an invite, and leaving one. Both calls address the service
// by a server address alone and carry no device header. Their certificate trust is the one of
// every other service call: the system's, the pin, and the user's skip-verify setting.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/Outcome.h"

struct JoinError {
  enum class Kind { http, network, invalidURL, invalidInvite, missingKey, unusable };
  Kind kind;
  int status = 0;        // http
  TransportError cause;  // network: its description is shown as it stands
  QString field;         // unusable: the answer's field the client could not run with

  static JoinError http(int status) { return {Kind::http, status}; }
  static JoinError network(TransportError e) { return {Kind::network, 0, std::move(e)}; }
  static JoinError of(Kind k) { return {k}; }
  static JoinError unusable(QString field) { return {Kind::unusable, 0, {}, std::move(field)}; }

  QString errorDescription() const;
};

class JoinService {
 public:
  struct Result {
    QStringList servers;
    QString key;
    QString transport = QStringLiteral("ws");
    QString wsPath = QStringLiteral("/vpn");
    bool tls = true;
    QString name;
    QString expiresAt;
    QString networkId;
    QString coordURL;
    QString kind;
  };

  // POST <server>/join. server is host and port (https is assumed) or a full URL.
  static QCoro::Task<Outcome<Result, JoinError>> join(QString server, QString token,
                                                      QString pubKeyHex, QString deviceId,
                                                      bool tlsSkipVerify);
  // POST <server>/join/leave; the answer and any failure are ignored.
  static QCoro::Task<> leave(QString server, QString networkId, QString pubKeyHex, QString sigHex,
                             bool tlsSkipVerify);

  // The call's URL: server as it stands when it names a scheme, else https://server, every
  // "/" trimmed at both ends, then path. Invalid when that is no URL with a host.
  static QUrl callURL(const QString& server, const char* path);
};
