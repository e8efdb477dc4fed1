/*
 * Keeps the networks window's state and carries out its operations as coroutines that send a
 * request, store the outcome and emit changed(). create(), rename() and remove() go through
 * change(), which reloads the list afterwards, while makeInvite() just leaves its result in
 * invite_. Whether this device uses a network is a separate matter, read from and written to the
 * stored configuration without asking the service. After an await, members are touched only once a
 * QPointer shows that the model still exists.
 */
#include "app/windows/MyNetworksModel.h"

#include <QJsonArray>
#include <QPointer>

#include "app/core/DeviceKey.h"
#include "app/core/DeviceSigning.h"
#include "app/core/L.h"
#include "app/service/AccessFormat.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/AccountStore.h"

namespace {

// Drops spaces and tabs at both ends and leaves other characters, line breaks included. For "  a b
// " b stops at 2 and e at 5, so mid(2, 3) gives "a b"; a blank string ends with b equal to e and
// gives an empty one.
QString trimSpaces(const QString& s) {
  qsizetype b = 0, e = s.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

// A missing key or a value of another type, such as a number, gives an empty string.
QString text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

// The array's objects, or none when any element is not one.
std::optional<QJsonArray> objectsOnly(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isObject()) return std::nullopt;
  }
  return v.toArray();
}

}  // namespace

bool MyNetworksModel::hasAccount() const { return AccessHooks::account().hasAccount; }

// Counts Unicode code points after trimming, not QString's UTF-16 units: an emoji stored as a
// surrogate pair counts once. Exactly 64 still fits.
bool MyNetworksModel::nameFits(const QString& name) {
  return trimSpaces(name).toUcs4().size() <= kMaxNameLength;
}

bool MyNetworksModel::canCreate() const {
  return !isLoading_ && hasAccount() && !trimSpaces(newName).isEmpty() && nameFits(newName);
}

void MyNetworksModel::closeInvite() {
  invite_.reset();
  emit changed();
}

QList<MyNetworksModel::Network> MyNetworksModel::parseNetworks(const QJsonObject& answer) {
  QList<Network> out;
  for (const QJsonValue& e : objectsOnly(answer.value("networks")).value_or(QJsonArray())) {
    const QJsonObject o = e.toObject();
    Network n{text(o, "id"), text(o, "name"), text(o, "kind"), text(o, "subnet"), {}};
    if (n.name.isEmpty()) n.name = n.id;
    const QJsonArray devices = objectsOnly(o.value("devices")).value_or(QJsonArray());
    for (qsizetype i = 0; i < devices.size(); ++i) {
      const QJsonObject d = devices[i].toObject();
      const QString key = text(d, "pubKey"), user = text(d, "username");
      Member m{key, user.isEmpty() ? key.left(10) : user, text(d, "assignedIp"),
               d.value("online").isBool() && d.value("online").toBool()};
      // A member without a key still needs an id of its own, so its position goes in front: a
      // keyless "mum" in third place becomes "2-mum", distinct from another "mum" further down.
      if (key.isEmpty()) m.id = QString::number(i) + QLatin1Char('-') + user;
      n.members.append(m);
    }
    out.append(n);
  }
  return out;
}

QString MyNetworksModel::summary(const Network& n) {
  int online = 0;
  for (const Member& m : n.members) online += m.online ? 1 : 0;
  // Only "mesh" reads as devices only; another kind, or an empty one, is shown as devices +
  // internet.
  QStringList parts{n.kind == QLatin1String("mesh") ? L("devices only") : L("devices + internet")};
  if (!n.subnet.isEmpty()) parts.append(n.subnet);
  parts.append(L("devices: %d, online %d", static_cast<int>(n.members.size()), online));
  return parts.join(QStringLiteral(" · "));
}

QString MyNetworksModel::describe(const AccessError& e) {
  return describeFailure(AccessCall::networks, e);
}

QString MyNetworksModel::formatDate(const QString& t) {
  return AccessAPIService::Quote::formatUntil(t);
}

// The parameters are taken by value because they must outlive the caller's temporaries while the
// request is pending. Nothing after the await touches the model, so checking that it still exists
// is left to the callers.
QCoro::Task<AccessResult<QJsonObject>> MyNetworksModel::call(QString op, QJsonObject body) {
  body.insert("op", op);
  const AccessHooks::Account a = AccessHooks::account();
  auto r = co_await AccessAPIService::request(a.baseURL, "/access/networks", "POST", a.token, body,
                                              a.tlsSkipVerify);
  if (!r.ok()) co_return r.error();
  co_return r.value().toObject();
}

QCoro::Task<> MyNetworksModel::refresh() {
  QPointer<MyNetworksModel> self(this);
  if (!hasAccount()) {
    errorMsg_ = L("Sign in with an account to share access");
    emit changed();
    co_return;
  }
  isLoading_ = true;
  emit changed();
  auto r = co_await call(QStringLiteral("list"), {});
  if (!self) co_return;
  // A failed list leaves the old networks_ and loaded_ alone and raises this flag, so the view can
  // tell an empty account from a list it could not get.
  listFailed_ = !r.ok();
  if (r.ok()) {
    networks_ = parseNetworks(r.value());
    loaded_ = true;
    errorMsg_.reset();
  } else {
    errorMsg_ = describe(r.error());
  }
  isLoading_ = false;
  emit changed();
}

// Sends one change and reloads the list whether it worked or not. changed() goes out before the
// reload too, so a failure shows at once.
QCoro::Task<> MyNetworksModel::change(QString op, QJsonObject body) {
  QPointer<MyNetworksModel> self(this);
  isLoading_ = true;
  emit changed();
  auto r = co_await call(op, body);
  if (!self) co_return;
  if (r.ok())
    errorMsg_.reset();
  else
    errorMsg_ = describe(r.error());
  isLoading_ = false;
  emit changed();
  // A failed change keeps its text unless the reload fails with its own.
  const std::optional<QString> failure = errorMsg_;
  // A successful reload resets errorMsg_, hence the copy above: after a refused rename and a good
  // reload, the rename's text is put back.
  co_await refresh();
  if (self && failure && !errorMsg_) {
    errorMsg_ = failure;
    emit changed();
  }
}

QCoro::Task<> MyNetworksModel::create() {
  QPointer<MyNetworksModel> self(this);
  QJsonObject body;
  body.insert(QStringLiteral("name"), trimSpaces(newName));
  body.insert(QStringLiteral("kind"), newKind);
  co_await change(QStringLiteral("create"), body);
  if (self && !errorMsg_) {
    newName.clear();
    emit changed();
  }
}

QCoro::Task<> MyNetworksModel::rename(Network network, QString to) {
  const QString name = trimSpaces(to);
  // These cases end without a request or an error. The trimmed name is compared, so "home " for a
  // network called "home" changes nothing.
  if (name.isEmpty() || name == network.name || !nameFits(name)) co_return;
  QJsonObject body;
  body.insert(QStringLiteral("id"), network.id);
  body.insert(QStringLiteral("name"), name);
  co_await change(QStringLiteral("rename"), body);
}

QCoro::Task<> MyNetworksModel::remove(Network network) {
  QJsonObject body;
  body.insert(QStringLiteral("id"), network.id);
  co_await change(QStringLiteral("delete"), body);
}

QCoro::Task<> MyNetworksModel::makeInvite(Network network, QString deviceName) {
  QPointer<MyNetworksModel> self(this);
  isLoading_ = true;
  emit changed();
  QJsonObject body;
  body.insert(QStringLiteral("id"), network.id);
  body.insert(QStringLiteral("deviceName"), trimSpaces(deviceName));
  auto r = co_await call(QStringLiteral("invite"), body);
  if (!self) co_return;
  if (r.ok()) {
    const QJsonObject inv = r.value().value("invite").toObject();
    const QString link = text(inv, "link");
    // An answer without a link is of no use to the user and counts as a failure; an earlier
    // invite_ stays as it was.
    if (!link.isEmpty()) {
      // The id is made here, not by the service, so that the view can tell a new invite from the
      // one its sheet already shows.
      invite_ = Invite{QUuid::createUuid(), network.name, link, text(inv, "expiresAt")};
      errorMsg_.reset();
    } else {
      errorMsg_ = L("The request failed");
    }
  } else {
    errorMsg_ = describe(r.error());
  }
  isLoading_ = false;
  emit changed();
}

bool MyNetworksModel::thisMac(const Network& n) const {
  const TunnelConfig c = AccountStore::config();
  return c.networkId == n.id || c.extraNetworkIds().contains(n.id);
}

bool MyNetworksModel::listsThisDevice(const Network& n) const {
  QStringList keys;
  if (auto own = DeviceSigning::publicKeyHexOnDisk()) keys << *own;
  if (auto invited = DeviceKey::fromPrivateHex(AccountStore::config().deviceKeyHex))
    keys << QString::fromLatin1(invited->publicKey().toHex());
  // Hex digits may differ in case between the two sides. Ids made up by parseNetworks(), such as
  // "2-mum", contain a dash and so match no hex key.
  return std::any_of(n.members.begin(), n.members.end(), [&](const Member& m) {
    return !m.id.isEmpty() && keys.contains(m.id, Qt::CaseInsensitive);
  });
}

QString MyNetworksModel::thisDeviceLine(const Network& n) const {
  const bool listed = listsThisDevice(n);
  if (thisMac(n))
    return listed ? L("This device is in it")
                  : L("This device is set to use it; the service does not count it yet");
  return listed ? L("The service counts this device, but it does not use the network")
                : L("This device is not in it");
}

void MyNetworksModel::setThisMac(const Network& n, bool on) {
  AccountStore::update([&](TunnelConfig& c) {
    if (!on) {
      // This leaves the lambda only: changed() and the reconnect below still follow.
      c.leaveNetwork(n.id);
      return;
    }
    QStringList extra = c.extraNetworkIds();
    // Joining adds to the extra networks and never replaces networkId; a network already in either
    // place is not added twice.
    if (!extra.contains(n.id) && c.networkId != n.id) {
      extra.append(n.id);
      c.setExtraNetworkIds(extra);
    }
    QList<NetworkOption> known = c.networks();
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [&](const NetworkOption& o) { return o.id == n.id; });
    if (!listed) {
      known.append(
          NetworkOption(n.id, n.name, n.kind.isEmpty() ? std::nullopt : std::optional(n.kind)));
      c.setNetworks(known);
    }
  });
  emit changed();
  AccessHooks::reconnectIfRunning();
}
