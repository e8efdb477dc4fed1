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
#include "app/core/AppPlatform.h"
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
  // The first field of a tunnel answer (configuration or invite) that the client could not run
  // with: "key" when it is not 64 hex digits, "transport" when it is none the client speaks;
  // empty when both are usable. An empty key is the caller's own case.
  static QString unusableTunnelField(const QString& key, const QString& transport);

  // ---- pairing and the console ticket (AuthServicePairing.cpp) ------------------------------
  struct PairingStart {
    QString id;  // the service's "pairingId"
    QString code;
    QString secret;
    bool operator==(const PairingStart&) const = default;
  };
  struct PairingStatus {
    enum class Kind { pending, approved, expired };
    Kind kind = Kind::pending;
    qint64 userId = 0;  // approved
  };
  // Opens a pairing with the identity key's pairing proof. A key that the service says is
  // another account's is replaced and the request goes once more with a fresh pairing proof.
  // target.reality is not used: pairing always goes over HTTPS.
  static QCoro::Task<ServiceResult<PairingStart>> pairStart(Target target);
  // One poll; never fails: 200 approved, 404 and 410 expired, anything else pending.
  static QCoro::Task<PairingStatus> pairStatus(Target target, PairingStart pairing);
  // Approves another device's code from this signed-in device (signed request).
  static QCoro::Task<ServiceResult<std::monostate>> pairApprove(Target target, QString code);
  // A console ticket for a device without a bearer token; always https, "" port means 8445.
  static QCoro::Task<ServiceResult<QString>> consoleDeviceTicket(QString server,
                                                                 QString authProxyPort,
                                                                 bool tlsSkipVerify);

  // ---- one-shot sign-in through nv-client ---------------------------------------------------
  static QCoro::Task<ServiceResult<QJsonObject>> realityBootstrap(QString server,
                                                                  RealityParams reality,
                                                                  QJsonObject request);
  static std::optional<QJsonObject> bootstrapJSON(const QByteArray& stdoutBytes);
  static QString bootstrapFailureMessage(const QByteArray& stdoutBytes,
                                         const QByteArray& stderrBytes, int status);

  // The service's time named by a 401 refusal ("X-Norvane-Time"): a base-10 signed 64-bit
  // integer, nothing else; none otherwise.
  static std::optional<qint64> refusalServerTime(const HttpResponse& response);
  // Adds the signed device header for `unixSeconds`; false when this device has no identity key.
  static bool signRequest(HttpRequest& request, qint64 unixSeconds);

  // The 64-bit reading of an answer value: numbers (fraction dropped) and decimal texts.
  static qint64 int64(const QJsonValue& value);

  // ---- support chat -------------------------------------------------------------------------
  struct ChatMessage {
    QString role;  // "user" or "assistant"
    QString content;
    bool operator==(const ChatMessage&) const = default;
  };
  struct ChatClientFacts {
    QString platform = AppPlatform::name();
    QString appVersion;  // "dev" when the application has none
    QString tunnel;      // "disconnected", "connecting", "connected" or "failed"
    // This application's facts now; tunnelState is the tunnel's state word.
    static ChatClientFacts current(const QString& tunnelState);
  };
  // Sends the conversation to /chat/v1/chat of the service (always https, port 8445 when
  // authProxyPort is empty) with the bearer token when there is one and the device signature
  // when there is an identity key; gives the reply text.
  static QCoro::Task<ServiceResult<QString>> sendChatMessage(QString server, QString authProxyPort,
                                                             bool tlsSkipVerify, QString token,
                                                             QList<ChatMessage> messages,
                                                             ChatClientFacts client);
  static std::optional<ChatError> chatError(int statusCode);

  // ---- seams --------------------------------------------------------------------------------
  // Where the configuration answer's update base goes (the update checker's remember).
  static void setUpdateBaseHandler(std::function<void(const QString&)> handler);
  // The pause between the configuration retries of a device without a token (2 s).
  static void setConfigRetryPause(std::chrono::milliseconds pause);
  // Finds the nv-client program for the one-shot sign-in; none installed means not found.
  static void setClientLocator(std::function<std::optional<QString>()> locator);
  // The leaf-certificate pin (a build setting; tests use their server's).
  static void setPin(const QString& sha256Hex);
  static QString pin();
  // Drops the sessions' idle connections, so the next request makes its trust decision anew.
  static void closeConnections();
};
