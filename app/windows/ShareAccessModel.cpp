/*
 * Makes invites, tracks whether the one shown still works, and buys the user's own time, with
 * prices and balance taken from a quote. generate() and extendSelf() raise the loading flag, call
 * the service, publish the result through changed() and then fetch the quote again, since both can
 * move money or time. checkInvite() compares the shown invite with the service's pending list and
 * drops its QR code once it is missing. Every step after a wait first checks that the model still
 * exists, as the window may have closed.
 */
#include "app/windows/ShareAccessModel.h"

#include <QPointer>

#include "app/core/L.h"
#include "app/service/AccessFormat.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountStore.h"
#include "app/windows/QRCode.h"

namespace A = AccessAPIService;

namespace {
// The encoded form is pure ASCII, so Latin-1 loses nothing. A "&" in a name becomes "%26" and
// cannot start a new parameter of the link.
QString encoded(const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); }
}  // namespace

ShareAccessModel::ShareAccessModel(QObject* parent) : QObject(parent) {
  const TunnelConfig c = AccountStore::config();
  server = c.server;
  // No network until the user picks one: an invite shares only what was chosen for it.
}

bool ShareAccessModel::hasAccount() const { return AccessHooks::account().hasAccount; }

bool ShareAccessModel::canGenerate() const {
  return !isLoading_ && hasAccount() && !server.isEmpty() && !name.isEmpty();
}

QString ShareAccessModel::money(qint64 minor) const {
  return AccessFormat::money(minor, quote_.currency);
}

QList<NetworkOption> ShareAccessModel::accountNetworks() const {
  return AccountStore::config().networks();
}

// An unknown id or an empty stored name leaves the id. Forty characters stay whole; 41 become 39
// plus the ellipsis, again 40.
QString ShareAccessModel::networkName(const QString& id) const {
  QString name = id;
  for (const NetworkOption& n : accountNetworks())
    if (n.id == id && !n.name.isEmpty()) name = n.name;
  // It is read inside a sentence; a name of any length must not push the sentence away.
  return name.size() > 40 ? name.left(39) + QChar(0x2026) : name;
}

// The order of the cases matters: paying from remaining time needs no price, so it is settled
// before the quote is known to be loaded. Sharing is called free only after a loaded quote shows
// no pack with a price above zero.
QString ShareAccessModel::quoteLabel() const {
  if (!hasAccount()) return L("Sign in with an account to share access");
  if (selectedPayFrom == QLatin1String("entitlement") && !quote_.validUntil.isEmpty())
    return L("This invite will take %@ from your remaining VPN. Unused QR is restored.",
             quote_.sku(selectedSku).title());
  if (!quoteLoaded_) return L("Looking up the price…");
  const QList<A::ShareSKU> packs = quote_.packs();
  if (std::any_of(packs.begin(), packs.end(),
                  [](const A::ShareSKU& s) { return s.priceMinor > 0; }))
    return L("This invite will hold %@. Balance: %@. Unused QR is refunded.",
             money(quote_.sku(selectedSku).priceMinor), money(quote_.balanceMinor));
  return L("Sharing is free on this server.");
}

QString ShareAccessModel::entitlementLabel() const {
  // The Pay window's words: a purchase reads as more time, never as a new limit.
  if (quote_.validUntil.isEmpty()) return L("You have not bought VPN time yet.");
  return L("VPN time paid until %@", A::Quote::formatUntil(quote_.validUntil));
}

QString ShareAccessModel::skuLabel(const A::ShareSKU& s) const {
  if (s.priceMinor < 1) return s.title();
  return s.title() + QStringLiteral(" — ") + money(s.priceMinor);
}

// Cancelled is tested before gone because checkInvite() marks a cancelled invite as gone too, and
// the more exact word should win. With no invite the answer is usable, which makes inviteNotice()
// say nothing.
ShareAccessModel::InviteStatus ShareAccessModel::inviteStatus(const QDateTime& now) const {
  if (!invite_) return InviteStatus::usable;
  if (AccessHooks::inviteCancelled(invite_->token)) return InviteStatus::cancelled;
  if (inviteGone_) return InviteStatus::gone;
  // A time that cannot be read in either form does not expire the invite. The limit itself counts
  // as past: an expiry of 10:00:00Z is expired at exactly 10:00:00 UTC.
  QDateTime until = QDateTime::fromString(invite_->expiresAt, Qt::ISODateWithMs);
  if (!until.isValid()) until = QDateTime::fromString(invite_->expiresAt, Qt::ISODate);
  if (until.isValid() && until <= now) return InviteStatus::expired;
  return InviteStatus::usable;
}

std::optional<QString> ShareAccessModel::inviteNotice(const QDateTime& now) const {
  const QString who = invite_ ? invite_->name : QString();
  switch (inviteStatus(now)) {
    case InviteStatus::usable:
      return std::nullopt;
    case InviteStatus::cancelled:
      return L("The invite for “%@” was cancelled. Its link and QR code no longer work.", who);
    case InviteStatus::gone:
      return L("The invite for “%@” can no longer be used: it was redeemed or cancelled.", who);
    case InviteStatus::expired:
      return L("The invite for “%@” has expired. Its link and QR code no longer work.", who);
  }
  return std::nullopt;
}

QCoro::Task<> ShareAccessModel::checkInvite() {
  QPointer<ShareAccessModel> self(this);
  if (!invite_ || inviteGone_ || !hasAccount()) co_return;
  // Kept to recognise the invite after the wait: generate() may have put a new one in its place,
  // and the answer about the old one must not mark that as gone.
  const QString token = invite_->token;
  // A cancellation already known here needs no request to the service.
  if (!AccessHooks::inviteCancelled(token)) {
    const AccessHooks::Account a = AccessHooks::account();
    auto r = co_await A::listInvites(a.baseURL, a.token, a.tlsSkipVerify);
    // A failed list says nothing about the invite: it stays as it was.
    if (!self || !r.ok() || !invite_ || invite_->token != token || inviteGone_) co_return;
    if (std::any_of(r.value().begin(), r.value().end(),
                    [&](const AdminAPIService::Invite& i) { return i.token == token; }))
      co_return;
  }
  // invite_ itself stays, as the notice takes the name from it.
  inviteGone_ = true;
  qrImage_.reset();
  emit changed();
  // An unused invite withdrawn gave back what it held: the balance shown follows.
  co_await refreshQuote();
}

// Without an answer the former quote and choices stay as they are. The model may be deleted during
// the wait, so callers must not use members after awaiting this.
QCoro::Task<> ShareAccessModel::refreshQuote() {
  QPointer<ShareAccessModel> self(this);
  if (!hasAccount()) co_return;
  std::optional<A::Quote> q = co_await AccessHooks::fetchQuote();
  if (!self || !q) co_return;
  quote_ = *q;
  quoteLoaded_ = true;
  const QList<A::ShareSKU> packs = quote_.packs();
  // The chosen pack may be missing from the new quote; the first one offered then replaces it, so
  // the price shown belongs to a pack that exists.
  if (std::none_of(packs.begin(), packs.end(),
                   [&](const A::ShareSKU& s) { return s.id == selectedSku; }))
    selectedSku = packs.first().id;
  // With no paid time left to draw on, the choice falls back to the wallet; the view hides that
  // row in this case.
  if (quote_.validUntil.isEmpty()) selectedPayFrom = QStringLiteral("wallet");
  emit changed();
}

QCoro::Task<> ShareAccessModel::generate() {
  QPointer<ShareAccessModel> self(this);
  isLoading_ = true;
  errorMsg_.reset();
  emit changed();
  // What was asked for is kept, to be compared with the network in the answer.
  const QString networkId = selectedNetworkId;
  // One copy of the account serves both calls below, so a withdrawal goes to the account that
  // created the invite even if the session changed meanwhile.
  const AccessHooks::Account a = AccessHooks::account();
  auto r = co_await A::createInvite(a.baseURL, a.token, name, selectedSku, selectedPayFrom,
                                    a.tlsSkipVerify, networkId);
  if (!self) co_return;
  if (!r.ok()) {
    errorMsg_ = describeFailure(AccessCall::createInvite, r.error());
    isLoading_ = false;
    emit changed();
    co_return;
  }
  // Asked for none and given "net-home", the invite is withdrawn; given the network asked for, it
  // is kept. An answer that names no network passes, and joinLink() then uses the selected one.
  if (!r.value().networkId.isEmpty() && r.value().networkId != networkId) {
    // The service put the invite on a network the user did not choose (it takes the account's
    // first when none is named). Handing that out would share the network: the invite is
    // withdrawn at once, which also returns what it held.
    co_await A::cancelInvite(a.baseURL, a.token, r.value().token, a.tlsSkipVerify);
    if (!self) co_return;
    errorMsg_ = L("The service added the network “%@” to this invite, which you did not choose. "
                  "The invite was cancelled; choose that network to share it.",
                  networkName(r.value().networkId));
    isLoading_ = false;
    emit changed();
    co_await refreshQuote();
    co_return;
  }
  // The invite, its cleared gone mark and its image are set together before changed(), so the view
  // does not pair the new invite with the old one's state. The image is empty if the link is too
  // long for a QR code.
  invite_ = r.value();
  inviteGone_ = false;
  qrImage_ = QRCode::image(joinLink(*invite_), 240);
  isLoading_ = false;
  // Shown before the quote is fetched, so a slow price lookup does not hold back the invite.
  emit changed();
  co_await refreshQuote();
}

// Paid from the wallet whatever selectedPayFrom says; that choice concerns invites.
QCoro::Task<> ShareAccessModel::extendSelf() {
  QPointer<ShareAccessModel> self(this);
  isLoading_ = true;
  errorMsg_.reset();
  emit changed();
  const AccessHooks::Account a = AccessHooks::account();
  auto r = co_await A::extendSelf(a.baseURL, a.token, selectedSku, a.tlsSkipVerify);
  if (!self) co_return;
  if (!r.ok()) {
    errorMsg_ = describeFailure(AccessCall::extendSelf, r.error());
    isLoading_ = false;
    emit changed();
    co_return;
  }
  // The new end date shows at once, ahead of the full quote; an empty one leaves the old date.
  if (!r->validUntil.isEmpty()) quote_.validUntil = r->validUntil;
  isLoading_ = false;
  emit changed();
  co_await refreshQuote();
}

QString ShareAccessModel::joinLink(const AdminAPIService::Invite& invite) const {
  // A working copy: the server typed in this window shapes the address without changing the stored
  // configuration.
  TunnelConfig c = AccountStore::config();
  c.server = server;
  QString address = c.effectiveAuthURL();
  if (address.startsWith(QLatin1String("https://")))
    address = address.mid(8);
  else if (address.startsWith(QLatin1String("http://")))
    address = address.mid(7);
  QString q =
      "token=" + encoded(invite.token) + "&server=" + encoded(address) + "&name=" + encoded(name);
  // The network the service reports goes before the current selection, which may have changed
  // since the invite was made.
  const QString network = invite.networkId.isEmpty() ? selectedNetworkId : invite.networkId;
  if (!network.isEmpty()) q += "&network=" + encoded(network);
  if (!c.coordURL.isEmpty()) q += "&coord=" + encoded(c.coordURL);
  return "norvanetunnel://join?" + q;
}
