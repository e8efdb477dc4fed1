// The "Share Access" window's state: a single-use invite for another device (paid from the
// wallet or from the user's own remaining time), its link and QR code, and buying the user's
// own time from the wallet. The billing quote comes with the configuration answer.
//
// Main thread. Invites and purchases cannot overlap (the view disables their buttons while
// loading); a quote fetch may overlap them and the last answer sets the quote.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <optional>

#include "app/core/NetworkOption.h"
#include "app/service/AccessAPIService.h"

class ShareAccessModel : public QObject {
  Q_OBJECT
 public:
  explicit ShareAccessModel(QObject* parent = nullptr);

  QString server, name;
  QString selectedSku = QStringLiteral("day");
  QString selectedPayFrom = QStringLiteral("wallet");
  // Empty: no network, the invite gives VPN access only.
  QString selectedNetworkId;

  bool isLoading() const { return isLoading_; }
  std::optional<QString> errorMsg() const { return errorMsg_; }
  const std::optional<AdminAPIService::Invite>& invite() const { return invite_; }
  const std::optional<QImage>& qrImage() const { return qrImage_; }
  const AccessAPIService::Quote& quote() const { return quote_; }

  bool hasAccount() const;
  bool canGenerate() const;
  QString quoteLabel() const;
  QString entitlementLabel() const;
  QString skuLabel(const AccessAPIService::ShareSKU& sku) const;
  QString money(qint64 minor) const;
  QList<NetworkOption> accountNetworks() const;
  // The network's stored name, else its id.
  QString networkName(const QString& id) const;

  // Whether the invite shown can still be redeemed, as far as this window knows: withdrawn in
  // Manage Access, no longer pending at the service (used, or withdrawn elsewhere), or past its
  // time. The window keeps showing whose invite it was, without its QR code and link.
  enum class InviteStatus { usable, cancelled, gone, expired };
  InviteStatus inviteStatus(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // What the window says in place of an invite that cannot be used; none while it can.
  std::optional<QString> inviteNotice(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // Asks the service whether the invite shown is still pending (the window runs it when shown).
  QCoro::Task<> checkInvite();

  QCoro::Task<> refreshQuote();
  QCoro::Task<> generate();
  QCoro::Task<> extendSelf();
  // "norvanetunnel://join?token=...&server=...&name=...[&network=...][&coord=...]", every
  // value percent-encoded outside the unreserved set.
  QString joinLink(const AdminAPIService::Invite& invite) const;

 signals:
  void changed();

 private:
  bool isLoading_ = false;
  std::optional<QString> errorMsg_;
  std::optional<AdminAPIService::Invite> invite_;
  std::optional<QImage> qrImage_;
  bool inviteGone_ = false;  // the last check did not find it among the pending invites
  AccessAPIService::Quote quote_;
  bool quoteLoaded_ = false;  // no price known yet is not "free"
};
