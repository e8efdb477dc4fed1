// The application's client of the service's /access/ API: the account's own devices, its
// guests and invites, buying time from the wallet, the pay methods of a country and the
// bypass-profile exchange, plus the records of the share quote and a web checkout.
//
// Every call goes through request(), which frames, signs (Norvane-Device), sends over the
// service transport and maps refusals to AccessError. Calls are coroutines on the Qt loop that
// keep no state; money is always minor units in 64-bit integers beside a currency code.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/Outcome.h"
#include "app/core/BypassSync.h"

struct AccessError {
  enum class Kind {
    http,
    network,
    invalidURL,
    unauthorized,
    insufficientFunds,
    insufficientEntitlement,
    noEntitlementWindow,
    billingUnavailable,
    keypairAuthDisabled,
    notFound,
  };
  Kind kind;
  int status = 0;        // http
  QString body;          // http: the answer as UTF-8 text
  TransportError cause;  // network

  static AccessError http(int status, QString body) { return {Kind::http, status, body}; }
  static AccessError network(TransportError e) { return {Kind::network, 0, {}, std::move(e)}; }
  static AccessError of(Kind k) { return {k}; }

  bool is(Kind k) const { return kind == k; }
  // The text a window shows; every case but http and network through L().
  QString errorDescription() const;
};

// The kinds of /access/ call whose windows show a failure's text. The generic description
// speaks of billing for every 503 and says "Already gone" for every 404, which reads wrong for a
// call that has nothing to do with billing or with taking something away.
enum class AccessCall {
  accessLists,  // the account's guests and invites
  removal,      // revoking a guest, cancelling an invite
  networks,     // /access/networks
  createInvite,
  extendSelf,  // buying time for the account itself from the wallet
  checkout,
};

// The text the window of that call shows for the failure.
QString describeFailure(AccessCall call, const AccessError& error);

template <class T>
using AccessResult = Outcome<T, AccessError>;

namespace AdminAPIService {

struct Invite {
  QString token, name;
  double grantHours = 0;
  QString sku, expiresAt, networkId;
  bool operator==(const Invite&) const = default;
};

// A guest key that may connect.
struct AuthorizedKey {
  QString pubKey, name, expiresAt;
  bool operator==(const AuthorizedKey&) const = default;
};

}  // namespace AdminAPIService

namespace AccessAPIService {

// One of the account's own devices.
struct OwnDevice {
  QString key, address;
  std::optional<QDateTime> lastSeen;
  bool revoked = false;
  bool online = false;
  bool operator==(const OwnDevice&) const = default;
};

struct SelfPurchase {
  QString sku;
  int days = 0;
  QString validUntil;
  qint64 priceMinor = 0;
  QString currency;
};

struct PayMethod {
  QString id, kind, title, bankCode;
  bool operator==(const PayMethod&) const = default;
};

struct PayCatalog {
  QString currency = QStringLiteral("EUR");
  QList<qint64> topupPresetsMinor{500, 1000, 2000};
  QList<PayMethod> methods;
};

// One pack of VPN time.
struct ShareSKU {
  QString id;
  int days = 1;
  qint64 priceMinor = 0;
  bool operator==(const ShareSKU&) const = default;
  // "7 days" for "week", "30 days" for "month", "1 day" for any other id; through L().
  QString title() const;
};

// The account's billing standing, from the configuration answer's "share" object.
struct Quote {
  bool canShare = false;
  QString currency = QStringLiteral("EUR");
  qint64 balanceMinor = 0;
  bool walletReady = false;
  QList<ShareSKU> skus = fallback();
  QString validUntil;  // the service's ISO 8601 text; empty: no time limit

  static QList<ShareSKU> fallback();
  // The whole configuration answer in (none: the default quote).
  static Quote parse(const std::optional<QJsonObject>& config);
  // The pack with that id (exact), else the first pack; fallback() when skus is empty.
  ShareSKU sku(const QString& id) const;
  QList<ShareSKU> packs() const { return skus.isEmpty() ? fallback() : skus; }
  // An ISO 8601 time as a medium date and short time in the application language; any other
  // text unchanged.
  static QString formatUntil(const QString& text);
};

struct CheckoutSession {
  QString merchantRef, checkoutUrl, status;
  bool paid = false, applied = false, failed = false;
  QString sku, intent, validUntil;
};

// The access request routine. path begins with "/" and may carry a query; service-provided
// values inside it must already be encoded (pathSegment). Success: the answer's JSON object or
// array, or null for an empty or non-JSON body.
QCoro::Task<AccessResult<QJsonValue>> request(QString baseURL, QString path, QByteArray method,
                                              QString token, std::optional<QJsonObject> body,
                                              bool tlsSkipVerify);

QCoro::Task<AccessResult<QList<OwnDevice>>> listMyDevices(QString baseURL, QString token,
                                                          bool tlsSkipVerify);
QCoro::Task<AccessResult<QList<AdminAPIService::AuthorizedKey>>> listDevices(QString baseURL,
                                                                             QString token,
                                                                             bool tlsSkipVerify);
QCoro::Task<AccessResult<QList<AdminAPIService::Invite>>> listInvites(QString baseURL,
                                                                      QString token,
                                                                      bool tlsSkipVerify);
QCoro::Task<AccessResult<AdminAPIService::Invite>> createInvite(QString baseURL, QString token,
                                                                QString name, QString sku,
                                                                QString payFrom, bool tlsSkipVerify,
                                                                QString networkId = {});
QCoro::Task<AccessResult<SelfPurchase>> extendSelf(QString baseURL, QString token, QString sku,
                                                   bool tlsSkipVerify);
QCoro::Task<AccessResult<PayCatalog>> listPayMethods(QString baseURL, QString token,
                                                     QString country, bool tlsSkipVerify);
// A decoding failure is reported as http(0, the decoder's complaint).
QCoro::Task<AccessResult<BypassSyncAnswer>> syncBypassProfiles(QString baseURL, QString token,
                                                               BypassSyncBook profiles,
                                                               bool tlsSkipVerify);

// Removals of a guest key and of an invite: the id is sent as one encoded path segment.
QCoro::Task<AccessResult<QJsonValue>> revokeDevice(QString baseURL, QString token, QString pubKey,
                                                   bool tlsSkipVerify);
QCoro::Task<AccessResult<QJsonValue>> cancelInvite(QString baseURL, QString token,
                                                   QString inviteToken, bool tlsSkipVerify);

// One of "EE", "LV", "LT", "FI", "PL"; "EE" for anything else.
QString payCountry(const std::optional<QString>& code);
CheckoutSession parseCheckout(const QJsonValue& value);
// The service's time text with every fraction of a second dropped, read as ISO 8601.
std::optional<QDateTime> parseServerDate(const QString& text);
// A service-provided value as one path segment: everything outside the unreserved set
// percent-encoded, "/" included.
QString pathSegment(const QString& value);

// Number readers of the answers: integral numbers as they are, fractions truncated toward
// zero, true 1, false 0, anything else (texts included) the fallback. Out of range saturates.
qint64 int64(const QJsonValue& value);
int intOr(const QJsonValue& value, int fallback);

}  // namespace AccessAPIService
