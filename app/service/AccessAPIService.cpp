// The access request routine and the typed /access/ calls.
#include "app/service/AccessAPIService.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "app/core/DeviceSigning.h"
#include "app/core/L.h"
#include "app/service/AuthService.h"
#include "app/service/ServiceJson.h"
#include "app/service/SessionWatch.h"

namespace AccessAPIService {

namespace {

// Set on the request object, which the second attempt in request() reuses, so both attempts carry
// the same limit.
constexpr auto kTimeout = std::chrono::seconds(15);

// Expects a status outside 200 to 299. request() has already dealt with transport errors and
// status 0 before it calls this.
AccessError mapStatus(const HttpResponse& r) {
  using K = AccessError::Kind;
  switch (r.status) {
    case 401:
      return AccessError::of(K::unauthorized);
    case 402: {
      // Status 402 stands for two shortages, told apart by the "error" field. A body that is not a
      // JSON object counts as missing wallet funds.
      QJsonDocument d = QJsonDocument::fromJson(r.body);
      const bool entitlement =
          d.isObject() && d.object().value("error") == QLatin1String("insufficient_entitlement");
      return AccessError::of(entitlement ? K::insufficientEntitlement : K::insufficientFunds);
    }
    case 404:
      return AccessError::of(K::notFound);
    case 409:
      return AccessError::of(K::noEntitlementWindow);
    case 412:
      return AccessError::of(K::keypairAuthDisabled);
    case 503:
      return AccessError::of(K::billingUnavailable);
    // Other statuses, such as 403 or 500, keep their number and text, which describeFailure reads
    // to choose its wording.
    default: {
      QString text = QString::fromUtf8(r.body);
      // Bytes that are not UTF-8 give no text rather than replacement characters.
      if (text.toUtf8() != r.body) text.clear();
      return AccessError::http(r.status, text);
    }
  }
}

// Elements of a list answer, or none when it is not an array of objects only.
std::optional<QList<QJsonObject>> objects(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  QList<QJsonObject> out;
  for (const QJsonValue& e : v.toArray()) {
    // A single element of another type rejects the whole list. The callers replace that with an
    // empty list, so a malformed list shows as no entries and not as an error.
    if (!e.isObject()) return std::nullopt;
    out.append(e.toObject());
  }
  return out;
}

// networkId is left unset here, and createInvite fills it in afterwards.
AdminAPIService::Invite inviteOf(const QJsonObject& o) {
  AdminAPIService::Invite i;
  i.token = textOr(o, "token");
  i.name = textOr(o, "name");
  i.sku = textOr(o, "sku");
  i.expiresAt = textOr(o, "expiresAt");
  const QJsonValue h = o.value("grantHours");
  // A missing grant or one sent as text becomes 0 hours.
  i.grantHours = h.isDouble() ? h.toDouble() : 0;
  return i;
}

// For a successful answer of the wrong shape. Status 0 marks that no HTTP failure status is behind
// it.
AccessError unexpected() { return AccessError::http(0, QStringLiteral("unexpected response")); }

}  // namespace

// Shared by all the calls below: it builds and signs the request, sends it and sorts the outcome
// into an error or a JSON value. Parameters are taken by value because the coroutine outlives the
// call expression, and references could dangle across co_await. Paths must start with "/" and
// already be encoded.
QCoro::Task<AccessResult<QJsonValue>> request(QString baseURL, QString path, QByteArray method,
                                              QString token, std::optional<QJsonObject> body,
                                              bool tlsSkipVerify) {
  // Slashes are stripped at both ends so that joining with the path gives exactly one between
  // them, even when the base ends in "//".
  QString base = baseURL;
  while (base.startsWith(QLatin1Char('/'))) base.remove(0, 1);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  // Strict parsing refuses a malformed address instead of repairing it. The host and scheme checks
  // also catch a bare name such as "localhost", which parses as a relative path.
  QUrl url(base + path, QUrl::StrictMode);
  if (base.isEmpty() || !url.isValid() || url.host().isEmpty() || url.scheme().isEmpty())
    co_return AccessError::of(AccessError::Kind::invalidURL);

  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = kTimeout;
  // A blank token sends no Authorization header at all, not an empty "Bearer".
  if (!token.trimmed().isEmpty()) req.setHeader("Authorization", "Bearer " + token.toUtf8());
  if (body) {
    req.setHeader("Content-Type", "application/json");
    req.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
  }
  // Signing comes after the method, URL and body are set, so it works on the finished request. The
  // result is kept because a corrected clock can only help a request that was signed.
  const bool signedHeader = AuthService::signRequest(req, QDateTime::currentSecsSinceEpoch());

  HttpResult res = co_await AuthService::send(req, tlsSkipVerify, false);
  // At most one repeat. If the refusal gives no server time or signing again fails, the first
  // answer stands, and a second 401 goes on to the normal handling below.
  if (res.ok() && res->status == 401 && signedHeader) {
    // The device clock may be off by more than the service allows: one more try with its time.
    if (std::optional<qint64> ts = AuthService::refusalServerTime(res.value());
        ts && AuthService::signRequest(req, *ts)) {
      res = co_await AuthService::send(req, tlsSkipVerify, false);
    }
  }
  // From here the order matters: res.value() is only valid once a transport error is ruled out,
  // and status 0 must not reach mapStatus as if the server had answered.
  if (!res.ok()) co_return AccessError::network(res.error());
  const HttpResponse& r = res.value();
  if (r.status == 0) co_return AccessError::http(0, QStringLiteral("no response"));
  // Placed after the repeat, so a refusal that the corrected time cured is not reported against
  // the session. It only notes the token, and the caller still gets the unauthorized error through
  // mapStatus.
  if (r.status == 401) SessionWatch::shared().noteRefused(token.trimmed());
  if (r.status < 200 || r.status > 299) co_return mapStatus(r);
  QJsonDocument doc = QJsonDocument::fromJson(r.body);
  if (doc.isObject()) co_return QJsonValue(doc.object());
  if (doc.isArray()) co_return QJsonValue(doc.array());
  // A successful answer with an empty or non-JSON body is a null value, not an error. List calls
  // read it as empty, while createInvite and extendSelf answer it with unexpected().
  co_return QJsonValue();
}

QCoro::Task<AccessResult<QList<OwnDevice>>> listMyDevices(QString baseURL, QString token,
                                                          bool tlsSkipVerify) {
  auto r = co_await request(baseURL, "/access/my-devices", "GET", token, {}, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  QList<OwnDevice> out;
  for (const QJsonObject& o : objects(r.value()).value_or(QList<QJsonObject>{})) {
    OwnDevice d;
    d.key = textOr(o, "key");
    d.address = textOr(o, "address");
    d.lastSeen = parseServerDate(textOr(o, "lastSeen"));
    d.revoked = isTrue(o, "revoked");
    d.online = isTrue(o, "online");
    out.append(d);
  }
  co_return out;
}

QCoro::Task<AccessResult<QList<AdminAPIService::AuthorizedKey>>> listDevices(QString baseURL,
                                                                             QString token,
                                                                             bool tlsSkipVerify) {
  auto r = co_await request(baseURL, "/access/devices", "GET", token, {}, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  QList<AdminAPIService::AuthorizedKey> out;
  for (const QJsonObject& o : objects(r.value()).value_or(QList<QJsonObject>{})) {
    // A key without an expiry in the answer is given the text "never".
    out.append(
        {textOr(o, "pubKey"), textOr(o, "name"), textOr(o, "expiresAt", QStringLiteral("never"))});
  }
  co_return out;
}

QCoro::Task<AccessResult<QList<AdminAPIService::Invite>>> listInvites(QString baseURL,
                                                                      QString token,
                                                                      bool tlsSkipVerify) {
  auto r = co_await request(baseURL, "/access/invites", "GET", token, {}, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  QList<AdminAPIService::Invite> out;
  for (const QJsonObject& o : objects(r.value()).value_or(QList<QJsonObject>{}))
    out.append(inviteOf(o));
  co_return out;
}

QCoro::Task<AccessResult<AdminAPIService::Invite>> createInvite(QString baseURL, QString token,
                                                                QString name, QString sku,
                                                                QString payFrom, bool tlsSkipVerify,
                                                                QString networkId) {
  QJsonObject body{{"name", name}, {"sku", sku}, {"payFrom", payFrom}};
  // The field is left out when no network was chosen, so the server does not receive an empty id.
  if (!networkId.isEmpty()) body.insert("networkId", networkId);
  auto r = co_await request(baseURL, "/access/invites", "POST", token, body, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  if (!r.value().isObject()) co_return unexpected();
  const QJsonObject o = r.value().toObject();
  AdminAPIService::Invite i = inviteOf(o);
  // When the answer does not name the network, the requested one is filled in, so the invite still
  // shows where it belongs.
  i.networkId = textOr(o, "networkId", networkId);
  co_return i;
}

QCoro::Task<AccessResult<SelfPurchase>> extendSelf(QString baseURL, QString token, QString sku,
                                                   bool tlsSkipVerify) {
  // The payment source is fixed to the wallet, which is why describeFailure words a shortage
  // differently for this call.
  QJsonObject body{{"sku", sku}, {"payFrom", "wallet"}};
  auto r = co_await request(baseURL, "/access/self", "POST", token, body, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  if (!r.value().isObject()) co_return unexpected();
  const QJsonObject o = r.value().toObject();
  SelfPurchase p;
  p.sku = textOr(o, "sku");
  // The type is checked before converting, so a number sent as text gives 0. The price below
  // follows the same rule.
  p.days = o.value("days").isDouble() ? intOr(o.value("days"), 0) : 0;
  p.validUntil = textOr(o, "validUntil");
  p.priceMinor = o.value("priceMinor").isDouble() ? int64(o.value("priceMinor")) : 0;
  p.currency = textOr(o, "currency");
  co_return p;
}

QCoro::Task<AccessResult<PayCatalog>> listPayMethods(QString baseURL, QString token,
                                                     QString country, bool tlsSkipVerify) {
  // An empty country is passed on as "none given", which leaves the choice of code to payCountry.
  const QString code = payCountry(country.isEmpty() ? std::nullopt : std::optional(country));
  auto r = co_await request(baseURL, "/access/pay-methods?country=" + code, "GET", token, {},
                            tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  PayCatalog c;
  // An answer that is not an object gives the default catalogue and counts as success, unlike in
  // createInvite.
  if (!r.value().isObject()) co_return c;
  const QJsonObject o = r.value().toObject();
  c.currency = textOr(o, "currency", QStringLiteral("EUR"));
  const QJsonValue presets = o.value("topupPresetsMinor");
  if (presets.isArray()) {
    QList<qint64> amounts;
    // The presets are taken whole or not at all: in [500, "x", 2000] the text stops the loop, and
    // the catalogue keeps its default amounts. An empty array is valid and replaces the defaults
    // with no amounts.
    bool numbers = true;
    for (const QJsonValue& v : presets.toArray()) {
      if (!v.isDouble()) {
        numbers = false;
        break;
      }
      amounts.append(int64(v));
    }
    if (numbers) c.topupPresetsMinor = amounts;
  }
  for (const QJsonObject& m : objects(o.value("methods")).value_or(QList<QJsonObject>{})) {
    PayMethod pm{textOr(m, "id"), textOr(m, "kind"), {}, textOr(m, "bankCode")};
    // A method without an id is dropped. The title is set only after this check because it falls
    // back to the id.
    if (pm.id.isEmpty()) continue;
    pm.title = textOr(m, "title", pm.id);
    c.methods.append(pm);
  }
  co_return c;
}

QCoro::Task<AccessResult<BypassSyncAnswer>> syncBypassProfiles(QString baseURL, QString token,
                                                               BypassSyncBook profiles,
                                                               bool tlsSkipVerify) {
  // The whole book is sent in one request, and the answer comes back as a single value.
  const QJsonObject body = jsonObjectOrEmpty(BypassSyncBody{profiles}.toJson());
  auto r = co_await request(baseURL, "/access/bypass-profiles", "POST", token, body, tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  std::optional<BypassSyncAnswer> a;
  // The parsed object is written out again because fromJson is given JSON text. A wrong shape and
  // an answer it cannot read both leave the optional empty and end in the same error.
  if (r.value().isObject())
    a = BypassSyncAnswer::fromJson(QJsonDocument(r.value().toObject()).toJson());
  if (!a) co_return AccessError::http(0, QStringLiteral("The data couldn’t be read."));
  co_return *a;
}

QCoro::Task<AccessResult<QJsonValue>> revokeDevice(QString baseURL, QString token, QString pubKey,
                                                   bool tlsSkipVerify) {
  // The key goes through pathSegment because a raw "/" in it would split the path. The value may
  // be null on success, so callers should test ok() and not the content.
  co_return co_await request(baseURL, "/access/devices/" + pathSegment(pubKey), "DELETE", token, {},
                             tlsSkipVerify);
}

// token authorises the call, while inviteToken names the invite to cancel. Both are strings, so
// swapping them would still compile.
QCoro::Task<AccessResult<QJsonValue>> cancelInvite(QString baseURL, QString token,
                                                   QString inviteToken, bool tlsSkipVerify) {
  co_return co_await request(baseURL, "/access/invites/" + pathSegment(inviteToken), "DELETE",
                             token, {}, tlsSkipVerify);
}

}  // namespace AccessAPIService

QString AccessError::errorDescription() const {
  switch (kind) {
    case Kind::http:
      // The body is inserted last, so a "%1" inside the server's text is not taken for a
      // placeholder.
      return QStringLiteral("HTTP %1: %2").arg(status).arg(body);
    case Kind::network:
      return serviceFailureText(cause);
    case Kind::invalidURL:
      return L("Invalid server address");
    case Kind::unauthorized:
      return L("Session expired — sign in again");
    case Kind::insufficientFunds:
      return L("Not enough wallet balance. Open Pay, or share from remaining VPN time.");
    case Kind::insufficientEntitlement:
      return L("Not enough remaining VPN time for this pack.");
    case Kind::noEntitlementWindow:
      return L("Your VPN has no time limit to transfer. Pay from the wallet instead.");
    case Kind::billingUnavailable:
      return L("Billing is not configured on this server yet");
    case Kind::keypairAuthDisabled:
      return L("Server wasn't started with -authorized-keys — device-key auth is disabled");
    case Kind::notFound:
      return L("Already gone");
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

// Gives a failure the wording that fits the action. Network failures are settled first for all
// calls. After that a case returns only where the general text would mislead, and everything that
// breaks out of the switch gets errorDescription().
QString describeFailure(AccessCall call, const AccessError& e) {
  using K = AccessError::Kind;
  // The two list windows have a Refresh button; the others try again with their own action.
  if (e.is(K::network))
    return serviceFailureText(e.cause, call == AccessCall::networks || call == AccessCall::accessLists
                                           ? RetryHint::refresh
                                           : RetryHint::tryAgain);
  switch (call) {
    case AccessCall::networks:
      // Tested before the service's own words, so a 403 gives this sentence even when the answer
      // has a body.
      if (e.is(K::http) && e.status == 403)
        return L("Sign in again: the server did not accept this device's sign-in.");
      // The service's own words, when it gave some.
      if (e.is(K::http) && !e.body.trimmed().isEmpty()) return e.body.trimmed();
      if (e.is(K::billingUnavailable))
        return L("Networks are not available right now. Try again in a minute.");
      if (e.is(K::notFound)) return L("That network is no longer there.");
      break;
    case AccessCall::accessLists:
      if (e.is(K::billingUnavailable))
        return L("Access lists are not available right now. Try again in a minute.");
      if (e.is(K::notFound)) return L("This server does not manage shared access.");
      break;
    // Only the billing case is reworded. A 404 falls through to "Already gone", which suits a
    // removal.
    case AccessCall::removal:
      if (e.is(K::billingUnavailable))
        return L("The server cannot take access away right now. Try again in a minute.");
      break;
    case AccessCall::extendSelf:
      // Sharing from the remaining time is no way to buy time for oneself.
      if (e.is(K::insufficientFunds)) return L("Not enough wallet balance. Open Pay to add money.");
      break;
    // No wording of their own: the general shortage text, with its hint at sharing from remaining
    // time, fits an invite.
    case AccessCall::createInvite:
    case AccessCall::checkout:
      break;
  }
  return e.errorDescription();
}
