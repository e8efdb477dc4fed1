#include "app/shell/StatusMenuModel.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "app/core/L.h"

namespace {

MenuItem item(const QString& text, MenuAction action, const QString& data = {}) {
  MenuItem m;
  m.text = text;
  m.action = action;
  m.data = data;
  m.enabled = action != MenuAction::none;
  return m;
}

MenuItem holder(const QString& text, QList<MenuItem> submenu) {
  MenuItem m;
  m.text = text;
  m.submenu = std::move(submenu);
  return m;  // an item that only holds a submenu stays enabled
}

MenuItem styled(MenuItem m, MenuTint tint, const QString& symbol) {
  m.look = MenuLook::styled;
  m.tint = tint;
  m.symbol = symbol;
  return m;
}

bool is(const MenuInputs& in, TunnelState::Kind k) { return in.state.is(k); }

QString displayName(const NetworkOption& n) { return n.name.isEmpty() ? n.id : n.name; }

// A list the stored text does not hold counts as empty.
QStringList extraIds(const TunnelConfig& c) {
  QStringList ids;
  const auto doc = QJsonDocument::fromJson(c.extraNetworkIdsJSON.toUtf8());
  if (!doc.isArray()) return ids;
  for (const auto& v : doc.array())
    if (v.isString()) ids << v.toString();
  return ids;
}

bool isActive(const TunnelConfig& c, const QString& id) {
  return id == c.networkId || extraIds(c).contains(id);
}

std::optional<MenuItem> updateItem(const MenuInputs& in) {
  if (!in.update) return std::nullopt;
  const QString v = in.update->versionName;
  const bool sum = in.update->sha256.has_value();
  QString text;
  if (in.installing) {
    text = L("Installing %@…", v);
  } else {
    switch (in.urgency) {
      case UpdateChecker::Urgency::info:
        text = sum ? L("Install %@ and restart", v) : L("Update available: %@ — download…", v);
        break;
      case UpdateChecker::Urgency::warn:
        text = sum ? L("Time to update to %@ — install and restart", v)
                   : L("Time to update to %@ — download…", v);
        break;
      case UpdateChecker::Urgency::critical:
        text = sum ? L("This version is no longer supported — install %@ and restart", v)
                   : L("This version is no longer supported — download %@…", v);
        break;
    }
  }
  const auto action = in.installing ? MenuAction::none
                      : sum         ? MenuAction::installUpdate
                                    : MenuAction::openUpdate;
  return styled(item(text, action), updateTint(in.urgency), QStringLiteral("arrow.down.circle.fill"));
}

}  // namespace

QString lostTunnelsLabel(const MenuInputs& in) {
  // A server that answers and closes (another key, REALITY settings that are not its own) is
  // not one that does not answer: the reason line under it says what to change.
  return in.failureHint && in.failureServerAnswered ? L("Server refuses the connection — retrying")
                                                    : L("Server not answering — retrying");
}

namespace {

MenuItem statusLine(const MenuInputs& in) {
  MenuItem m;
  if (is(in, TunnelState::Kind::connected) && in.serverNotAnswering) {
    // Still a session (Disconnect stays), but no traffic passes: never the green "Connected".
    m.text = QStringLiteral(" ○ ") + lostTunnelsLabel(in) + QStringLiteral(" ");
    m.look = MenuLook::statusOn;
    m.tint = MenuTint::red;
    m.enabled = false;
  } else if (is(in, TunnelState::Kind::connected)) {
    m.text = in.noInternet ? QStringLiteral(" ● ") + L("Connected — no internet past the server") +
                                 QStringLiteral(" ")
                           : QStringLiteral(" ● ") + L("Connected") +
                                 (in.exitIP ? QStringLiteral("  →  ") + *in.exitIP : QString()) +
                                 QStringLiteral(" ");
    m.look = MenuLook::statusOn;
    m.tint = in.noInternet ? MenuTint::orange : MenuTint::green;
    m.action = MenuAction::copyRoute;
    m.enabled = true;
  } else {
    const QString label = is(in, TunnelState::Kind::connecting) && in.serverFull
                              ? L("The server is full right now — retrying")
                              : in.state.label();
    m.text = QStringLiteral("○ ") + label;
    m.look = MenuLook::statusOff;
    m.tint = MenuTint::secondary;
    // Between a lost tunnel and the next one, or between two starts of the client, traffic goes
    // out in clear unless a running client holds the kill switch: the line says so.
    if (in.trafficExposed) {
      m.text += QStringLiteral(" — ") + L("traffic NOT protected");
      m.tint = MenuTint::orange;
    } else if (in.trafficHeld) {
      m.text += QStringLiteral(" — ") + L("traffic held by the kill switch");
      // No session is left to lift it (a crashed daemon's rules): the next client takes them
      // over and lifts them when it ends.
      if (!in.retrying)
        m.text += QStringLiteral(": ") + L("Connect, then Disconnect, to release it");
    }
    m.enabled = false;
  }
  return m;
}

// Whatever the manager is doing for the session (running it, starting a client, waiting to
// start the next one) the user can stop it; the status line above says what it is doing.
bool running(const MenuInputs& in) {
  return in.retrying || is(in, TunnelState::Kind::connected) ||
         is(in, TunnelState::Kind::connecting);
}

MenuItem tunnelSwitch(const MenuInputs& in) {
  if (running(in))
    return styled(item(L("Disconnect"), MenuAction::toggleTunnel), MenuTint::stop,
                  QStringLiteral("xmark.circle.fill"));
  // Signed out there is nothing to connect with: the service would refuse the client.
  if (!in.config.hasSession())
    return styled(item(L("Sign In to Connect…"), MenuAction::showLogin), MenuTint::go,
                  QStringLiteral("power"));
  return styled(item(L("Connect"), MenuAction::toggleTunnel), MenuTint::go, QStringLiteral("power"));
}

QList<MenuItem> networksMenu(const MenuInputs& in) {
  const TunnelConfig& c = in.config;
  QList<MenuItem> sub;
  const auto joined = c.joinedOverlays();
  if (!joined.isEmpty()) {
    MenuItem none = item(L("No network (default)") + QStringLiteral(" — ") + L("plain VPN"),
                         MenuAction::selectOverlay, QString());
    none.checked = c.networkId.isEmpty();
    sub << none << MenuItem::separator();
    QStringList capable;
    for (const auto& n : c.internetCapableOverlays()) capable << n.id;
    for (const auto& n : joined) {
      const bool primary = n.id == c.networkId;
      const bool active = isActive(c, n.id);
      QString text = displayName(n) + QStringLiteral(" — ") + TunnelConfig::kindDescription(n.kind);
      // The ticks answer one question, what carries the internet, as "No network" above does;
      // a network connected only for its devices says so in words (a tick would read as a
      // second choice in use).
      if (primary)
        text += QStringLiteral(" · ") + L("internet");
      else if (active)
        text += QStringLiteral(" · ") + L("connected");
      MenuItem m = holder(text, networkSubmenu(n, primary, active, capable.contains(n.id), in));
      m.checked = primary;
      m.toolTip = n.id;
      sub << m;
    }
    sub << MenuItem::separator();
  }
  if (c.hasAccount()) sub << item(L("My Networks…"), MenuAction::showMyNetworks);
  sub << item(L("I Have an Invite…"), MenuAction::showJoin);
  return sub;
}

QList<MenuItem> bypassMenu(const TunnelConfig& c) {
  QList<MenuItem> sub;
  MenuItem none = item(L("No profile"), MenuAction::selectBypassProfile, QString());
  none.checked = !c.activeBypassProfile.has_value();
  sub << none;
  for (const auto& name : c.bypassProfileNames()) {
    MenuItem m = item(name, MenuAction::selectBypassProfile, name);
    m.checked = c.activeBypassProfile == name;
    sub << m;
  }
  for (const auto& base : c.bypassBaseLists.value_or(QList<BypassBaseList>{}))
    if (auto title = c.bypassBaseItem(base))
      sub << item(*title, MenuAction::addBypassBase, base.country);
  sub << item(L("Suggest what to bypass…"), MenuAction::askBypassAdvice)
      << item(L("Check a site that will not open…"), MenuAction::askCheckSite)
      << MenuItem::separator();
  const QStringList domains = c.bypassDomainsList();
  QList<MenuItem> now;
  for (const auto& d : domains)
    now << item(TunnelConfig::bypassHostForDisplay(d), MenuAction::showSettings);
  if (now.isEmpty()) now << item(L("Nothing yet"), MenuAction::none);
  sub << holder(L("Bypassed now (%d)", domains.size()), now)
      << item(L("Edit Profiles…"), MenuAction::showSettings);
  return sub;
}

QList<MenuItem> accountMenu(const TunnelConfig& c, bool sessionExpired) {
  QList<MenuItem> sub;
  if (sessionExpired) {
    MenuItem why = item(L("Session expired — sign in again"), MenuAction::none);
    why.enabled = false;
    sub << why << item(L("Sign In…"), MenuAction::showLogin);
    if (c.hasSession()) sub << MenuItem::separator() << item(L("Sign Out"), MenuAction::signOut);
    return sub;
  }
  if (!c.hasSession()) return {item(L("Sign In…"), MenuAction::showLogin)};
  sub << item(c.sessionMenuLabel(), MenuAction::none);
  if (c.hasAccount())
    sub << item(L("Pay…"), MenuAction::showPay)
        << item(L("Share Access…"), MenuAction::showShareAccess)
        << item(L("Approve New Device…"), MenuAction::approveDevice);
  sub << MenuItem::separator() << item(L("Sign Out"), MenuAction::signOut);
  return sub;
}

QList<MenuItem> appMenu(const MenuInputs& in) {
  auto keyed = [](MenuItem m, const char* key) {
    m.shortcut = QString::fromLatin1(key);
    return m;
  };
  MenuItem login = item(L("Start at Login"), MenuAction::toggleStartAtLogin);
  login.checked = in.startAtLogin;
  QList<MenuItem> sub{keyed(item(L("Logs…"), MenuAction::showLogs), "Ctrl+L"),
                      keyed(item(L("Managed Routes…"), MenuAction::showRoutesWindow), "Ctrl+R"),
                      keyed(item(L("Settings…"), MenuAction::showSettings), "Ctrl+,"),
                      MenuItem::separator(), login};
  // The application menu's Quit of the other desktop: the client and the system proxy stay as
  // they are and the next start adopts them. Only worth a name while something runs.
  if (in.state.is(TunnelState::Kind::connected) || in.state.is(TunnelState::Kind::connecting))
    sub << MenuItem::separator()
        << item(L("Quit and Keep the Tunnel Running"), MenuAction::quitKeepingTunnel);
  return sub;
}

}  // namespace

MenuTint updateTint(UpdateChecker::Urgency urgency) {
  switch (urgency) {
    case UpdateChecker::Urgency::warn:
      return MenuTint::orange;
    case UpdateChecker::Urgency::critical:
      return MenuTint::red;
    default:
      return MenuTint::accent;
  }
}

QString statusMenuNetworksTitle(const TunnelConfig& c) {
  const auto joined = c.joinedOverlays();
  if (!c.networkId.isEmpty())
    for (const auto& n : joined)
      if (n.id == c.networkId) return L("Networks: %@", displayName(n));
  int active = 0;
  for (const auto& n : joined)
    if (isActive(c, n.id)) ++active;
  return active > 0 ? L("Networks (%d)", active) : L("Networks");
}

QList<MenuItem> networkSubmenu(const NetworkOption& net, bool carriesInternet, bool active,
                               bool canCarry, const MenuInputs& in) {
  QList<MenuItem> sub;
  const QString address =
      carriesInternet ? in.assignedCIDR : in.overlayCIDRs.value(net.id);
  if (active && !address.isEmpty())
    sub << item(L("My address: %@", address), MenuAction::copyRepresented,
                address.section(QLatin1Char('/'), 0, 0));
  MenuItem id = item(QStringLiteral("ID: ") + net.id, MenuAction::copyRepresented, net.id);
  id.look = MenuLook::monoSecondary;
  id.tint = MenuTint::secondary;
  sub << id << MenuItem::separator();
  if (canCarry) {
    MenuItem via = item(L("Internet via this network"), MenuAction::selectOverlay,
                        carriesInternet ? QString() : net.id);
    via.checked = carriesInternet;
    sub << via;
  }
  MenuItem on = item(L("Network connected"), MenuAction::toggleOverlayActive, net.id);
  on.checked = active;
  on.enabled = !carriesInternet;
  sub << on << MenuItem::separator() << item(L("Leave Network…"), MenuAction::leaveOverlay, net.id);
  return sub;
}

QList<MenuItem> buildStatusMenu(const MenuInputs& in) {
  const TunnelConfig& c = in.config;
  const bool connected = is(in, TunnelState::Kind::connected);
  const bool busy = running(in);
  QList<MenuItem> menu;
  if (auto u = updateItem(in)) menu << *u << MenuItem::separator();
  menu << statusLine(in);
  // Right under the state it explains, in the menu's own size (it can be long); the place to
  // change it is one click away.
  if (in.failureHint && !in.failureHint->isEmpty()) {
    MenuItem m = item(QStringLiteral("⚠ ") + *in.failureHint, MenuAction::showSettings);
    m.tint = MenuTint::orange;
    m.look = MenuLook::note;
    menu << m;
  }
  if (in.entitlementExpired && c.hasAccount()) menu << item(L("Pay…"), MenuAction::showPay);
  // Said where the eye lands first, with the way out in the same item.
  if (in.sessionExpired)
    menu << styled(item(L("Session expired — sign in again"), MenuAction::showLogin),
                   MenuTint::orange, QString());
  if (in.deviceAddress && !in.deviceAddress->isEmpty()) {
    MenuItem m = item(QStringLiteral(" ") + L("This device") + QStringLiteral(": ") +
                          *in.deviceAddress + QStringLiteral(" "),
                      MenuAction::copyDeviceAddress);
    m.look = MenuLook::monoSecondary;
    m.tint = MenuTint::secondary;
    menu << m;
  }
  menu << MenuItem::separator() << tunnelSwitch(in);
  if (connected && in.socksActive) {
    // Where the system took no proxy setting, the address is to be set by hand: say so.
    menu << item(in.systemProxyByHand ? L("SOCKS → %@ (set it by hand)", c.socksAddr)
                                      : L("SOCKS → %@", c.socksAddr),
                 MenuAction::copyProxy);
  }
  if (c.hasAccount() && !c.fleetConsoleURL.isEmpty() && connected && !in.socksActive) {
    MenuItem m = item(L("Fleet Console…"), MenuAction::openFleetConsole);
    m.tint = MenuTint::accent;
    m.symbol = QStringLiteral("slider.horizontal.3");
    menu << m;
  }
  if (connected || in.hasUsageHistory) {
    MenuItem bw;
    bw.kind = MenuItem::Kind::bandwidth;
    menu << bw;
  }
  menu << MenuItem::separator() << holder(statusMenuNetworksTitle(c), networksMenu(in));
  if (auto offer = c.bypassOffer(in.nowMs)) {
    MenuItem later = item(L("Not now"), MenuAction::dismissBypassOffer);
    later.indent = 1;
    menu.insert(0, item(QStringLiteral("🌍 ") + offer->text(), MenuAction::acceptBypassOffer));
    menu.insert(1, later);
    menu.insert(2, MenuItem::separator());
  }
  menu << holder(c.activeBypassProfile ? L("Bypass profile: %@", *c.activeBypassProfile)
                                       : L("Bypass profile"),
                 bypassMenu(c))
       << holder(L("Account"), accountMenu(c, in.sessionExpired));
  if (c.hasAccount()) menu << item(L("Support Chat…"), MenuAction::showSupportChat);
  menu << holder(L("App"), appMenu(in)) << MenuItem::separator();
  MenuItem version = item(QStringLiteral("v") +
                              (in.shortVersion.isEmpty() ? QStringLiteral("dev") : in.shortVersion) +
                              QStringLiteral(" (") +
                              (in.buildVersion.isEmpty() ? QStringLiteral("?") : in.buildVersion) +
                              QStringLiteral(")"),
                          MenuAction::none);
  MenuItem quit = item(busy ? L("Disconnect and Quit") : L("Quit"), MenuAction::quitApp);
  quit.shortcut = QStringLiteral("Ctrl+Q");
  menu << version << quit;
  return menu;
}
