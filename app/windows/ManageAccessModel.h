// The "Manage Access" window's state: the account's own devices, its guests and its pending
// invites, with revoking a guest and cancelling an invite (no confirmation: they act at once).
//
// Main thread. Loads are not serialised; the one that finishes last sets the lists.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <optional>

#include "app/service/AccessAPIService.h"

class ManageAccessModel : public QObject {
  Q_OBJECT
 public:
  explicit ManageAccessModel(QObject* parent = nullptr) : QObject(parent) {}

  const QList<AdminAPIService::AuthorizedKey>& keys() const { return keys_; }
  const QList<AdminAPIService::Invite>& invites() const { return invites_; }
  const std::optional<QList<AccessAPIService::OwnDevice>>& myDevices() const { return myDevices_; }
  std::optional<QString> thisAddress() const { return thisAddress_; }
  // What the own-device list cannot show: this device, signed in with a password or Google
  // token rather than its own key, is not among the account's devices. None otherwise.
  std::optional<QString> devicesNote() const { return devicesNote_; }
  qint64 loadGeneration() const { return loadGeneration_; }
  // The last load of the guests and invites failed: the lists are what an earlier one left.
  bool loadFailed() const { return loadFailed_; }
  bool isLoading() const { return isLoading_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  bool hasAccount() const;

  QCoro::Task<> refresh();
  QCoro::Task<> revoke(AdminAPIService::AuthorizedKey key);
  QCoro::Task<> cancel(AdminAPIService::Invite invite);

  static QString formatHours(double hours);
  static QString grantLabel(const AdminAPIService::Invite& invite);
  static QString relative(const QDateTime& t);
  // A guest's "expires" line: the service's time as a local date, and its "never" in words.
  static QString expiryLabel(const QString& expiresAt);

 signals:
  void changed();

 private:
  QCoro::Task<> afterRemoval(AccessResult<QJsonValue> r);

  QList<AdminAPIService::AuthorizedKey> keys_;
  QList<AdminAPIService::Invite> invites_;
  std::optional<QList<AccessAPIService::OwnDevice>> myDevices_;
  std::optional<QString> thisAddress_;
  std::optional<QString> devicesNote_;
  qint64 loadGeneration_ = 0;
  bool loadFailed_ = false;
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
};
