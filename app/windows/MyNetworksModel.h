// The "My networks" window's state and operations: the account's private networks on the
// service (every operation one POST of {"op": ...} to /access/networks) and this Mac's
// membership, which lives only in the stored configuration.
//
// Main thread. Operations may overlap (row buttons stay usable while loading); each writes
// its result when it completes.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QObject>
#include <QUuid>
#include <optional>

#include "app/service/AccessAPIService.h"

class MyNetworksModel : public QObject {
  Q_OBJECT
 public:
  struct Member {
    QString id, name, address;
    bool online = false;
  };
  struct Network {
    QString id, name, kind, subnet;
    QList<Member> members;
  };
  struct Invite {
    QUuid id;
    QString network, link, expiresAt;
  };

  explicit MyNetworksModel(QObject* parent = nullptr) : QObject(parent) {}

  QString newName;
  QString newKind = QStringLiteral("mesh");

  const QList<Network>& networks() const { return networks_; }
  bool loaded() const { return loaded_; }
  // The last list asked for failed: what networks() holds may no longer be the account's.
  bool listFailed() const { return listFailed_; }
  bool isLoading() const { return isLoading_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  std::optional<Invite> invite() const { return invite_; }
  void closeInvite();

  // Names are read in lists, menus and titles: longer ones are refused before any request.
  static constexpr int kMaxNameLength = 64;
  static bool nameFits(const QString& name);

  bool hasAccount() const;
  bool canCreate() const;

  QCoro::Task<> refresh();
  QCoro::Task<> create();
  QCoro::Task<> rename(Network network, QString to);
  QCoro::Task<> remove(Network network);
  QCoro::Task<> makeInvite(Network network, QString deviceName);

  bool thisMac(const Network& network) const;
  void setThisMac(const Network& network, bool on);
  // Whether the service lists this device among the network's members: by the key it signs in
  // with, or by the key of the invite it joined with.
  bool listsThisDevice(const Network& network) const;
  // The line about this device under the member count, saying both what this device does
  // (thisMac) and whether the count includes it, so that the two never disagree.
  QString thisDeviceLine(const Network& network) const;

  // The list answer's networks; anything unusable gives none.
  static QList<Network> parseNetworks(const QJsonObject& answer);
  // "devices only · 10.0.0.0/24 · devices: 2, online 1".
  static QString summary(const Network& network);
  static QString describe(const AccessError& error);
  static QString formatDate(const QString& text);

 signals:
  void changed();

 private:
  QCoro::Task<AccessResult<QJsonObject>> call(QString op, QJsonObject body);
  QCoro::Task<> change(QString op, QJsonObject body);

  QList<Network> networks_;
  bool loaded_ = false;
  bool listFailed_ = false;
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
  std::optional<Invite> invite_;
};
