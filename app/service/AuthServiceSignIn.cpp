// Sign-in, registration and Google sign-in: the one-shot road through nv-client, the
// device-key road under /auth/v2/ and the legacy road under /auth/.
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QSysInfo>

#include "app/core/AppPlatform.h"
#include "app/core/AppVersion.h"
#include "app/core/DeviceSigning.h"
#include "app/core/Preferences.h"
#include "app/service/AuthService.h"
#include "app/service/AuthServiceV2.h"
#include "app/service/ServiceJson.h"
#include "app/service/ServiceSettings.h"

namespace authv2 {

using Json = QJsonObject;

// Limit for one POST. v2Post may send twice, so a call whose key is refused can last two such
// spans, 40 seconds in all.
constexpr auto kV2Timeout = std::chrono::seconds(20);

QString deviceName() {
  QString name = QSysInfo::machineHostName();
  return name.isEmpty() ? AppPlatform::fallbackDeviceName() : name;
}

std::optional<QUrl> callURL(const AuthService::Target& t, const char* path) {
  // Strict parsing rejects a malformed address instead of repairing it. The host is tested
  // separately because a URL without one can still be valid.
  QUrl url(AuthService::serviceBaseURL(t.server, t.tls, t.authProxyPort) + QLatin1String(path),
           QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

std::optional<Json> deviceBody(ProofKind kind) {
  qint64 ts = QDateTime::currentSecsSinceEpoch();
  // The body takes its ts from the proof and not from the local value, so the time and the
  // signature sent together come from the same proof.
  std::optional<SignedProof> proof =
      kind == ProofKind::pair ? DeviceSigning::pairProof(ts) : DeviceSigning::enrollProof(ts);
  if (!proof) return std::nullopt;
  return Json{{"devicePub", proof->pub}, {"ts", proof->ts},
              {"deviceSig", proof->sig}, {"deviceName", deviceName()},
              {"platform", AppPlatform::name()}, {"appVersion", AppVersion::shortVersion()}};
}

HttpRequest jsonPost(const QUrl& url, const Json& body, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.setHeader("Content-Type", "application/json");
  req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  req.timeout = timeout;
  return req;
}

namespace {

// One device-key POST: the answer object, or the key conflict's text, or the failure.
struct V2Answer {
  // Exactly one of the three is set in every answer. v2Post relies on this when it reads object
  // after ruling out the other two.
  std::optional<Json> object;
  std::optional<QString> keyOfAnotherAccount;
  std::optional<ServiceError> error;
};

// The order of the tests decides the result: transport error, no status, 401, key conflict, 2xx,
// then everything else. The arguments are taken by value so that the coroutine owns them while it
// is suspended.
QCoro::Task<V2Answer> v2PostOnce(QUrl url, Json body, bool tlsSkipVerify) {
  HttpResult res =
      co_await AuthService::send(jsonPost(url, body, kV2Timeout), tlsSkipVerify, false);
  if (!res.ok()) co_return V2Answer{{}, {}, AuthError::network(res.error())};
  if (res->status == 0) co_return V2Answer{{}, {}, AuthError::of(AuthError::Kind::noToken)};
  Json obj = jsonObjectOrEmpty(res->body);
  int st = res->status;
  if (st == 401) co_return V2Answer{{}, {}, AuthError::of(AuthError::Kind::invalidCredentials)};
  QString text = QString::fromUtf8(res->body);
  // The phrase is looked for in the raw body, so it is found in plain text as well as inside JSON.
  // A 409 without it is an ordinary failure: {"error": "slow down"} ends below as "slow down".
  if (st == 409 && text.contains(QLatin1String("belongs to another account"))) {
    co_return V2Answer{{}, text.trimmed(), {}};
  }
  if (st >= 200 && st <= 299) {
    // A request for the second factor comes with a 2xx status, so it has to be caught before the
    // object counts as success. The sessionId goes back to the caller, who passes it to login
    // again with the code.
    if (isTrue(obj, "requires2FA")) {
      co_return V2Answer{{}, {}, AuthError::requires2FA(textOr(obj, "sessionId"))};
    }
    co_return V2Answer{obj, {}, {}};
  }
  co_return V2Answer{{},
                     {},
                     AuthError::registrationFailed(
                         optText(obj, "error").value_or(QStringLiteral("HTTP %1").arg(st)))};
}

}  // namespace

QCoro::Task<ServiceResult<Json>> v2Post(QUrl url, Json body, bool tlsSkipVerify,
                                        std::function<std::optional<Json>()> freshProof) {
  V2Answer a = co_await v2PostOnce(url, body, tlsSkipVerify);
  if (a.keyOfAnotherAccount) {
    // The wipe must come before freshProof, otherwise the new proof would be made with the key
    // that was just refused.
    DeviceSigning::wipeKey();
    std::optional<Json> fresh = freshProof();
    if (!fresh) co_return AuthError::of(AuthError::Kind::noDeviceKey);
    // insert replaces fields of the same name, so the old key, time and signature give way to the
    // new ones while the email, password or token stay in the body.
    for (auto it = fresh->begin(); it != fresh->end(); ++it) body.insert(it.key(), it.value());
    a = co_await v2PostOnce(url, body, tlsSkipVerify);
    // A second conflict is reported with the service's own words, and the key made for the retry
    // is kept.
    if (a.keyOfAnotherAccount) co_return AuthError::registrationFailed(*a.keyOfAnotherAccount);
  }
  if (a.error) co_return *a.error;
  co_return *a.object;
}

}  // namespace authv2

namespace {

using namespace authv2;

using Target = AuthService::Target;
using LoginResult = AuthService::LoginResult;
using RegisterResult = AuthService::RegisterResult;
using Json = QJsonObject;

// Paths as pointers, not arrays: g++ 12 cannot take an array argument inside co_await.
constexpr const char* kV2Login = "/auth/v2/login";
constexpr const char* kV2Register = "/auth/v2/register";
constexpr const char* kV2Google = "/auth/v2/google";

constexpr auto kLegacyTimeout = std::chrono::seconds(15);

// None and an empty string are treated alike: the field is left out of the request, not sent
// empty.
void putIfGiven(Json& o, const char* key, const std::optional<QString>& v) {
  if (v && !v->isEmpty()) o.insert(QLatin1String(key), *v);
}

// Marks a bootstrap request as key-first. It names the current key, or sends an empty string when
// there is none, but adds no time or signature as deviceBody does.
void addV2RealityFields(Json& o) {
  o.insert("v2", true);
  o.insert("deviceKey", DeviceSigning::currentKeyHex().value_or(QString()));
  o.insert("deviceName", deviceName());
  o.insert("platform", AppPlatform::name());
  o.insert("appVersion", AppVersion::shortVersion());
}

std::optional<Json> v2DeviceBody() { return deviceBody(ProofKind::enrol); }

// Joins the caller's fields with the enrolment proof and posts them. The address is checked first,
// so a bad one ends the call before anything is signed.
QCoro::Task<ServiceResult<Json>> v2Call(const Target& t, const char* path, Json fields) {
  std::optional<QUrl> url = callURL(t, path);
  if (!url) co_return AuthError::of(AuthError::Kind::invalidURL);
  std::optional<Json> device = v2DeviceBody();
  if (!device) co_return AuthError::of(AuthError::Kind::noDeviceKey);
  for (auto it = fields.begin(); it != fields.end(); ++it) device->insert(it.key(), it.value());
  // v2DeviceBody goes along as a function, not as a finished body, because a retry needs a proof
  // signed after the key was replaced.
  co_return co_await v2Post(*url, *device, t.tlsSkipVerify, v2DeviceBody);
}

// Approval is tested first, so an answer that also carries a userId still counts as pending.
ServiceResult<LoginResult> readV2Login(const ServiceResult<Json>& r) {
  if (!r.ok()) return r.error();
  const Json& o = r.value();
  if (isTrue(o, "requiresApproval")) return AuthError::of(AuthError::Kind::requiresApproval);
  // The presence of userId is enough, whatever its value: {"userId": null} signs in with user id
  // 0, while {} ends as noToken. The token stays empty because the device key takes its place.
  if (isTrue(o, "keyFirst") || o.contains(QLatin1String("userId"))) {
    return LoginResult{QString(), true, AuthService::int64(o.value("userId"))};
  }
  return AuthError::of(AuthError::Kind::noToken);
}

// A legacy answer: status first, then the object.
struct LegacyAnswer {
  int status = 0;
  Json object;
};

// The body is a copy, so the apiKey is added here without touching the caller's fields. The
// transport's error is returned unconverted, and each caller decides how to present it.
QCoro::Task<Outcome<LegacyAnswer, TransportError>> legacyPost(const QUrl& url, Json body,
                                                              bool tlsSkipVerify) {
  body.insert("apiKey", QString::fromLatin1(ServiceSettings::kClientAPIKey));
  HttpResult res =
      co_await AuthService::send(jsonPost(url, body, kLegacyTimeout), tlsSkipVerify, false);
  if (!res.ok()) co_return res.error();
  co_return LegacyAnswer{res->status, jsonObjectOrEmpty(res->body)};
}

// Used by registration and Google sign-in. It has no special case for 401, which login tests for
// itself; here a 401 without an error text becomes "HTTP 401".
std::optional<AuthError> legacyStatusError(const LegacyAnswer& a) {
  if (a.status == 0) return AuthError::of(AuthError::Kind::noToken);
  if (a.status < 200 || a.status > 299) {
    return AuthError::registrationFailed(
        optText(a.object, "error").value_or(QStringLiteral("HTTP %1").arg(a.status)));
  }
  return std::nullopt;
}

}  // namespace

bool AuthService::keyFirstEnabled() {
  QJsonValue v = Preferences::standard().value(QStringLiteral("keyFirst"));
  // A missing value, or one that is not a boolean, means key-first is on; only a stored false
  // selects the legacy road.
  return v.isBool() ? v.toBool() : true;
}

// Reads an id sent either as a number or as text. Whatever cannot be read gives 0, so callers
// cannot tell a bad id from a real 0.
qint64 AuthService::int64(const QJsonValue& v) {
  if (v.isDouble()) {
    double d = v.toDouble();
    // Converting a double outside the range of qint64 is undefined in C++, so such values and NaN,
    // the one value with d != d, are turned away before the cast. The cast drops a fraction: 42.9
    // gives 42.
    if (d >= 9.2233720368547748e18 || d < -9.2233720368547758e18 || d != d) return 0;
    return static_cast<qint64>(d);
  }
  if (v.isString()) {
    QString s = v.toString();
    if (s.isEmpty()) return 0;
    int i = (s[0] == QLatin1Char('+') || s[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == s.size()) return 0;
    // toLongLong would accept surrounding spaces, so the characters are checked first: "-7" gives
    // -7, while " 7", "7a" and a lone "+" give 0.
    for (int k = i; k < s.size(); ++k) {
      if (s[k] < QLatin1Char('0') || s[k] > QLatin1Char('9')) return 0;
    }
    bool ok = false;
    qint64 n = s.toLongLong(&ok, 10);
    // Digits too many for 64 bits pass the loop above, but toLongLong reports the overflow and the
    // result is 0.
    return ok ? n : 0;
  }
  return 0;
}

QCoro::Task<ServiceResult<AuthService::LoginResult>> AuthService::login(
    Target t, QString email, QString password, std::optional<QString> totpCode,
    std::optional<QString> sessionId) {
  Json fields{{"email", email}, {"password", password}};
  putIfGiven(fields, "totpCode", totpCode);
  putIfGiven(fields, "sessionId", sessionId);

  if (t.reality) {
    // The preference only adds fields to the bootstrap request. The answer decides the result, so
    // a plain accessToken is accepted even when key-first was asked for.
    if (keyFirstEnabled()) addV2RealityFields(fields);
    ServiceResult<Json> r = co_await realityBootstrap(t.server, *t.reality, fields);
    if (!r.ok()) co_return r.error();
    const Json& o = r.value();
    if (isTrue(o, "requires2FA")) co_return AuthError::requires2FA(textOr(o, "sessionId"));
    if (isTrue(o, "keyFirst")) co_return LoginResult{QString(), true, int64(o.value("userId"))};
    if (QString tok = textOr(o, "accessToken"); !tok.isEmpty())
      co_return LoginResult{tok, false, 0};
    co_return AuthError::of(AuthError::Kind::noToken);
  }
  if (keyFirstEnabled()) co_return readV2Login(co_await v2Call(t, kV2Login, fields));

  std::optional<QUrl> url = callURL(t, "/auth/login");
  if (!url) co_return AuthError::of(AuthError::Kind::invalidURL);
  auto res = co_await legacyPost(*url, fields, t.tlsSkipVerify);
  // The legacy sign-in passes the transport's error up as it is.
  if (!res.ok()) co_return res.error();
  const LegacyAnswer& a = res.value();
  // The status is judged before the object, so an error page with a strange body is reported by
  // its status and never searched for a token.
  if (a.status == 0) co_return AuthError::of(AuthError::Kind::noToken);
  if (a.status == 401) co_return AuthError::of(AuthError::Kind::invalidCredentials);
  if (a.status < 200 || a.status > 299) co_return AuthError::serverError(a.status);
  if (isTrue(a.object, "requiresApproval"))
    co_return AuthError::of(AuthError::Kind::requiresApproval);
  if (isTrue(a.object, "requires2FA"))
    co_return AuthError::requires2FA(textOr(a.object, "sessionId"));
  // An accessToken that is not text, such as 42, counts as absent and ends as noToken.
  if (QString tok = textOr(a.object, "accessToken"); !tok.isEmpty())
    co_return LoginResult{tok, false, 0};
  co_return AuthError::of(AuthError::Kind::noToken);
}

QCoro::Task<ServiceResult<AuthService::RegisterResult>> AuthService::registerAccount(
    Target t, QString email, QString password, std::optional<QString> firstName,
    std::optional<QString> lastName) {
  Json fields{{"email", email}, {"password", password}};
  // A pending account is a success without a token. The token is none here, whereas a key-first
  // registration returns an empty but present one, so callers can tell the two apart.
  auto pending = [](const Json& o) {
    return RegisterResult{std::nullopt, optText(o, "message"), false};
  };

  if (t.reality) {
    // The bootstrap has no path to tell registration from sign-in, so this flag does it.
    fields.insert("register", true);
    putIfGiven(fields, "firstName", firstName);
    putIfGiven(fields, "lastName", lastName);
    if (keyFirstEnabled()) addV2RealityFields(fields);
    ServiceResult<Json> r = co_await realityBootstrap(t.server, *t.reality, fields);
    if (!r.ok()) co_return r.error();
    const Json& o = r.value();
    if (isTrue(o, "requiresApproval")) co_return pending(o);
    if (isTrue(o, "keyFirst")) co_return RegisterResult{QString(), std::nullopt, true};
    if (QString tok = textOr(o, "accessToken"); !tok.isEmpty()) {
      co_return RegisterResult{tok, std::nullopt, false};
    }
    co_return AuthError::of(AuthError::Kind::noToken);
  }
  putIfGiven(fields, "firstName", firstName);
  putIfGiven(fields, "lastName", lastName);
  if (keyFirstEnabled()) {
    ServiceResult<Json> r = co_await v2Call(t, kV2Register, fields);
    if (!r.ok()) co_return r.error();
    const Json& o = r.value();
    if (isTrue(o, "requiresApproval")) co_return pending(o);
    // As in readV2Login, a userId alone proves the account was made; the id itself is not passed
    // on, because RegisterResult is filled without it.
    if (isTrue(o, "keyFirst") || o.contains(QLatin1String("userId"))) {
      co_return RegisterResult{QString(), std::nullopt, true};
    }
    co_return AuthError::of(AuthError::Kind::noToken);
  }
  std::optional<QUrl> url = callURL(t, "/auth/register");
  if (!url) co_return AuthError::of(AuthError::Kind::invalidURL);
  auto res = co_await legacyPost(*url, fields, t.tlsSkipVerify);
  if (!res.ok()) co_return AuthError::network(res.error());
  if (auto e = legacyStatusError(res.value())) co_return *e;
  const Json& o = res->object;
  // Approval comes before the token, so a pending answer is not mistaken for one that lacks its
  // token.
  if (isTrue(o, "requiresApproval")) co_return pending(o);
  if (QString tok = textOr(o, "accessToken"); !tok.isEmpty()) {
    co_return RegisterResult{tok, std::nullopt, false};
  }
  co_return AuthError::of(AuthError::Kind::noToken);
}

QCoro::Task<ServiceResult<AuthService::LoginResult>> AuthService::google(QString idToken,
                                                                         Target t) {
  if (t.reality) {
    // The bootstrap request keeps its email and password fields, both empty, and carries the
    // Google token beside them. The same token is called idToken on the device-key road and
    // credential on the legacy one.
    Json fields{{"email", QString()}, {"password", QString()}, {"googleCredential", idToken}};
    if (keyFirstEnabled()) addV2RealityFields(fields);
    ServiceResult<Json> r = co_await realityBootstrap(t.server, *t.reality, fields);
    if (!r.ok()) co_return r.error();
    const Json& o = r.value();
    if (isTrue(o, "keyFirst")) co_return LoginResult{QString(), true, int64(o.value("userId"))};
    if (QString tok = textOr(o, "accessToken"); !tok.isEmpty())
      co_return LoginResult{tok, false, 0};
    co_return AuthError::of(AuthError::Kind::noToken);
  }
  if (keyFirstEnabled()) {
    Json fields{{"idToken", idToken}};
    co_return readV2Login(co_await v2Call(t, kV2Google, fields));
  }
  std::optional<QUrl> url = callURL(t, "/auth/google");
  if (!url) co_return AuthError::of(AuthError::Kind::invalidURL);
  Json fields{{"credential", idToken}};
  auto res = co_await legacyPost(*url, fields, t.tlsSkipVerify);
  if (!res.ok()) co_return AuthError::network(res.error());
  // Any status outside 2xx ends here, so the token is read only from a successful answer.
  if (auto e = legacyStatusError(res.value())) co_return *e;
  if (QString tok = textOr(res->object, "accessToken"); !tok.isEmpty()) {
    co_return LoginResult{tok, false, 0};
  }
  co_return AuthError::of(AuthError::Kind::noToken);
}
