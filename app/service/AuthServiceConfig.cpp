// The configuration fetch: GET /config over the service transport, or the one-shot client.
#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>
#include <QTimer>

#include "app/core/DeviceSigning.h"
#include "app/service/AuthService.h"
#include "app/service/ServiceJson.h"
#include "app/service/SessionWatch.h"

namespace {

using VPNConfig = AuthService::VPNConfig;
// Fetches the tunnel configuration by one of two roads and gives back either a configuration the
// client can run with or an error. fetchConfig picks the road: HTTPS with a token or device
// signature, or a run of the one-shot client when REALITY parameters are present. Both roads feed
// their JSON to readConfig with their own key names, hand on the update base, and let
// answerProblem refuse unusable answers. Without a token, refusals are retried up to this many
// times after the first attempt, with a pause between. The pause and the update handler are
// process-wide and set through the static setters.
constexpr int kMaxDeviceRetries = 14;

// Returns a reference to a function-local static, so the setter can assign through it and it
// exists from first use, whatever the order of static initialisation.
std::function<void(const QString&)>& updateBaseHandler() {
  static std::function<void(const QString&)> h;
  return h;
}

std::chrono::milliseconds& retryPause() {
  static std::chrono::milliseconds pause = std::chrono::seconds(2);
  return pause;
}

// Suspends only the awaiting coroutine; the Qt loop keeps running. The timer lives in the
// coroutine frame, so it lasts until the wait is over.
QCoro::Task<void> pause() {
  QTimer t;
  t.setSingleShot(true);
  t.start(retryPause());
  co_await t;
}

void rememberUpdateBase(const QJsonObject& o, const char* key) {
  // The check matters because calling an empty std::function throws. An answer without the field
  // still reaches the handler, as an empty text.
  if (updateBaseHandler()) updateBaseHandler()(textOr(o, key));
}

// All or nothing: one element that is not a text empties the whole list, so ["a",1] gives no
// servers rather than just "a".
QStringList stringList(const QJsonValue& v) {
  if (!v.isArray()) return {};
  QStringList out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) return {};
    out.append(e.toString());
  }
  return out;
}

QString wsPathOf(const QJsonObject& o, const char* key) {
  QString p = textOr(o, key);
  return (p.isEmpty() || p == QLatin1String("/")) ? QStringLiteral("/vpn") : p;
}

// Only a JSON boolean counts; "yes" or 1 gives the fallback.
bool boolOr(const QJsonObject& o, const char* key, bool fallback) {
  QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() ? v.toBool() : fallback;
}

// The answer's keys: snake_case over HTTP, camelCase from the client.
struct ConfigKeys {
  const char* transportDefault;
  const char* wsPath;
  const char* discoveryURL;
  const char* reportURL;
  const char* isAdmin;
  const char* fleetConsoleURL;
  const char* updateBase;
};
constexpr ConfigKeys kHttpKeys{"ws",       "ws_path",           "discovery_url",  "report_url",
                               "is_admin", "fleet_console_url", "update_base_url"};
constexpr ConfigKeys kClientKeys{"reality", "wsPath",          "discoveryURL", "reportURL",
                                 "isAdmin", "fleetConsoleURL", "updateBaseURL"};

// Never fails: missing or mistyped fields become defaults, and answerProblem judges the result
// afterwards. The default transport depends on the road, "ws" over HTTP and "reality" from the
// client. A transport that is present but empty stays empty and is refused later.
VPNConfig readConfig(const QJsonObject& o, const ConfigKeys& k) {
  VPNConfig c;
  c.servers = stringList(o.value("servers"));
  c.key = textOr(o, "key");
  c.transport = textOr(o, "transport", QString::fromLatin1(k.transportDefault));
  c.obfs = textOr(o, "obfs", QStringLiteral("none"));
  c.wsPath = wsPathOf(o, k.wsPath);
  c.tls = boolOr(o, "tls", true);
  c.discoveryURL = textOr(o, k.discoveryURL);
  c.reportURL = textOr(o, k.reportURL);
  c.isAdmin = boolOr(o, k.isAdmin, false);
  c.networks = AuthService::parseNetworks(o.value("networks"));
  c.fleetConsoleURL = textOr(o, k.fleetConsoleURL);
  return c;
}

// What the client could not run with is refused before anything is stored, so a bad answer
// never replaces a working configuration. An empty key keeps its own error.
std::optional<ConfigError> answerProblem(const VPNConfig& c) {
  // Must come first, since an empty key would otherwise be reported as a malformed "key".
  if (c.key.isEmpty()) return ConfigError::of(ConfigError::Kind::missingKey);
  const QString field = AuthService::unusableTunnelField(c.key, c.transport);
  if (!field.isEmpty()) return ConfigError::malformed(field);
  return std::nullopt;
}

// Tells refusals that may pass once the service knows the device key from failures that will not.
// A missing key or malformed answer is a ConfigError of another kind, so it is final.
bool isDeviceRetryable(const ServiceError& e) {
  if (e.is(ConfigError::Kind::unauthorized)) return true;
  if (e.config() && e.config()->kind == ConfigError::Kind::http && e.config()->status == 401) {
    return true;
  }
  return !e.config() && e.isFatalAuth();
}

QCoro::Task<ServiceResult<VPNConfig>> fetchOverHttp(AuthService::Target t, QString token) {
  QUrl url(AuthService::serviceBaseURL(t.server, t.tls, t.authProxyPort) + QLatin1String("/config"),
           QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty())
    co_return ConfigError::of(ConfigError::Kind::invalidURL);
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  if (!token.isEmpty()) req.setHeader("Authorization", "Bearer " + token.toUtf8());
  bool signedHeader = AuthService::signRequest(req, QDateTime::currentSecsSinceEpoch());

  int deviceRetries = 0;
  bool clockRetried = false;
  HttpResult res = co_await AuthService::send(req, t.tlsSkipVerify, false);
  // Only a 401 keeps the loop going; a transport failure or any other status leaves it at once.
  // The clock retry happens at most once, without a pause, and is not counted as a device retry.
  // Without a token that allows 1 + 1 + 14 = 16 requests; with one, at most 2.
  while (res.ok() && res->status == 401) {
    // A refusal that names the server's time is signed once more with it: the device clock
    // may be off by more than the service allows.
    std::optional<qint64> ts =
        signedHeader && !clockRetried ? AuthService::refusalServerTime(res.value()) : std::nullopt;
    if (ts && AuthService::signRequest(req, *ts)) {
      clockRetried = true;
    } else if (token.isEmpty() && deviceRetries < kMaxDeviceRetries) {
      // The service may not have bound a freshly enrolled key yet.
      ++deviceRetries;
      co_await pause();
      signedHeader = AuthService::signRequest(req, QDateTime::currentSecsSinceEpoch());
    } else {
      break;
    }
    res = co_await AuthService::send(req, t.tlsSkipVerify, false);
  }
  if (!res.ok()) co_return AuthError::network(res.error());
  const int st = res->status;
  if (st == 0) co_return ConfigError::http(0);
  if (st == 401) {
    // A device key the service has not bound yet is refused too (hence the retries above): only
    // a refused token says that the session is over.
    if (!token.trimmed().isEmpty()) SessionWatch::shared().noteRefused(token.trimmed());
    co_return ConfigError::of(ConfigError::Kind::unauthorized);
  }
  if (st < 200 || st > 299) co_return ConfigError::http(st);
  QJsonDocument doc = QJsonDocument::fromJson(res->body);
  // A 2xx body that is not a JSON object, such as a portal's HTML page or cut-off JSON, is
  // reported under its own status, for example HTTP 200.
  if (!doc.isObject()) co_return ConfigError::http(st);
  const QJsonObject o = doc.object();

  VPNConfig c = readConfig(o, kHttpKeys);
  c.share = o.value("share").toObject();
  // Done before the answer is judged, so an answer refused for its key still passes on its update
  // base.
  rememberUpdateBase(o, kHttpKeys.updateBase);
  if (auto problem = answerProblem(c)) co_return *problem;
  co_return c;
}

// The request is built once and reused for each run. With a token the refusal is final; without
// one the device key stands in for it.
QCoro::Task<ServiceResult<VPNConfig>> fetchOverClient(AuthService::Target t, QString token) {
  QJsonObject request;
  if (!token.isEmpty()) {
    request.insert("token", token);
  } else {
    request.insert("v2", true);
    request.insert("deviceKey", DeviceSigning::currentKeyHex().value_or(QString()));
  }
  for (int retries = 0;; ++retries) {
    ServiceResult<QJsonObject> r =
        co_await AuthService::realityBootstrap(t.server, *t.reality, request);
    // A failed run and an unusable answer both land here, so the single check below decides about
    // retrying for both.
    std::optional<ServiceError> failure;
    VPNConfig c;
    if (r.ok()) {
      c = readConfig(r.value(), kClientKeys);
      rememberUpdateBase(r.value(), kClientKeys.updateBase);
      if (auto problem = answerProblem(c)) failure = *problem;
    } else {
      failure = r.error();
    }
    if (!failure) co_return c;
    // retries counts from 0, so the client is run at most 15 times.
    if (!token.isEmpty() || retries >= kMaxDeviceRetries || !isDeviceRetryable(*failure)) {
      co_return *failure;
    }
    co_await pause();
  }
}

}  // namespace

// The refused request's server time: a base-10 signed 64-bit integer, nothing else.
std::optional<qint64> AuthService::refusalServerTime(const HttpResponse& r) {
  std::optional<QByteArray> v = r.header("X-Norvane-Time");
  if (!v || v->isEmpty()) return std::nullopt;
  QByteArray digits = *v;
  // One sign is cut off for the digit check only; the number is read from the full text. "-5"
  // passes, "+-5" and " 5" do not.
  if (digits.startsWith('+') || digits.startsWith('-')) digits = digits.mid(1);
  if (digits.isEmpty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  bool ok = false;
  qint64 n = v->toLongLong(&ok, 10);
  // Digits alone do not guarantee a fit: 9223372036854775808 is one too large for qint64 and gives
  // none.
  if (!ok) return std::nullopt;
  return n;
}

void AuthService::setUpdateBaseHandler(std::function<void(const QString&)> handler) {
  updateBaseHandler() = std::move(handler);
}

void AuthService::setConfigRetryPause(std::chrono::milliseconds p) { retryPause() = p; }

// Two rules apply: an element that is not an object discards the whole list, while an object
// without a usable id is merely skipped. The first pass settles the former before anything is
// built.
QList<NetworkOption> AuthService::parseNetworks(const QJsonValue& value) {
  if (!value.isArray()) return {};
  const QJsonArray list = value.toArray();
  for (const QJsonValue& e : list) {
    if (!e.isObject()) return {};
  }
  QList<NetworkOption> out;
  for (const QJsonValue& e : list) {
    const QJsonObject o = e.toObject();
    QString id = textOr(o, "id");
    if (id.isEmpty()) continue;
    out.append(NetworkOption(id, textOr(o, "name"), optText(o, "kind")));
  }
  return out;
}

QCoro::Task<ServiceResult<AuthService::VPNConfig>> AuthService::fetchConfig(Target target,
                                                                            QString token) {
  if (target.reality) co_return co_await fetchOverClient(std::move(target), std::move(token));
  co_return co_await fetchOverHttp(std::move(target), std::move(token));
}

// Signs the method, URL and body as they are now, so call it after these are set and again for
// each new time. Without an identity key the request is left unchanged.
bool AuthService::signRequest(HttpRequest& req, qint64 unixSeconds) {
  std::optional<QString> h =
      DeviceSigning::header(QString::fromLatin1(req.method), req.url, req.body, unixSeconds);
  if (!h) return false;
  req.setHeader(DeviceSigning::kHeaderName, h->toUtf8());
  return true;
}

// The key is checked before the transport, so when both are bad only "key" is named. Hex letters
// may be of either case; transport names must match exactly.
QString AuthService::unusableTunnelField(const QString& key, const QString& transport) {
  static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  if (!hex64.match(key).hasMatch()) return QStringLiteral("key");
  static const QStringList transports = {"tcp", "ws", "http2", "quic", "quic+tcp", "reality"};
  if (!transports.contains(transport)) return QStringLiteral("transport");
  return {};
}
