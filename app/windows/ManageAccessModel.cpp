/*
 * Loads the account's devices, guests and invites into members the view reads after changed(), and
 * turns grants and times into text. refresh() is the one place that fills the lists; revoke() and
 * cancel() send their request and pass the answer to afterRemoval(), which loads everything again
 * on success. The account is read from AccessHooks for each operation rather than kept. After an
 * await the model may be gone, so a QPointer is checked before members are touched.
 */
#include "app/windows/ManageAccessModel.h"

#include <QPointer>
#include <algorithm>
#include <cmath>

#include "app/core/L.h"
#include "app/service/AccessFormat.h"
#include "app/windows/AccessHooks.h"

namespace A = AccessAPIService;

bool ManageAccessModel::hasAccount() const { return AccessHooks::account().hasAccount; }

QString ManageAccessModel::formatHours(double hours) {
  // Written as a negation so that NaN, for which each comparison is false, ends here along with
  // zero and negative values.
  if (!(hours > 0)) return QStringLiteral("?");
  // Beyond any real grant: no defined text, and no undefined conversion either.
  if (!std::isfinite(hours) || hours >= 9.2e18) return QStringLiteral("?");
  // Whole days are shown as days, the rest as hours: 48 leaves no remainder and gives "2d", 36
  // leaves 12 and gives "36h".
  if (std::fmod(hours, 24.0) != 0) return L("%@h", QString::number(static_cast<qint64>(hours)));
  return L("%@d", QString::number(static_cast<qint64>(hours / 24)));
}

// A known sku decides the text alone, whatever grantHours says. Otherwise the result may be "?",
// which the view's invite line tests for to leave the grant out.
QString ManageAccessModel::grantLabel(const AdminAPIService::Invite& i) {
  if (i.sku == QLatin1String("day")) return L("1 day");
  if (i.sku == QLatin1String("week")) return L("7 days");
  if (i.sku == QLatin1String("month")) return L("30 days");
  return formatHours(i.grantHours);
}

QString ManageAccessModel::expiryLabel(const QString& expiresAt) {
  if (expiresAt == QLatin1String("never")) return L("never expires");
  return L("expires %@", A::Quote::formatUntil(expiresAt));
}

QString ManageAccessModel::relative(const QDateTime& t) {
  return AccessFormat::relative(t, QDateTime::currentDateTimeUtc());
}

QCoro::Task<> ManageAccessModel::refresh() {
  QPointer<ManageAccessModel> self(this);
  // The lists and loadGeneration_ stay as they are, so the view does not rebuild its rows.
  if (!hasAccount()) {
    errorMsg_ = L("Sign in with an account to share access");
    emit changed();
    co_return;
  }
  isLoading_ = true;
  errorMsg_.reset();
  thisAddress_ = AccessHooks::thisDeviceAddress();
  emit changed();
  AccessHooks::Account a = AccessHooks::account();
  auto mine = co_await A::listMyDevices(a.baseURL, a.token, a.tlsSkipVerify);
  if (!self) co_return;
  std::optional<QList<A::OwnDevice>> devices;
  if (mine.ok()) devices = mine.value();
  // Read again, as the session may have changed while the first request was waiting.
  a = AccessHooks::account();
  // Both tasks are created before either is awaited, so the two requests run side by side.
  auto guestsTask = A::listDevices(a.baseURL, a.token, a.tlsSkipVerify);
  auto invitesTask = A::listInvites(a.baseURL, a.token, a.tlsSkipVerify);
  auto guests = co_await std::move(guestsTask);
  // Awaited also after the guests failed, so no request outlives its task; its result is unused.
  auto invites = co_await std::move(invitesTask);
  // When both fail, the guests' error is the one reported.
  std::optional<AccessError> failure;
  if (!guests.ok())
    failure = guests.error();
  else if (!invites.ok())
    failure = invites.error();
  if (!self) co_return;
  // A failed device request is not counted as a failure: the list becomes empty of value and the
  // view leaves its section out.
  myDevices_ = devices;
  // The service lists devices bound to the account by their key; a token session binds none,
  // and "No devices" would deny the one in the user's hands.
  const bool listed = devices && thisAddress_ &&
                      std::any_of(devices->begin(), devices->end(),
                                  [&](const A::OwnDevice& d) { return d.address == *thisAddress_; });
  if (devices && !a.keySession && !listed)
    devicesNote_ = L("This device signed in with a password or Google rather than its own key, "
                     "so it is not listed. To list it, turn on “Sign in with device key” in "
                     "Settings, then sign out and sign in again.");
  else
    devicesNote_.reset();
  loadFailed_ = failure.has_value();
  // Guests and invites are replaced together or not at all: if only the invites fail, the guests
  // just fetched are dropped too and the earlier rows stay.
  if (!failure) {
    keys_ = guests.value();
    invites_ = invites.value();
  } else {
    errorMsg_ = describeFailure(AccessCall::accessLists, *failure);
  }
  // Raised after a failed load as well, because the view rebuilds on a new number and which
  // sections it shows depends on loadFailed_.
  ++loadGeneration_;
  isLoading_ = false;
  emit changed();
}

// A refused removal leaves lists and generation alone, so the row stays in place under the error.
QCoro::Task<> ManageAccessModel::afterRemoval(AccessResult<QJsonValue> r) {
  if (r.ok()) {
    co_await refresh();
  } else {
    errorMsg_ = describeFailure(AccessCall::removal, r.error());
    emit changed();
  }
}

// The key is taken by value: the coroutine keeps its own copy while a reload replaces keys_.
QCoro::Task<> ManageAccessModel::revoke(AdminAPIService::AuthorizedKey key) {
  QPointer<ManageAccessModel> self(this);
  const AccessHooks::Account a = AccessHooks::account();
  auto r = co_await A::revokeDevice(a.baseURL, a.token, key.pubKey, a.tlsSkipVerify);
  if (self) co_await afterRemoval(std::move(r));
}

QCoro::Task<> ManageAccessModel::cancel(AdminAPIService::Invite invite) {
  QPointer<ManageAccessModel> self(this);
  const AccessHooks::Account a = AccessHooks::account();
  auto r = co_await A::cancelInvite(a.baseURL, a.token, invite.token, a.tlsSkipVerify);
  // Noted before the check on self, so it is recorded even if the window closed during the
  // request.
  if (r.ok()) AccessHooks::noteInviteCancelled(invite.token);
  if (self) co_await afterRemoval(std::move(r));
}
