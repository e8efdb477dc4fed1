/*
 * Keeps the tray icon, its menu and its notifications in step with the tunnel manager, the
 * preferences, the update checker and the session watch, and turns menu choices into actions. Most
 * change signals end in a rebuild: buildMenu takes a fresh snapshot through menuInputs, fills the
 * menu from it, and perform later receives the action that was chosen. The constructor sets the
 * order: the shared tunnel facts are filled first, then the menu and icon are made, then the
 * subscriptions, and last the start-up step for the saved sign-in. State is read again when a
 * handler runs rather than carried by the signal, so a late or repeated delivery still shows the
 * present values.
 */
#include "app/shell/StatusBarController.h"

#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/bootstrap/Bootstrap.h"
#include "app/core/AppVersion.h"
#include "app/bypass/BypassActions.h"
#include "app/bypass/BypassHooks.h"
#include "app/core/AppLanguage.h"
#include "app/core/L.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/Scheduler.h"
#include "app/monitor/BandwidthPoller.h"
#include "app/monitor/CompactBandwidthMenuView.h"
#include "app/monitor/SupportChatModel.h"
#include "app/monitor/TunnelFacts.h"
#include "app/monitor/Usage.h"
#include "app/service/SessionWatch.h"
#include "app/shell/StartAtLogin.h"
#include "app/shell/StatusIcon.h"
#include "app/shell/StatusMenuView.h"
#include "app/shell/TestProbe.h"
#include "app/tunnel/TunnelManager.h"
#include "app/update/UpdateChecker.h"
#include "app/windows/AccessHooks.h"

// The order of the tests decides. A missing server wins over everything, as no sign-in can work
// without one. A token comes before a device key, so a configuration holding both is probed; with
// the key alone, or a key session, start-up opens no window and makes no probe.
StartupStep startupStep(const TunnelConfig& c) {
  if (c.server.isEmpty()) return StartupStep::openSettings;
  if (!c.token.isEmpty()) return StartupStep::probeSession;
  if (!c.deviceKeyHex.isEmpty() || c.keySession) return StartupStep::nothing;
  return StartupStep::showLogin;
}

namespace {

// Kinds other than the three named ones count as disconnected, so a kind added to TunnelState
// shows as disconnected until it gets a case here.
TunnelFacts::State factsState(const TunnelState& s) {
  switch (s.kind()) {
    case TunnelState::Kind::connecting:
      return TunnelFacts::State::connecting;
    case TunnelState::Kind::connected:
      return TunnelFacts::State::connected;
    case TunnelState::Kind::failed:
      return TunnelFacts::State::failed;
    default:
      return TunnelFacts::State::disconnected;
  }
}

// Keeps the monitor's and the bypass features' view of the tunnel in step with the manager.
void mirrorTunnel(TunnelManager& t, QObject* ctx) {
  // Both are shared objects that outlive this call, which is why the lambdas below may keep
  // references to them. Passing ctx as the receiver ends the connections when the controller is
  // destroyed.
  auto& facts = TunnelFacts::shared();
  auto& status = TunnelStatus::shared();
  auto sync = [&t, &facts, &status] {
    // A session whose server does not answer draws no path to the internet.
    facts.setState(t.serverNotAnswering() ? TunnelFacts::State::connecting
                                          : factsState(t.state()));
    facts.setStatsPort(t.statsPort());
    facts.setAssignedCIDR(t.assignedCIDR());
    facts.setGateway(t.gateway());
    facts.setExitIP(t.exitIP());
    facts.setSocksActive(t.socksActive());
    // This takes the plain state, unlike the facts above: while a connected tunnel's server does
    // not answer, the facts say connecting and this still says connected.
    status.setConnected(t.state().is(TunnelState::Kind::connected));
    status.setSocksActive(t.socksActive());
    status.setStatsPort(t.statsPort());
    status.setSystemProxyByHand(t.systemProxyByHand(), t.systemProxyUnwritten());
  };
  // Signals report later changes only, so the first copy is made by hand.
  sync();
  // One lambda serves all these signals because it copies everything again each time. The braced
  // list needs a single pointer type, so a signal with other parameters has to be connected
  // separately.
  for (auto sig : {&TunnelManager::stateChanged, &TunnelManager::statsPortChanged,
                   &TunnelManager::assignedCIDRChanged, &TunnelManager::gatewayChanged,
                   &TunnelManager::exitIPChanged, &TunnelManager::socksActiveChanged,
                   &TunnelManager::systemProxyByHandChanged,
                   &TunnelManager::serverNotAnsweringChanged})
    QObject::connect(&t, sig, ctx, sync);
  // Log lines have their own connection, so that a new line does not copy the whole tunnel state
  // again.
  facts.setLogLines(t.logLines());
  QObject::connect(&t, &TunnelManager::logLinesChanged, ctx,
                   [&t, &facts] { facts.setLogLines(t.logLines()); });
  // The Logs window's Clear empties the manager's own list, or its next line brings the
  // cleared ones back.
  QObject::connect(&facts, &TunnelFacts::logClearRequested, ctx, [&t] { t.appLog().clearLines(); });
}

}  // namespace

// The tunnel, prefs, store, updates and scheduler pointers are used without a null check, so the
// caller must set all five and keep them alive as long as the controller. The two functions in
// Deps may stay empty.
StatusBarController::StatusBarController(Deps deps, QObject* parent)
    : QObject(parent), d_(std::move(deps)) {
  TunnelManager& t = *d_.tunnel;
  poller_ = std::make_unique<BandwidthPoller>(TunnelFacts::shared(), *d_.scheduler, *d_.store);
  bypass_ = std::make_unique<BypassActions>(d_.prefs, d_.scheduler);
  mirrorTunnel(t, this);
  AccessHooks::setReconnect([&t] { t.reconnectIfRunning(); });
  AccessHooks::setPublishedAddress([&t] { return t.deviceAddress(); });

  if (d_.bootstrapRefresh) d_.bootstrapRefresh();

  // A menu is made in every branch, but at most one of tray_ and standIn_ is set. Code that
  // touches either must test it first.
  if (d_.showTray) {
    menu_ = std::make_unique<QMenu>();
    TestProbe::watchMenu(menu_.get());
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_ = new QSystemTrayIcon(this);
      // Our own menu popped up on a click, so that its custom views (the bandwidth panel)
      // are drawn by Qt rather than by the panel's native menu.
      connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Trigger is a plain click and Context the request for a context menu; both open the same
        // menu.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::Context) popUpMenu();
      });
    } else {
      // No tray on this desktop: a small window stands in for the status item.
      auto* w = new QWidget(nullptr, Qt::Window);
      w->setWindowTitle(QStringLiteral("Norvane Tunnel"));
      auto* lay = new QVBoxLayout(w);
      auto* b = new QPushButton(QStringLiteral("Norvane Tunnel ▾"), w);
      b->setObjectName(QStringLiteral("statusButton"));
      lay->addWidget(b);
      connect(b, &QPushButton::clicked, this, [this, b] {
        // The point (0, height) is the button's lower left corner, so the menu drops down from
        // under it.
        menu_->popup(b->mapToGlobal(QPoint(0, b->height())));
      });
      // Closing this window only hides it. It has no parent, so the destructor deletes it.
      w->setAttribute(Qt::WA_DeleteOnClose, false);
      w->show();
      standIn_ = w;
    }
  } else {
    menu_ = std::make_unique<QMenu>();
  }
  connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
    // The exchange reads and clears the flag in one step, so one close leads to at most one
    // rebuild. The rebuild is queued because aboutToHide arrives while the menu is still closing,
    // and its items should not be replaced in the middle of that.
    if (!std::exchange(rebuildWhenClosed_, false)) return;
    QMetaObject::invokeMethod(this, &StatusBarController::buildMenu, Qt::QueuedConnection);
  });
  buildMenu();
  updateIcon();
  // Shown only with its image: an icon without one is not embedded by every tray.
  if (tray_) tray_->show();

  // Every subscription delivers on the next turn of the loop, as the configuration's signal
  // comes before the new record is stored.
  const auto q = Qt::QueuedConnection;
  connect(&t, &TunnelManager::stateChanged, this, &StatusBarController::onStateChanged, q);
  // None of these values enters the icon, so the menu alone is rebuilt. Signals for values that
  // updateIcon reads, such as noInternetChanged below, have to call it as well.
  for (auto sig : {&TunnelManager::serverFullChanged, &TunnelManager::entitlementExpiredChanged,
                   &TunnelManager::unprotectedChanged, &TunnelManager::killSwitchHeldChanged,
                   &TunnelManager::socksActiveChanged, &TunnelManager::systemProxyByHandChanged,
                   &TunnelManager::deviceAddressChanged, &TunnelManager::exitIPChanged,
                   &TunnelManager::assignedCIDRChanged, &TunnelManager::overlayCIDRsChanged,
                   &TunnelManager::failureHintChanged})
    connect(&t, sig, this, &StatusBarController::buildMenu, q);
  connect(&t, &TunnelManager::noInternetChanged, this, [this] {
    buildMenu();
    updateIcon();
  }, q);
  connect(&t, &TunnelManager::serverNotAnsweringChanged, this,
          &StatusBarController::onServerNotAnsweringChanged, q);
  connect(d_.prefs, &PreferencesManager::configWillChange, this, &StatusBarController::buildMenu, q);
  // A refusal ends the stored session; the next sign-in lifts the mark once it is stored, so
  // the windows that load again read the new one.
  SessionWatch& session = SessionWatch::shared();
  connect(&session, &SessionWatch::refused, this, &StatusBarController::expireSession, q);
  connect(&session, &SessionWatch::expiredChanged, this, &StatusBarController::buildMenu, q);
  // Connected directly, unlike the others, since it examines the incoming record itself. Only the
  // clearing of the mark is queued, which puts it after the store.
  connect(d_.prefs, &PreferencesManager::configWillChange, this, [](const TunnelConfig& next) {
    if (SessionWatch::shared().expired() && next.hasAccount())
      QMetaObject::invokeMethod(&SessionWatch::shared(),
                                [] { SessionWatch::shared().setExpired(false); },
                                Qt::QueuedConnection);
  });
  // One check can change both values and so deliver twice. The second delivery repeats the menu
  // and icon work, but announceIfCritical stays silent for a version it has already announced.
  for (auto sig : {&UpdateChecker::availableChanged, &UpdateChecker::urgencyChanged})
    connect(d_.updates, sig, this, [this] {
      buildMenu();
      updateIcon();
      announceIfCritical();
    }, q);
  connect(d_.updates, &UpdateChecker::installingChanged, this, &StatusBarController::buildMenu, q);
  connect(&NotificationCenter::defaultCenter(), &NotificationCenter::notified, this,
          [this](const QString& name) {
            // The centre sends every notification name through this one signal, so other names are
            // dropped here.
            if (name == AppLanguage::didChange) applyLanguage();
          }, q);
  lastState_ = t.state();
  // A tunnel that is already up when the controller is made sends no change signal. This one
  // queued call starts the poller in that case.
  QMetaObject::invokeMethod(this, &StatusBarController::onStateChanged, q);

  // The callback is stored in the manager, which may outlive the controller. The guarded pointer
  // makes a late call do nothing, and the destructor also clears the callback.
  t.onSessionExpired = [self = QPointer(this)] {
    if (self) self->show(Window::login);
  };
  deliverSelfRevokes();

  // Settings that could not be read were reset (or taken from the last whole copy): said once,
  // as the program starts, whichever window opens next.
  if (const QString notice = d_.prefs->loadNotice(); !notice.isEmpty()) {
    const QString title = L("Settings could not be read");
    if (tray_) tray_->showMessage(title, notice, QSystemTrayIcon::Warning);
    TestProbe::noteNotification(title, notice);
    emit notified(title, notice);
  }

  switch (startupStep(d_.prefs->config())) {
    case StartupStep::openSettings:
      // The scheduler can still hold this callback after the controller is gone; the guarded
      // pointer then turns it into a no-op.
      d_.scheduler->after(kStartupWindowDelayMs, [self = QPointer(this)] {
        if (self) self->show(Window::settings);
      });
      break;
    case StartupStep::probeSession:
      probeSavedSession();
      break;
    case StartupStep::nothing:
      break;
    case StartupStep::showLogin:
      d_.scheduler->after(kStartupWindowDelayMs, [self = QPointer(this)] {
        if (self) self->show(Window::login);
      });
      break;
  }
}

// The window map holds guarded pointers, which own nothing, so the windows are deleted here. An
// entry whose window is already gone reads as null, and deleting null does nothing. This runs
// before the members are destroyed, so closing windows still find the controller's poller and
// other helpers.
StatusBarController::~StatusBarController() {
  d_.tunnel->onSessionExpired = nullptr;
  for (auto& w : windows_) delete w.data();
  delete standIn_.data();
}

// The poller starts on connected and stops on disconnected or failed. Connecting leaves it as it
// is, so a reconnect that goes from connected to connecting and back does not interrupt it. The
// running() test keeps a repeated connected signal from starting it twice.
void StatusBarController::onStateChanged() {
  updateIcon();
  buildMenu();
  const TunnelState s = d_.tunnel->state();
  if (s.is(TunnelState::Kind::connected)) {
    if (!poller_->running()) poller_->start();
  } else if (!s.is(TunnelState::Kind::connecting)) {
    poller_->stop(true);
  }
}

// Icon and menu follow the flag in both directions; the notification goes out only when the flag
// is set.
void StatusBarController::onServerNotAnsweringChanged() {
  updateIcon();
  buildMenu();
  // Once per outage: the flag turns back only when a tunnel opens or the session ends.
  if (!d_.tunnel->serverNotAnswering()) return;
  const QString title = L("The Norvane server is not answering");
  const QString text = L("Connections through the proxy fail until the server answers again. "
                         "Norvane Tunnel keeps trying and shows Connected once it does.");
  if (tray_) tray_->showMessage(title, text, QSystemTrayIcon::Warning);
  TestProbe::noteNotification(title, text);
  emit notified(title, text);
}

// Collects everything the menu depends on into one value, so the menu model needs no access to the
// live objects. A new menu input needs a line here and also a subscription in the constructor, or
// the menu shows it only after some other change.
MenuInputs StatusBarController::menuInputs() const {
  const TunnelManager& t = *d_.tunnel;
  MenuInputs in;
  in.state = t.state();
  in.serverFull = t.serverFull();
  in.entitlementExpired = t.entitlementExpired();
  in.noInternet = t.noInternet();
  in.serverNotAnswering = t.serverNotAnswering();
  in.unprotected = t.unprotected();
  in.trafficExposed = t.trafficExposed();
  in.trafficHeld = t.trafficHeld();
  in.retrying = t.retrying();
  in.socksActive = t.socksActive();
  in.systemProxyByHand = t.systemProxyByHand();
  in.exitIP = t.exitIP();
  in.deviceAddress = t.deviceAddress();
  in.failureHint = t.failureHint();
  in.failureServerAnswered = t.failureServerAnswered();
  in.assignedCIDR = t.assignedCIDR();
  in.overlayCIDRs = t.overlayCIDRs();
  in.config = d_.prefs->config();
  // The mark is lifted one loop turn after a new sign-in is stored. Testing the stored account as
  // well keeps the menu from showing an expired session during that gap.
  in.sessionExpired = SessionWatch::shared().expired() && !in.config.hasAccount();
  in.update = d_.updates->available();
  in.urgency = d_.updates->urgency();
  in.installing = d_.updates->installing();
  in.hasUsageHistory = !UsageHistory::load(*d_.store).isEmpty();
  in.startAtLogin = StartAtLogin::enabled();
  in.shortVersion = AppVersion::shortVersion();
  in.buildVersion = AppVersion::build();
  // Time comes from the scheduler, not the system clock, so a test's fake clock governs the menu
  // too.
  in.nowMs = d_.scheduler->now().toMSecsSinceEpoch();
  return in;
}

void StatusBarController::buildMenu() {
  if (!menu_) return;
  // An open menu keeps its items until it closes, as a status item's menu does: items moving
  // under the pointer would make a click choose another one.
  if (menu_->isVisible()) {
    rebuildWhenClosed_ = true;
    return;
  }
  // The items and the tooltip are made from this one snapshot, so they cannot disagree.
  const MenuInputs in = menuInputs();
  const bool connected = in.state.is(TunnelState::Kind::connected);
  StatusMenuView::fill(
      menu_.get(), buildStatusMenu(in),
      [self = QPointer(this)](MenuAction a, const QString& data) {
        if (self) self->perform(a, data);
      },
      [this, connected]() -> QWidget* {
        auto* v = new CompactBandwidthMenuView(*poller_, TunnelFacts::shared(), *d_.prefs,
                                               *d_.store, *d_.scheduler);
        if (!connected) v->setMinimumWidth(280);
        return v;
      });
  // A connected state alone would hide an outage, so the tooltip then uses the lost-tunnels
  // wording. In any other state the state's own label is shown, even if the flag is set.
  const QString shown = in.state.is(TunnelState::Kind::connected) && in.serverNotAnswering
                            ? lostTunnelsLabel(in)
                            : in.state.label();
  if (tray_) tray_->setToolTip(QStringLiteral("Norvane Tunnel — ") + shown);
  emit menuRebuilt();
}

void StatusBarController::popUpMenu() {
  if (!menu_) return;
  QPoint at = QCursor::pos();
  if (tray_ && !tray_->geometry().isEmpty()) at = tray_->geometry().bottomLeft();
  menu_->popup(at);
  menu_->activateWindow();
}

void StatusBarController::updateIcon() {
  if (!tray_ && !standIn_) return;
  const TunnelManager& t = *d_.tunnel;
  // The dot's accent follows the application's palette; the shield reads on any panel.
  const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  std::optional<QColor> dot;
  // With no update available the dot stays empty and none is drawn. Lightness runs from 0 to 255,
  // so a window colour of #202020, with lightness 32, counts as dark.
  if (d_.updates->available()) dot = StatusIcon::dotColor(d_.updates->urgency(), dark);
  const bool alert = t.serverNotAnswering();
  const auto color = StatusIcon::stateColor(t.state(), t.noInternet(), alert);
  QIcon icon;
  // Each size is drawn separately, so a tray that wants 22 pixels gets a picture made for 22
  // rather than a scaled one.
  for (int size : {16, 22, 24, 32, 48, 64})
    icon.addPixmap(QPixmap::fromImage(
        StatusIcon::render(size, color, StatusIcon::plainColor(), dot, alert)));
  // Records the icon as text for tests: "plain" when the state has no colour, otherwise the
  // colour's name, with " alert" added during an outage, as in "#ff0000 alert".
  TestProbe::noteIcon((color ? color->name() : QStringLiteral("plain")) +
                      (alert ? QStringLiteral(" alert") : QString()));
  if (tray_) tray_->setIcon(icon);
  if (standIn_) standIn_->setWindowIcon(icon);
}

void StatusBarController::announceIfCritical() {
  const auto& a = d_.updates->available();
  if (!a || d_.updates->urgency() != UpdateChecker::Urgency::critical) return;
  // The announced version is remembered in this object, so a version is announced once per run. If
  // 2.1 was announced and 2.2 becomes available as critical, the alert appears again.
  if (criticalAnnounced_ == a->versionName) return;
  // Stored before the alert opens, so a further signal delivered while it is on screen returns
  // above instead of opening a second one.
  criticalAnnounced_ = a->versionName;
  // Decided once, before the alert, so the button's wording and the action taken afterwards agree
  // even if the checker's data change meanwhile. A published checksum allows installing from here;
  // without one the user is led to the download.
  const bool sum = a->sha256.has_value();
  const int choice = BypassActions::runAlert(
      {L("Norvane Tunnel must be updated"),
       L("This version is no longer supported. Install %@ from the menu bar.", a->versionName),
       {sum ? L("Install %@ and restart", a->versionName)
            : L("Update available: %@ — download…", a->versionName),
        L("OK")}});
  // The result is the index of the pressed button: 0 is the update button and 1 is OK. Anything
  // but 0 leaves the program as it is.
  if (choice != 0) return;
  sum ? installUpdate() : openUpdate();
}

// The one entry point for menu choices. The data argument carries the item's own value, such as a
// network id, and is ignored by actions that need none. There is no default case, so a compiler
// can warn about a new MenuAction left unhandled.
void StatusBarController::perform(MenuAction action, const QString& data) {
  switch (action) {
    case MenuAction::none:
      break;
    case MenuAction::acceptBypassOffer:
      bypass_->acceptBypassOffer();
      break;
    case MenuAction::dismissBypassOffer:
      bypass_->dismissBypassOffer();
      break;
    case MenuAction::installUpdate:
      installUpdate();
      break;
    case MenuAction::openUpdate:
      openUpdate();
      break;
    case MenuAction::copyRoute:
      // Gives text such as "vpn.example:8446 → ?" while the exit address is not known.
      copy(d_.prefs->config().server + QStringLiteral(" → ") +
           d_.tunnel->exitIP().value_or(QStringLiteral("?")));
      break;
    case MenuAction::copyDeviceAddress:
      if (auto a = d_.tunnel->deviceAddress(); a && !a->isEmpty()) copy(*a);
      break;
    case MenuAction::copyProxy:
      copy(d_.prefs->config().socksAddr);
      break;
    case MenuAction::copyRepresented:
      if (!data.isEmpty()) copy(data);
      break;
    // The session is required only for starting. While connected or retrying, the choice means
    // Disconnect, and it must work even after the stored session is gone.
    case MenuAction::toggleTunnel:
      // A menu built before a sign-out may still offer Connect.
      if (!d_.tunnel->state().is(TunnelState::Kind::connected) && !d_.tunnel->retrying() &&
          !d_.prefs->config().hasSession())
        show(Window::login);
      else
        d_.tunnel->toggle();
      break;
    case MenuAction::openFleetConsole:
      openFleetConsole();
      break;
    // An empty id is valid here: it leaves no primary network, and the former primary stays active
    // as an extra one.
    case MenuAction::selectOverlay:
      selectOverlay(data);
      break;
    case MenuAction::toggleOverlayActive:
      toggleOverlayActive(data);
      break;
    case MenuAction::leaveOverlay:
      leaveOverlay(data);
      break;
    case MenuAction::selectBypassProfile:
      bypass_->selectBypassProfile(data);
      break;
    case MenuAction::addBypassBase:
      bypass_->addBypassBase(data);
      break;
    case MenuAction::askBypassAdvice:
      bypass_->askBypassAdvice();
      break;
    case MenuAction::askCheckSite:
      bypass_->askCheckSite();
      break;
    case MenuAction::showPay:
      show(Window::pay);
      break;
    case MenuAction::showShareAccess:
      show(Window::shareAccess);
      break;
    case MenuAction::showLogin:
      show(Window::login);
      break;
    case MenuAction::showMyNetworks:
      show(Window::myNetworks);
      break;
    case MenuAction::showJoin:
      showJoin();
      break;
    case MenuAction::showSupportChat:
      show(Window::supportChat);
      break;
    case MenuAction::showLogs:
      show(Window::logs);
      break;
    case MenuAction::showRoutesWindow:
      show(Window::routes);
      break;
    case MenuAction::showSettings:
      show(Window::settings);
      break;
    case MenuAction::approveDevice:
      approveDevice();
      break;
    case MenuAction::signOut:
      signOut();
      break;
    case MenuAction::toggleStartAtLogin:
      toggleStartAtLogin();
      break;
    // Ends the program without disconnecting, whereas quitApp disconnects first. The test is
    // needed because calling an empty std::function throws.
    case MenuAction::quitKeepingTunnel:
      if (d_.terminate) d_.terminate();
      break;
    case MenuAction::quitApp:
      quitApp();
      break;
  }
}
