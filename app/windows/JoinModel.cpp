/*
 * Turns typed text or a join link into a join request and writes the service's answer into the
 * stored account. applyInitial() and takeLink() put a link's server and code into the public
 * fields, while its network and coordination server wait in link_. attempt() then finds or makes a
 * key, asks JoinService, and on success stores the link's values first and the service's after
 * them, so the service's win. The methods that change state emit changed(); a direct write to
 * server does not, so whoever writes it must refresh the view.
 */
#include "app/windows/JoinModel.h"

#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

#include "app/core/DeviceID.h"
#include "app/core/DeviceKey.h"
#include "app/core/L.h"
#include "app/service/JoinService.h"
#include "app/windows/AccountStore.h"

namespace {

QString withoutScheme(QString s) {
  for (const char* p : {"https://", "http://"}) {
    if (s.startsWith(QLatin1String(p))) return s.mid(static_cast<int>(strlen(p)));
  }
  return s;
}

// The port after the last ":" of the stored server, scheme removed; "" when none.
QString tunnelPortOf(const QString& server) {
  QString s = server.trimmed();
  if (qsizetype i = s.indexOf(QLatin1String("://")); i >= 0) s = s.mid(i + 3);
  qsizetype colon = s.lastIndexOf(QLatin1Char(':'));
  return colon < 0 ? QString() : s.mid(colon + 1);
}

}  // namespace

JoinModel::JoinModel(Link link, QObject* parent) : QObject(parent), link_(std::move(link)) {
  server = withoutScheme(AccountStore::config().effectiveAuthURL());
}

QString JoinModel::acceptableCoord(const QString& coord) {
  QUrl u(coord.trimmed(), QUrl::StrictMode);
  if (!u.isValid() || u.scheme() != QLatin1String("https") || u.host().isEmpty()) return {};
  return coord.trimmed();
}

bool JoinModel::canSubmit() const {
  // A finished join blocks another one for good, because nothing resets joinedName_.
  return !isLoading_ && !joinedName_ && !server.isEmpty() && !token.isEmpty();
}

void JoinModel::applyInitial() {
  if (!link_.server.isEmpty()) server = link_.server;
  if (!link_.token.isEmpty()) token = link_.token;
  emit changed();
}

std::optional<JoinModel::Link> JoinModel::parseLink(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("norvanetunnel") ||
      url.host() != QLatin1String("join"))
    return std::nullopt;
  const QUrlQuery q(url);
  // A name that is absent gives the same empty text as one with no value, so callers test for
  // empty. Values come out percent-decoded.
  auto first = [&](const char* name) {
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded))
      if (k == QLatin1String(name)) return v;
    return QString();
  };
  return Link{first("server"), first("token"), first("network"), first("coord")};
}

void JoinModel::setToken(const QString& text) {
  token = text;
  emit changed();
}

bool JoinModel::takeLink() {
  std::optional<Link> l = parseLink(token);
  if (!l) return false;
  // The whole link is replaced, so a network from an earlier link cannot linger. An empty server
  // leaves the field as it was. Afterwards token holds the bare code, so a second call normally
  // finds no link and leaves link_ alone.
  link_ = *l;
  if (!l->server.isEmpty()) server = l->server;
  token = l->token;
  emit changed();
  return true;
}

QCoro::Task<> JoinModel::attempt() {
  // The model may be destroyed while the service is answering. After the co_await no member may be
  // touched until self has been checked.
  QPointer<JoinModel> self(this);
  takeLink();
  isLoading_ = true;
  errorMsg_.reset();
  emit changed();

  const TunnelConfig before = AccountStore::config();
  // A stored key is used again, so the device keeps its public key; a new one is made when the
  // stored text yields none.
  std::optional<DeviceKey> key = DeviceKey::fromPrivateHex(before.deviceKeyHex);
  if (!key) key = DeviceKey::generate();
  if (!key) {
    isLoading_ = false;
    errorMsg_ = L("Could not prepare this device's key — try again");
    emit changed();
    co_return;
  }
  // Copies taken before the wait, since the code after it needs them even when the model is gone.
  const QString typed = server;
  const Link link = link_;
  const QString address = TunnelConfig::joinAddress(typed, tunnelPortOf(before.server),
                                                    before.effectiveAuthProxyPort());
  const QString pub = QString::fromLatin1(key->publicKey().toHex());
  auto r = co_await JoinService::join(address, token, pub, DeviceID::loadOrCreate(),
                                      before.tlsSkipVerify);
  if (!r.ok()) {
    // A failed join leaves the stored account untouched, and a key generated for it is dropped
    // with this call.
    if (self) {
      isLoading_ = false;
      errorMsg_ = r.error().errorDescription();
      emit changed();
    }
    co_return;
  }
  const JoinService::Result& a = r.value();
  // What the link carried, now that the user confirmed it and the service took the invite.
  const QString coord = acceptableCoord(link.coord);
  if (!link.network.isEmpty() || !coord.isEmpty()) {
    AccountStore::update([&](TunnelConfig& c) {
      if (!link.network.isEmpty()) c.networkId = link.network;
      if (!coord.isEmpty()) c.coordURL = coord;
    });
  }
  AccountStore::update([&](TunnelConfig& c) { c.deviceKeyHex = key->exportPrivateHex(); });
  AccountStore::update([&](TunnelConfig& c) { c.keyHex = a.key; });
  AccountStore::update([&](TunnelConfig& c) { c.token.clear(); });
  // The first server the service names wins, then the one stored before, then what the user typed.
  AccountStore::update([&](TunnelConfig& c) {
    if (!a.servers.isEmpty())
      c.server = a.servers.first();
    else if (!before.server.isEmpty())
      c.server = before.server;
    else
      c.server = typed;
  });
  AccountStore::update([&](TunnelConfig& c) { c.transport = a.transport; });
  AccountStore::update([&](TunnelConfig& c) { c.wsPath = a.wsPath; });
  AccountStore::update([&](TunnelConfig& c) { c.tlsEnabled = a.tls; });
  AccountStore::update([&](TunnelConfig& c) {
    if (!a.coordURL.isEmpty()) c.coordURL = a.coordURL;
    // Without an id from the service this falls back to the stored one, which the first update
    // above may just have set from the link; that update must therefore stay ahead of this one.
    QString id = a.networkId.isEmpty() ? c.networkId : a.networkId;
    c.rememberJoinedNetwork(id, a.name, a.kind);
  });
  // The check comes after the updates, so a join the service accepted is stored even if the window
  // was closed meanwhile.
  if (!self) co_return;
  joinedName_ = a.name;
  joinedExpiry_ = a.expiresAt;
  isLoading_ = false;
  emit changed();
}
