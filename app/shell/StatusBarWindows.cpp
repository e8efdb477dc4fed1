// The windows of the application, join links and the fleet console.
#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QShortcut>
#include <QUrlQuery>
#include <qcoro/qcorotask.h>

#include "app/bypass/BypassActions.h"
#include "app/core/L.h"
#include "app/ui/LocalizedRoot.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/Scheduler.h"
#include "app/monitor/LogView.h"
#include "app/monitor/RoutesView.h"
#include "app/monitor/SupportChatModel.h"
#include "app/monitor/SupportChatView.h"
#include "app/monitor/TunnelFacts.h"
#include "app/service/AuthService.h"
#include "app/settings/SettingsView.h"
#include "app/settings/SettingsWindow.h"
#include "app/shell/StatusBarController.h"
#include "app/shell/TestProbe.h"
#include "app/tunnel/TunnelManager.h"
#include "app/ui/Form.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/JoinView.h"
#include "app/windows/ListForm.h"
#include "app/windows/PairingSheet.h"
#include "app/windows/LoginView.h"
#include "app/windows/ManageAccessView.h"
#include "app/windows/MyNetworksView.h"
#include "app/windows/PayView.h"
#include "app/windows/RegisterView.h"
#include "app/windows/ShareAccessView.h"

namespace {

struct Spec {
  const char* title;
  QSize size;
};

Spec specOf(StatusBarController::Window w) {
  using W = StatusBarController::Window;
  switch (w) {
    case W::login:
      return {"Norvane Tunnel — Sign In", {420, 340}};
    case W::registerAccount:
      return {"Norvane Tunnel — Create Account", {420, 460}};
    case W::join:
      return {"Norvane Tunnel — I Have an Invite", {420, 340}};
    case W::shareAccess:
      return {"Norvane Tunnel — Share Access", ShareAccessView::windowSize()};
    case W::pay:
      return {"Norvane Tunnel — Pay", {420, 560}};
    case W::manageAccess:
      return {"Norvane Tunnel — Manage Access", {480, 420}};
    case W::myNetworks:
      return {"Norvane Tunnel — My Networks", MyNetworksView::windowSize()};
    case W::supportChat:
      return {"Norvane Tunnel — Support Chat", {420, 520}};
    case W::settings:
      return {"Norvane Tunnel — Settings", SettingsView::windowSize()};
    case W::logs:
      return {"Norvane Tunnel — Logs", {600, 400}};
    case W::routes:
      return {"Norvane Tunnel — Managed Routes", {520, 320}};
  }
  return {"Norvane Tunnel", {420, 340}};
}

// The first value of each name; a missing item or one without a value gives the empty text.
QString firstValue(const QUrlQuery& q, const QString& name) {
  for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded))
    if (k == name) return v;
  return {};
}

}  // namespace

QString StatusBarController::windowTitle(Window w) { return L(specOf(w).title); }

QWidget* StatusBarController::window(Window w) const { return windows_.value(int(w)); }

void StatusBarController::forget(Window w) {
  if (QWidget* old = windows_.take(int(w))) old->deleteLater();
}

QWidget* StatusBarController::buildWindow(Window w, const std::optional<QUrl>& link) {
  if (w == Window::settings) {
    auto* s = new SettingsWindow;
    s->setWindowTitle(windowTitle(w));
    return s;
  }
  QPointer self(this);
  LocalizedRoot::Factory make;
  switch (w) {
    case Window::login:
      make = [self] {
        return new LoginView(
            [self] {
              if (!self) return;
              self->buildMenu();
              self->forget(Window::login);
            },
            [self] {
              if (!self) return;
              if (auto* win = self->window(Window::login)) win->close();
              self->forget(Window::login);
              self->openJoin(std::nullopt);
            },
            [self] {
              if (!self) return;
              if (auto* win = self->window(Window::login)) win->close();
              self->forget(Window::login);
              self->show(Window::registerAccount);
            });
      };
      break;
    case Window::registerAccount:
      make = [self] {
        return new RegisterView([self] {
          if (!self) return;
          self->buildMenu();
          self->forget(Window::registerAccount);
        });
      };
      break;
    case Window::join: {
      JoinModel::Link l;
      if (link && link->isValid()) {
        const QUrlQuery q(*link);
        l = {firstValue(q, QStringLiteral("server")), firstValue(q, QStringLiteral("token")),
             firstValue(q, QStringLiteral("network")), firstValue(q, QStringLiteral("coord"))};
      }
      make = [self, l] {
        return new JoinView(
            [self] {
              if (!self) return;
              self->d_.tunnel->reconnectIfRunning();
              self->buildMenu();
              self->forget(Window::join);
            },
            l);
      };
      break;
    }
    case Window::shareAccess:
      make = [self] {
        return new ShareAccessView(
            [self] {
              if (self) self->show(Window::manageAccess);
            },
            [self] {
              if (self) self->show(Window::login);
            });
      };
      break;
    // Signed out, these windows offer the way to the sign-in window that the menu also gives.
    case Window::pay:
      make = [self] { return new PayView([self] { if (self) self->show(Window::login); }); };
      break;
    case Window::manageAccess:
      make = [self] {
        return new ManageAccessView([self] { if (self) self->show(Window::login); });
      };
      break;
    case Window::myNetworks:
      make = [self] {
        return new MyNetworksView([self] { if (self) self->show(Window::login); });
      };
      break;
    case Window::supportChat:
      if (!chat_) chat_ = std::make_unique<SupportChatModel>(*d_.prefs, TunnelFacts::shared());
      make = [this] { return new SupportChatView(*chat_, *d_.scheduler); };
      break;
    case Window::logs:
      make = [] { return new LogView(TunnelFacts::shared()); };
      break;
    case Window::routes: {
      const TunnelConfig c = d_.prefs->config();
      make = [this, c] { return new RoutesView(c.coordURL, c.token, c.networkId, *d_.scheduler); };
      break;
    }
    case Window::settings:
      break;
  }
  auto* root = new LocalizedRoot(make, nullptr, d_.store);
  root->setWindowFlag(Qt::Window);
  root->setWindowTitle(windowTitle(w));
  root->resize(specOf(w).size);
  return root;
}

// No menu bar of our own on this desktop: the quit key works in every window and means what
// the status menu shows beside its Quit item (disconnect, turn the system proxy off, quit).
// Quitting with the tunnel left running has its own item in the App menu and no key.
void StatusBarController::addMainMenuKeys(QWidget* win) {
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), win);
  quit->setContext(Qt::WindowShortcut);
  connect(quit, &QShortcut::activated, this, &StatusBarController::quitApp);
}

void StatusBarController::show(Window w) {
  QWidget* win = window(w);
  if (!win) {
    win = buildWindow(w);
    addMainMenuKeys(win);
    ui::adoptWindow(win, w == Window::join ? QSize(specOf(w).size.width(), 0) : specOf(w).size,
                    w != Window::settings);
    windows_.insert(int(w), win);
    if (QScreen* s = QGuiApplication::primaryScreen())
      win->move(s->availableGeometry().center() - win->rect().center());
  }
  bring(win);
}

void StatusBarController::bring(QWidget* win) {
  if (!win) return;
  win->show();
  win->raise();
  win->activateWindow();
  TestProbe::noteWindow(win);
}

void StatusBarController::handleJoinURL(const QUrl& url) {
  if (url.scheme() == QLatin1String("norvanetunnel") && url.host() == QLatin1String("pay")) {
    // The web checkout's return. The checkout may have been started in an earlier run (or the
    // window never opened in this one): while one is stored, the Pay window comes forward to
    // finish it and show how it ended; without one the link means nothing.
    const bool stored =
        !d_.store->string(QStringLiteral("pending_pay_ref")).value_or(QString()).isEmpty();
    if (stored && d_.prefs->config().hasAccount()) show(Window::pay);
    if (auto* root = qobject_cast<LocalizedRoot*>(window(Window::pay)))
      if (auto* pay = qobject_cast<PayView*>(root->content())) pay->handleOpenURL(url);
    return;
  }
  if (url.scheme() != QLatin1String("norvanetunnel") || url.host() != QLatin1String("join")) return;
  // The coordination server of a link receives this device's session, so only https is taken.
  const QString coord = firstValue(QUrlQuery(url), QStringLiteral("coord"));
  if (!coord.isEmpty() && JoinModel::acceptableCoord(coord).isEmpty()) {
    BypassActions::runAlert(
        {L("This invite link was not opened"),
         L("The link names a coordination server that is not https: %@", coord), {L("OK")}});
    return;
  }
  if (QWidget* old = window(Window::join)) old->close();
  forget(Window::join);
  openJoin(url);
}

void StatusBarController::openJoin(const std::optional<QUrl>& url) {
  if (QWidget* win = window(Window::join)) {
    bring(win);
    return;
  }
  QWidget* win = buildWindow(Window::join, url);
  addMainMenuKeys(win);
  // As tall as its form: at the fixed height the form left a blank third below it.
  ui::adoptWindow(win, {specOf(Window::join).size.width(), 0});
  windows_.insert(int(Window::join), win);
  if (QScreen* s = QGuiApplication::primaryScreen())
    win->move(s->availableGeometry().center() - win->rect().center());
  bring(win);
}

namespace {
QCoro::Task<void> openWithTicket(QUrl console, TunnelConfig c) {
  auto ticket = co_await AuthService::consoleDeviceTicket(c.server, c.effectiveAuthProxyPort(),
                                                          c.tlsSkipVerify);
  if (ticket) console.setFragment(QStringLiteral("ticket=") + ticket.value());
  AccessHooks::openURL(console);
}
}  // namespace

void StatusBarController::openFleetConsole() {
  const TunnelConfig c = d_.prefs->config();
  QUrl console(c.fleetConsoleURL, QUrl::StrictMode);
  // The address carries a sign-in ticket: never over plain http.
  if (!console.isValid() || console.scheme() != QLatin1String("https") || console.host().isEmpty())
    return;
  // Only the short-lived ticket goes to the browser, never the session token: the address
  // ends up on command lines (the opener's, the browser's) that every local account can read.
  openWithTicket(console, c);
}

void StatusBarController::applyLanguage() {
  buildMenu();
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it.value()) it.value()->setWindowTitle(windowTitle(Window(it.key())));
}
