// The session, network, update and start-at-login actions of the status menu.
#include <QApplication>
#include <QClipboard>
#include <qcoro/qcorotask.h>

#include "app/bypass/BypassActions.h"
#include "app/core/DeviceKey.h"
#include "app/core/DeviceSigning.h"
#include "app/core/Hex.h"
#include "app/core/L.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/service/AuthService.h"
#include "app/service/JoinService.h"
#include "app/service/SelfRevokeQueue.h"
#include "app/service/SessionWatch.h"
#include "app/shell/StartAtLogin.h"
#include "app/shell/StatusBarController.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelManager.h"
#include "app/update/UpdateChecker.h"
#include "app/update/UpdateInstaller.h"
#include "app/windows/AccessHooks.h"

namespace {

AuthService::Target targetOf(const TunnelConfig& c, bool tls) {
  AuthService::Target t;
  t.server = c.server;
  t.tls = tls;
  t.authProxyPort = c.effectiveAuthProxyPort();
  t.tlsSkipVerify = c.tlsSkipVerify;
  return t;
}

QCoro::Task<void> approve(AuthService::Target target, QString code) {
  auto r = co_await AuthService::pairApprove(target, code);
  if (r)
    BypassActions::runAlert({L("Device approved"), L("It can now connect with its own key."), {L("OK")}});
  else
    BypassActions::runAlert({L("Could not approve the device"), r.error().description(), {L("OK")}});
}

QCoro::Task<void> install(QPointer<StatusBarController> self, UpdateChecker* updates) {
  co_await updates->check();
  const auto fresh = updates->available();
  if (!fresh) {
    updates->setInstalling(false);
    co_return;
  }
  auto result = co_await UpdateInstaller::install(*fresh);
  if (result) {
    UpdateInstaller::relaunch();
    co_return;
  }
  updates->setInstalling(false);
  if (!result.error().offersManualDownload()) {
    BypassActions::runAlert(
        {L("The update was not installed"), result.error().description(), {L("Close")}});
    co_return;
  }
  const int choice = BypassActions::runAlert(
      {L("The update was not installed"), result.error().description(),
       {L("Download manually"), L("Close")}});
  if (choice == 0) AccessHooks::openURL(fresh->url);
}

}  // namespace

void StatusBarController::copy(const QString& text) {
  QGuiApplication::clipboard()->clear();
  QGuiApplication::clipboard()->setText(text);
}

void StatusBarController::storeConfig(const TunnelConfig& c) { d_.prefs->setConfig(c); }

void StatusBarController::appendLogLine(const QString& line) {
  // Straight into the in-memory list: no time prefix, not in the log file.
  d_.tunnel->appLog().addLine(line);
}

void StatusBarController::approveDevice() {
  // The service takes an approval only from a device signed in with its own key; a password or
  // Google token session would be refused, so say what works instead of asking for a code.
  if (!d_.prefs->config().keySession) {
    BypassActions::runAlert(
        {L("Approve New Device"),
         L("Only a device signed in with its own key can approve another. Turn on “Sign in with "
           "device key” in Settings, then sign out and sign in again — or sign in on the new "
           "device with your password."),
         {L("OK")}});
    return;
  }
  Alert alert{L("Approve New Device"), L("Enter the code shown on the new device."),
              {L("Approve"), L("Cancel")}};
  alert.field = QString();
  alert.fieldName = QStringLiteral("code");
  alert.fieldPlaceholder = L("Code");
  alert.fieldWidth = 220;
  alert.fieldFixedWidth = true;
  const int choice = Alert::run(alert);
  const QString code = alert.field.value_or(QString()).trimmed();
  if (choice != 0 || code.isEmpty()) return;
  approve(targetOf(d_.prefs->config(), d_.prefs->config().tlsEnabled), code);
}

void StatusBarController::deliverSelfRevokes() {
  const TunnelConfig c = d_.prefs->config();
  SelfRevokeQueue::deliver(c.server, c.tlsEnabled, c.effectiveAuthProxyPort(), c.tlsSkipVerify);
}

void StatusBarController::signOut() {
  if (d_.tunnel->state().is(TunnelState::Kind::connected)) d_.tunnel->disconnect(false);
  TunnelConfig c = d_.prefs->config();
  if (c.hasAccount()) {
    if (auto proof = DeviceSigning::selfRevokeProof()) SelfRevokeQueue::add(*proof);
    DeviceSigning::wipeKey();
    // The address named the identity just wiped; a client reports the next one.
    d_.tunnel->forgetDeviceAddress();
  }
  c.token.clear();
  c.deviceKeyHex.clear();
  c.keySession = false;
  // The networks came with the sign-in just given up: the menu no longer offers them.
  c.networkId.clear();
  c.setExtraNetworkIds({});
  c.setNetworks({});
  storeConfig(c);
  for (const char* k : {"pending_pay_ref", "pending_pay_url", "pending_pay_key"})
    d_.store->remove(QString::fromLatin1(k));
  // Windows that act for the account go with it: their buttons would act for no one.
  for (Window w : {Window::shareAccess, Window::pay, Window::manageAccess, Window::myNetworks,
                   Window::supportChat, Window::routes}) {
    if (QWidget* win = window(w)) win->close();
    forget(w);
  }
  appendLogLine(QStringLiteral("Signed out"));
  SessionWatch::shared().setExpired(false);  // signed out on purpose: nothing expired
  buildMenu();
  deliverSelfRevokes();
}

QCoro::Task<void> StatusBarController::probeSavedSession() {
  const TunnelConfig c = d_.prefs->config();
  const QString token = c.token.trimmed();
  if (token.isEmpty() && !c.keySession) co_return;
  QPointer<StatusBarController> self(this);
  auto r = co_await AuthService::fetchConfig(targetOf(c, true), token);
  if (!self) co_return;
  TunnelConfig now = d_.prefs->config();
  if (r) {
    const QString obfs = r.value().obfs;
    if (!now.obfsManual && !obfs.isEmpty() && obfs != now.obfs) {
      now.obfs = obfs;
      storeConfig(now);
      appendLogLine(QStringLiteral("Obfuscation → ") + obfs +
                    QStringLiteral(" (fleet recommendation)"));
    }
    co_return;
  }
  if (token.isEmpty()) co_return;
  const ServiceError& e = r.error();
  const bool fatal = e.config()
                         ? (e.is(ConfigError::Kind::unauthorized) ||
                            (e.is(ConfigError::Kind::http) && e.config()->status == 401))
                         : e.isFatalAuth();
  // The 401 itself has already ended the session through the watch; a refusal in words ends
  // it here.
  if (fatal && (expireSession(token) || SessionWatch::shared().expired())) show(Window::login);
}

bool StatusBarController::expireSession(const QString& refusedToken) {
  TunnelConfig now = d_.prefs->config();
  // A sign-in completed while the refused call ran has stored another credential: a late
  // refusal of the old one must not end it.
  if (!now.hasAccount() || now.token.trimmed() != refusedToken.trimmed()) return false;
  now.token.clear();
  now.keySession = false;
  storeConfig(now);
  SessionWatch::shared().setExpired(true);
  appendLogLine(QStringLiteral("Session expired — sign in again"));
  buildMenu();
  return true;
}

void StatusBarController::quitApp() {
  d_.tunnel->disconnect(false);
  SystemProxy::disable();
  if (d_.terminate) d_.terminate();
}

void StatusBarController::afterNetworkChange(const TunnelConfig& c) {
  storeConfig(c);
  d_.tunnel->reconnectIfRunning();
  buildMenu();
}

void StatusBarController::selectOverlay(const QString& id) {
  TunnelConfig c = d_.prefs->config();
  if (!id.isEmpty())
    c.rememberJoinedNetwork(id, QString(), QString());
  else
    c.selectDefault();
  afterNetworkChange(c);
}

void StatusBarController::toggleOverlayActive(const QString& id) {
  TunnelConfig c = d_.prefs->config();
  const bool on = id == c.networkId ? false : !c.extraNetworkIds().contains(id);
  c.setExtraEnabled(id, on);
  afterNetworkChange(c);
}

void StatusBarController::leaveOverlay(const QString& id) {
  TunnelConfig c = d_.prefs->config();
  // Tell the service with the configuration from before the leave; the outcome is not awaited.
  const QString keyHex = c.deviceKeyHex.trimmed();
  QString server = c.effectiveAuthURL();
  if (server.startsWith(QLatin1String("https://")))
    server = server.mid(8);
  else if (server.startsWith(QLatin1String("http://")))
    server = server.mid(7);
  if (!keyHex.isEmpty() && !server.isEmpty())
    if (auto key = DeviceKey::fromPrivateHex(keyHex))
      if (auto sig = key->signature(QByteArray("leave:") + id.toUtf8()))
        JoinService::leave(server, id, QString::fromLatin1(key->publicKey().toHex()),
                           QString::fromLatin1(sig->toHex()), c.tlsSkipVerify);
  c.leaveNetwork(id);
  afterNetworkChange(c);
}

void StatusBarController::installUpdate() {
  if (!d_.updates->available() || d_.updates->installing()) return;
  d_.updates->setInstalling(true);
  install(this, d_.updates);
}

void StatusBarController::openUpdate() {
  if (const auto& a = d_.updates->available()) AccessHooks::openURL(a->url);
}

void StatusBarController::toggleStartAtLogin() {
  QString error;
  if (!StartAtLogin::setEnabled(!StartAtLogin::enabled(), QCoreApplication::applicationFilePath(),
                                &error))
    qWarning("%s", qPrintable(QStringLiteral("Start at Login toggle failed: ") + error));
  buildMenu();
}
