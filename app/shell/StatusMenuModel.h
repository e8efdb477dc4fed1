// The status menu as data: buildStatusMenu() turns a picture of the tunnel manager, the stored
// configuration and the update checker into the items, their order, texts, check marks, looks
// and the data each action reads back. The widget side (StatusMenuView) only draws it, so every
// state's menu is tested without a display.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "app/core/TunnelConfig.h"
#include "app/tunnel/TunnelState.h"
#include "app/update/UpdateChecker.h"

enum class MenuAction {
  none,
  acceptBypassOffer,
  dismissBypassOffer,
  installUpdate,
  openUpdate,
  copyRoute,
  copyDeviceAddress,
  copyProxy,
  copyRepresented,
  toggleTunnel,
  openFleetConsole,
  selectOverlay,
  toggleOverlayActive,
  leaveOverlay,
  selectBypassProfile,
  addBypassBase,
  askBypassAdvice,
  askCheckSite,
  showPay,
  showShareAccess,
  showLogin,
  showMyNetworks,
  showJoin,
  showSupportChat,
  showLogs,
  showRoutesWindow,
  showSettings,
  approveDevice,
  signOut,
  toggleStartAtLogin,
  quitApp,
  quitKeepingTunnel,
};

// The colours the menu shares; the view resolves them for the light or dark palette.
enum class MenuTint { none, go, stop, accent, orange, red, green, secondary };

enum class MenuLook {
  plain,
  styled,          // 14 pt semibold in the tint, with the symbol
  statusOn,        // monospaced 12 pt bold on dark grey, in the tint
  statusOff,       // monospaced 12 pt medium, secondary colour
  monoSecondary,   // monospaced 11 pt regular, secondary colour
  note,            // a sentence or two in the tint, wrapped to a readable width
};

struct MenuItem {
  enum class Kind { item, separator, bandwidth };
  Kind kind = Kind::item;
  QString text;
  bool enabled = true;
  std::optional<bool> checked;
  MenuAction action = MenuAction::none;
  QString data;  // the represented object
  QString toolTip;
  QString shortcut;  // "Ctrl+Q" etc.
  int indent = 0;
  MenuLook look = MenuLook::plain;
  MenuTint tint = MenuTint::none;
  QString symbol;
  QList<MenuItem> submenu;

  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::separator;
    m.enabled = false;
    return m;
  }
};

struct MenuInputs {
  TunnelState state;
  bool serverFull = false, entitlementExpired = false, noInternet = false, unprotected = false,
       socksActive = false, systemProxyByHand = false;
  bool serverNotAnswering = false;  // connected in SOCKS mode, but the tunnels are lost
  bool trafficExposed = false;  // a session is supervised and nothing keeps its traffic in
  bool trafficHeld = false;  // no tunnel is up and a kill switch holds traffic
  bool retrying = false;  // a client is starting or its next start is scheduled
  bool sessionExpired = false;  // the service refused the stored sign-in, which was ended
  std::optional<QString> exitIP, deviceAddress;
  // Why the session keeps failing and what to change (the tunnel manager's words).
  std::optional<QString> failureHint;
  bool failureServerAnswered = false;  // the hint's cause: the server answered and refused
  QString assignedCIDR;
  QMap<QString, QString> overlayCIDRs;
  TunnelConfig config;
  std::optional<UpdateChecker::Available> update;
  UpdateChecker::Urgency urgency = UpdateChecker::Urgency::info;
  bool installing = false;
  bool hasUsageHistory = false;
  bool startAtLogin = false;
  QString shortVersion, buildVersion;  // empty: "dev" and "?"
  qint64 nowMs = 0;
};

QList<MenuItem> buildStatusMenu(const MenuInputs& in);
// What a connected SOCKS session whose tunnels are lost says in place of Connected.
QString lostTunnelsLabel(const MenuInputs& in);

// Parts of the menu, exposed for their own tests.
QString statusMenuNetworksTitle(const TunnelConfig& config);
QList<MenuItem> networkSubmenu(const NetworkOption& net, bool carriesInternet, bool active,
                               bool canCarry, const MenuInputs& in);
MenuTint updateTint(UpdateChecker::Urgency urgency);
