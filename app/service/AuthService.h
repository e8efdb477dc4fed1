// The application's calls to the service's API: the HTTPS transport every call goes through,
// sign-in, registration and Google sign-in, the configuration fetch, and the one-shot sign-in
// through nv-client over REALITY.
//
// All calls run as coroutines on the Qt loop (the main thread); their failures are values.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/bootstrap/HttpExchange.h"
#include "app/core/NetworkOption.h"
#include "app/service/ServiceErrors.h"

class AuthService {
 public:
  // ---- transport --------------------------------------------------------------------------
  // Sends request on the session chosen by the two switches; any HTTP status is a success.
  // A failure that points at name resolution or a blocked path is retried once against the
  // address DNS-over-HTTPS gives for the host, with "Host" set to the host name. Requests
  // whose headers hold CR or LF are refused before anything is sent (httpExchange).
  static QCoro::Task<HttpResult> send(HttpRequest request, bool tlsSkipVerify, bool longRunning);
  static bool shouldRetryOverDoH(const TransportError& error);
  static QString serviceBaseURL(const QString& server, bool tls, const QString& authProxyPort);

  // ---- sign-in and registration -----------------------------------------------------------
  struct RealityParams {
    QString publicKey;
    QString shortID;
    QString serverName;
    QString fingerprint;  // "" means "chrome"
  };
  struct LoginResult {
    QString token;  // empty for a device-key sign-in
    bool keyFirst = false;
    qint64 userId = 0;
  };
  struct RegisterResult {
    std::optional<QString> token;    // absent while approval is pending
    std::optional<QString> message;  // the service's note while approval is pending
    bool keyFirst = false;
  };
  // The arguments every account call takes.
  struct Target {
    QString server;
    bool tls = true;
    QString authProxyPort = QStringLiteral("8445");
    bool tlsSkipVerify = false;
    std::optional<RealityParams> reality;
  };

  static QCoro::Task<ServiceResult<LoginResult>> login(Target target, QString email,
                                                       QString password,
                                                       std::optional<QString> totpCode = {},
                                                       std::optional<QString> sessionId = {});
  static QCoro::Task<ServiceResult<RegisterResult>> registerAccount(
      Target target, QString email, QString password, std::optional<QString> firstName = {},
      std::optional<QString> lastName = {});
  static QCoro::Task<ServiceResult<LoginResult>> google(QString idToken, Target target);

  // The preference "keyFirst" when it holds a boolean, else true.
  static bool keyFirstEnabled();

  // ---- configuration ----------------------------------------------------------------------
  struct VPNConfig {
    QStringList servers;
    QString key;
    QString transport;
    QString obfs = QStringLiteral("none");
    QString wsPath = QStringLiteral("/vpn");
    bool tls = true;
    QString discoveryURL;
    QString reportURL;
    bool isAdmin = false;
    QList<NetworkOption> networks;
    QString fleetConsoleURL;
    // The answer's "share" object as it came (HTTP road only), for the share quote's reader.
    QJsonObject share;
  };
  static QCoro::Task<ServiceResult<VPNConfig>> fetchConfig(Target target, QString token);
  static QList<NetworkOption> parseNetworks(const QJsonValue& value);

  // ---- one-shot sign-in through nv-client ---------------------------------------------------
  static QCoro::Task<ServiceResult<QJsonObject>> realityBootstrap(QString server,
                                                                  RealityParams reality,
                                                                  QJsonObject request);
  static std::optional<QJsonObject> bootstrapJSON(const QByteArray& stdoutBytes);
  static QString bootstrapFailureMessage(const QByteArray& stdoutBytes,
                                         const QByteArray& stderrBytes, int status);

  // The 64-bit reading of an answer value: numbers (fraction dropped) and decimal texts.
  static qint64 int64(const QJsonValue& value);

  // ---- seams --------------------------------------------------------------------------------
  // Where the configuration answer's update base goes (the update checker's remember).
  static void setUpdateBaseHandler(std::function<void(const QString&)> handler);
  // The pause between the configuration retries of a device without a token (2 s).
  static void setConfigRetryPause(std::chrono::milliseconds pause);
  // Finds the nv-client program for the one-shot sign-in.
  static void setClientLocator(std::function<std::optional<QString>()> locator);
  // The leaf-certificate pin (a build setting; tests use their server's).
  static void setPin(const QString& sha256Hex);
  static QString pin();
  // Drops the sessions' idle connections, so the next request makes its trust decision anew.
  static void closeConnections();
};
