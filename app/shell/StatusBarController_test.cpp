// The controller over a tunnel manager with a fake clock and throw-away preferences: start-up
// decisions, windows, join links, network actions and Quit.
#include "app/shell/StatusBarController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <QAction>
#include <QFile>
#include <QLineEdit>

#include "app/bypass/BypassActions.h"
#include "app/core/AppLog.h"
#include "app/ui/LocalizedRoot.h"
#include "app/monitor/LogView.h"
#include "app/monitor/TunnelFacts.h"
#include "app/core/Preferences.h"
#include "app/testing/LayoutCheck.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/shell/StatusBarTestWorld.h"
#include "app/tunnel/TunnelHarness.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/JoinView.h"

class TunnelManagerTestAccess {
 public:
  static void setSocksActive(TunnelManager& m, bool on) { m.socksActive_ = on; }
};

namespace {

using W = StatusBarController::Window;

TEST(StatusBarControllerTest, StartupOpensTheRightWindowAfterADelay) {
  struct Case {
    const char* name;
    std::function<void(TunnelConfig&)> set;
    std::optional<W> opens;
  };
  const QList<Case> cases = {
      {"no server", [](TunnelConfig& c) { c.server.clear(); }, W::settings},
      {"server, no session", [](TunnelConfig&) {}, W::login},
      {"guest with a device key",
       [](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); }, std::nullopt},
      {"key session", [](TunnelConfig& c) { c.keySession = true; }, std::nullopt},
  };
  for (const auto& c : cases) {
    World w;
    w.h.configure([&](TunnelConfig& cfg) {
      cfg.server = QStringLiteral("127.0.0.1:1");
      c.set(cfg);
    });
    auto& bar = w.start();
    w.h.clock.advance(StatusBarController::kStartupWindowDelayMs - 1);
    for (auto win : {W::settings, W::login}) EXPECT_EQ(bar.window(win), nullptr) << c.name;
    w.h.clock.advance(1);
    for (auto win : {W::settings, W::login})
      EXPECT_EQ(bar.window(win) != nullptr, c.opens == win) << c.name;
  }
  TunnelConfig c = TunnelConfig::builtIn();
  c.server = QStringLiteral("s:8446");
  c.token = QStringLiteral("t");
  EXPECT_EQ(startupStep(c), StartupStep::probeSession);
}

TEST(StatusBarControllerTest, WindowsAreKeptAndTitled) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
  auto& bar = w.start();
  bar.show(W::logs);
  QWidget* logs = bar.window(W::logs);
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->windowTitle(), "Norvane Tunnel — Logs");
  EXPECT_EQ(logs->size(), QSize(600, 400));
  logs->close();
  bar.show(W::logs);
  EXPECT_EQ(bar.window(W::logs), logs) << "a closed window comes back with its state";
  Preferences::standard().setValue("appLanguage", QStringLiteral("ru"));
  bar.applyLanguage();
  EXPECT_NE(logs->windowTitle(), "Norvane Tunnel — Logs");
  Preferences::standard().remove("appLanguage");
}

TEST(StatusBarControllerTest, SignedOutWindowsLeadToSignIn) {
  for (W win : {W::pay, W::manageAccess, W::myNetworks, W::shareAccess}) {
    World w;
    w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
    auto& bar = w.start();
    bar.show(win);
    auto* open = bar.window(win)->findChild<QPushButton*>("openSignIn");
    ASSERT_NE(open, nullptr) << int(win);
    open->click();
    ASSERT_NE(bar.window(W::login), nullptr) << int(win);
    EXPECT_TRUE(bar.window(W::login)->isVisible()) << int(win);
  }
}

TEST(StatusBarControllerTest, JoinLinks) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
  auto& bar = w.start();
  bar.showJoin();
  QWidget* first = bar.window(W::join);
  ASSERT_NE(first, nullptr);
  bar.showJoin();
  EXPECT_EQ(bar.window(W::join), first) << "the menu's join only brings the window forward";

  bar.handleJoinURL(QUrl("norvanetunnel://join?server=vpn.example:8445&token=A&token=B"));
  QWidget* second = bar.window(W::join);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "a link replaces an open invite window";
  const QString stored = w.h.pm.config().networkId;

  const int before = w.alerts.size();
  bar.handleJoinURL(QUrl("norvanetunnel://join?server=x&coord=http://coord.example&network=n9"));
  EXPECT_EQ(w.alerts.size(), before + 1) << "a plain-http coordination server is refused";
  EXPECT_EQ(bar.window(W::join), second);
  EXPECT_EQ(w.h.pm.config().networkId, stored) << "a refused link stores nothing";

  // Other schemes and hosts open nothing.
  bar.handleJoinURL(QUrl("NorvaneTunnel2://join?token=x"));
  bar.handleJoinURL(QUrl("norvanetunnel://pay?ref=1"));
  EXPECT_EQ(bar.window(W::join), second);
  EXPECT_EQ(bar.window(W::pay), nullptr);
}

TEST(StatusBarControllerTest, NetworkActionsChangeTheStoredConfiguration) {
  World w;
  w.h.configure([](TunnelConfig& c) {
    c.deviceKeyHex = QStringLiteral("00");
    c.networksJSON = QStringLiteral(R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])");
    c.networkId = QStringLiteral("a");
    c.extraNetworkIdsJSON = QStringLiteral(R"(["b","c"])");
  });
  auto& bar = w.start();
  auto extras = [&] { return w.h.pm.config().extraNetworkIds(); };
  bar.toggleOverlayActive("b");
  EXPECT_EQ(extras(), QStringList{"c"});
  bar.toggleOverlayActive("b");
  EXPECT_EQ(extras(), (QStringList{"c", "b"}));
  bar.selectOverlay(QString());
  EXPECT_EQ(w.h.pm.config().networkId, "");
  EXPECT_TRUE(extras().contains("a")) << "the former primary stays up";
  bar.selectOverlay("b");
  EXPECT_EQ(w.h.pm.config().networkId, "b");
  bar.leaveOverlay("b");
  EXPECT_EQ(w.h.pm.config().networkId, "c") << "the first extra becomes primary";
  EXPECT_FALSE(extras().contains("b"));
}

TEST(StatusBarControllerTest, SignOutAndQuit) {
  World w;
  w.h.configure([](TunnelConfig& c) {
    c.deviceKeyHex = QStringLiteral("00");
    c.lastEmail = QStringLiteral("a@b.example");
  });
  w.h.prefs.setValue("pending_pay_ref", QStringLiteral("r"));
  auto& bar = w.start();
  bar.signOut();
  EXPECT_EQ(w.h.pm.config().deviceKeyHex, "");
  EXPECT_EQ(w.h.pm.config().lastEmail, "a@b.example");
  EXPECT_TRUE(w.h.prefs.value("pending_pay_ref").isUndefined());
  EXPECT_TRUE(w.h.mgr->logLines().contains("Signed out"));
  bar.quitApp();
  EXPECT_EQ(w.terminated, 1);
  EXPECT_TRUE(w.h.mgr->logLines().last().endsWith("Disconnecting…"));
}

// The address the menu shows belongs to the identity key that Sign Out wipes: it goes with it.
TEST(StatusBarControllerTest, SignOutTakesThisDevicesAddressOutOfTheMenu) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.token = QStringLiteral("t"); });
  auto& bar = w.start();
  auto menuText = [&] {
    QStringList texts;
    for (QAction* a : bar.menu()->actions()) texts << a->text();
    return texts.join('|');
  };
  w.h.mgr->handleLogLine(QStringLiteral("2026/03/04 05:06:07 auth: device identity a1b2c3d4e5"));
  ASSERT_TRUE(waitFor([&] { return menuText().contains("This device: a1b2c3d4e5"); }))
      << menuText().toStdString();
  bar.signOut();
  EXPECT_FALSE(menuText().contains("This device")) << menuText().toStdString();
  EXPECT_EQ(w.h.mgr->deviceAddress(), std::nullopt);
}

// Signing out closes the windows that act for the account and takes its networks out of the
// menu: nothing is left to press for an account that is gone.
TEST(StatusBarControllerTest, SignOutClosesAccountWindowsAndForgetsTheNetworks) {
  World w;
  w.h.configure([](TunnelConfig& c) {
    c.token = QStringLiteral("t");
    c.networksJSON = QStringLiteral(R"([{"id":"fam","name":"Family"},{"id":"w","name":"Work"}])");
    c.networkId = QStringLiteral("fam");
    c.extraNetworkIdsJSON = QStringLiteral(R"(["w"])");
  });
  auto& bar = w.start();
  EXPECT_EQ(statusMenuNetworksTitle(w.h.pm.config()), "Networks: Family");
  const QList<W> account{W::pay, W::manageAccess, W::myNetworks, W::shareAccess};
  for (W win : account) bar.show(win);
  bar.show(W::logs);
  bar.signOut();
  for (W win : account) EXPECT_EQ(bar.window(win), nullptr) << int(win);
  ASSERT_NE(bar.window(W::logs), nullptr);
  EXPECT_TRUE(bar.window(W::logs)->isVisible()) << "a window of this device stays";
  const TunnelConfig c = w.h.pm.config();
  EXPECT_TRUE(c.joinedOverlays().isEmpty());
  EXPECT_EQ(statusMenuNetworksTitle(c), "Networks");
  QStringList texts;
  for (QAction* a : bar.menu()->actions()) texts << a->text();
  EXPECT_FALSE(texts.join('|').contains("Family")) << texts.join('|').toStdString();
}

// The console address goes to the desktop's opener (xdg-open) and on to the browser: both command
// lines are readable by every local account. Only the short-lived ticket may ride on it, never
// the session token; without a ticket the console opens without a sign-in fragment.
TEST(StatusBarControllerTest, TheConsoleNeverGetsTheSessionToken) {
  World w;
  QTemporaryDir bin;
  const QString argvFile = bin.filePath("argv");
  writeFileForTest(bin.filePath("xdg-open"),
                   ("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argvFile + "'\n").toUtf8());
  QFile::setPermissions(bin.filePath("xdg-open"), QFile::ReadOwner | QFile::ExeOwner);
  // What the desktop does with a URL: xdg-open, found on PATH, with the URL as its argument.
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", (bin.path() + ":").toUtf8() + path);
  AccessHooks::setUrlOpener([](const QUrl& u) {
    QProcess p;
    p.start("xdg-open", {u.toString(QUrl::FullyEncoded)});
    return p.waitForFinished(10000) && p.exitCode() == 0;
  });
  w.h.configure([](TunnelConfig& c) {
    c.token = QStringLiteral("SECRET-SESSION-TOKEN");
    c.server = QStringLiteral("127.0.0.1:1");  // the ticket call finds no service
    c.authProxyPort = QStringLiteral("1");
    c.fleetConsoleURL = QStringLiteral("https://console.example/fleet");
  });
  auto& bar = w.start();
  bar.openFleetConsole();
  EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(argvFile); }, 20000));
  EXPECT_EQ(readAll(argvFile), "https://console.example/fleet\n");
  EXPECT_FALSE(readAll(argvFile).contains("SECRET-SESSION-TOKEN"));
  AccessHooks::setUrlOpener({});
  qputenv("PATH", path);
}

// One meaning per key: the quit key of any window is the status menu's Quit (it disconnects);
// quitting with the tunnel left running is the App menu's own item.
TEST(StatusBarControllerTest, QuitKeyOfAWindowDisconnectsAsTheMenuSays) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
  auto& bar = w.start();
  bar.show(W::logs);
  QWidget* win = bar.window(W::logs);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(win));
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : win, Qt::Key_Q,
                  Qt::ControlModifier);
  EXPECT_EQ(w.terminated, 1);
  EXPECT_TRUE(w.h.mgr->logLines().last().endsWith("Disconnecting…"));

  World keep;
  keep.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
  keep.start().perform(MenuAction::quitKeepingTunnel, QString());
  EXPECT_EQ(keep.terminated, 1);
  for (const QString& line : keep.h.mgr->logLines()) EXPECT_FALSE(line.endsWith("Disconnecting…"));
}

// Signed out, a Connect still on screen from before the sign-out opens the sign-in window and
// starts no client.
TEST(StatusBarControllerTest, SignedOutConnectLeadsToSignIn) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.token = QStringLiteral("t"); });
  auto& bar = w.start();
  bar.signOut();
  EXPECT_FALSE(w.h.pm.config().hasSession());
  bar.perform(MenuAction::toggleTunnel, QString());
  ASSERT_NE(bar.window(W::login), nullptr);
  EXPECT_TRUE(bar.window(W::login)->isVisible());
  EXPECT_TRUE(w.h.mgr->state().is(TunnelState::Kind::disconnected));
  for (const QString& line : w.h.mgr->logLines()) EXPECT_FALSE(line.contains("Connecting"));
}

// The client ended by itself and its next start waits: the menu's switch is Disconnect, and
// choosing it stops the retries.
TEST(StatusBarControllerTest, DisconnectStopsTheRetriesAfterTheClientEnded) {
  World w;
  w.h.configure([](TunnelConfig& c) {
    c.server = QStringLiteral("s1:8446");
    c.mode = QStringLiteral("socks");
    c.transport = QStringLiteral("tcp");
    c.keyHex = QString(64, QLatin1Char('a'));
    c.deviceKeyHex = QStringLiteral("00");
  });
  w.h.binary = w.h.script("client", "exit 1");
  auto& bar = w.start();
  auto item = [&bar](const QString& text) -> QAction* {
    for (QAction* a : bar.menu()->actions())
      if (a->text() == text) return a;
    return nullptr;
  };
  bar.perform(MenuAction::toggleTunnel, QString());
  ASSERT_TRUE(waitFor([&] {
    return w.h.mgr->state() == TunnelState::failed(QStringLiteral("Reconnecting in 1s…"));
  }));
  ASSERT_TRUE(waitFor([&] { return item("Disconnect") != nullptr; }));
  EXPECT_EQ(item("Connect"), nullptr);
  item("Disconnect")->trigger();
  EXPECT_TRUE(w.h.mgr->state().is(TunnelState::Kind::disconnected));
  EXPECT_EQ(w.h.clock.pending(), 0u) << "the scheduled start is cancelled";
  EXPECT_TRUE(waitFor([&] { return item("Connect") != nullptr; }));
}

// Approving another device works only from a key session: a token session is told what works
// instead of being asked for a code the service would refuse.
TEST(StatusBarControllerTest, ApproveNewDeviceNeedsAKeySession) {
  for (const bool keySession : {false, true}) {
    World w;
    w.h.configure([&](TunnelConfig& c) {
      c.token = keySession ? QString() : QStringLiteral("t");
      c.keySession = keySession;
    });
    w.start().perform(MenuAction::approveDevice, QString());
    ASSERT_EQ(w.alerts.size(), 1) << keySession;
    EXPECT_EQ(w.alerts[0].title, "Approve New Device");
    EXPECT_EQ(w.alerts[0].text.startsWith("Only a device signed in with its own key"), !keySession)
        << w.alerts[0].text.toStdString();
  }
}

// Clear in the Logs window empties the manager's own list, so the next line shows alone and the
// cleared ones never come back; the log file keeps them. Ctrl+W closes the window.
TEST(StatusBarControllerTest, LogsClearSticksAndCtrlWCloses) {
  World w;
  auto& bar = w.start();
  w.h.mgr->appLog().log(QStringLiteral("→ first"));
  w.h.mgr->appLog().log(QStringLiteral("second"));
  bar.show(W::logs);
  auto* root = qobject_cast<LocalizedRoot*>(bar.window(W::logs));
  ASSERT_NE(root, nullptr);
  auto* view = qobject_cast<LogView*>(root->content());
  ASSERT_NE(view, nullptr);
  view->clearAction()->trigger();
  EXPECT_TRUE(w.h.mgr->logLines().isEmpty());
  w.h.mgr->appLog().log(QStringLiteral("third"));
  EXPECT_EQ(TunnelFacts::shared().logLines(), QStringList{"third"});
  EXPECT_EQ(w.h.mgr->logLines(), QStringList{"third"});
  if (auto file = AppLog::logFileURL(); file && QFile::exists(*file)) {
    QFile f(*file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("→ first"));
  }
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : root, Qt::Key_W,
                  Qt::ControlModifier);
  EXPECT_FALSE(root->isVisible());
  EXPECT_EQ(bar.window(W::logs), root) << "kept for the next opening";
}

// Every window opens with the focus in its first empty field (typing goes somewhere), and
// Escape closes it when nothing else inside takes the key.
TEST(StatusBarControllerTest, WindowsOpenReadyForTheKeyboard) {
  World w;
  w.h.configure([](TunnelConfig& c) {
    c.server = QStringLiteral("vpn.example:8446");
    c.lastEmail = QStringLiteral("me@example.com");
  });
  auto& bar = w.start();
  for (W which : {W::login, W::registerAccount, W::join}) {
    bar.show(which);
    QWidget* win = bar.window(which);
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    ASSERT_TRUE(QTest::qWaitFor([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); },
                                5000))
        << int(which);
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    EXPECT_TRUE(field->text().isEmpty()) << int(which) << " " << field->objectName().toStdString();
    // Every field before it is filled: the first empty one has the focus.
    for (QLineEdit* e : win->findChildren<QLineEdit*>()) {
      if (e == field) break;
      if (e->isVisible() && e->isEnabled()) {
        EXPECT_FALSE(e->text().isEmpty()) << e->objectName().toStdString();
      }
    }
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 5000)) << int(which);
  }
}

// A change while the menu is open waits until it closes: items moving under the pointer would
// make a click land on another one.
TEST(StatusBarControllerTest, OpenMenuIsRebuiltWhenItCloses) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
  auto& bar = w.start();
  auto texts = [&bar] {
    QStringList out;
    for (QAction* a : bar.menu()->actions())
      if (!a->isSeparator()) out << a->text();
    return out;
  };
  bar.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(waitFor([&] { return bar.menu()->isVisible(); }));
  const QStringList shown = texts();
  ASSERT_TRUE(shown.contains("Connect"));
  w.h.configure([](TunnelConfig& c) { c.token = QStringLiteral("t"); });
  bar.buildMenu();
  EXPECT_EQ(texts(), shown);
  bar.menu()->hide();
  EXPECT_TRUE(waitFor([&] { return texts().contains("Support Chat…"); }))
      << texts().join(" | ").toStdString();
}

// SOCKS mode, the server stops answering: the status line says so, once a notification, and
// the next outage (after a tunnel opened) notifies again.
TEST(StatusBarControllerTest, ServerNotAnsweringIsShownAndNotifiedOncePerOutage) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
  auto& bar = w.start();
  QSignalSpy notified(&bar, &StatusBarController::notified);
  TunnelManager& m = *w.h.mgr;
  const QString P = "2026/03/04 05:06:07 ";
  const QString lost = P + "socks: tunnel lost — retrying with the next connection";
  auto status = [&bar] { return bar.menu()->actions().first()->text(); };
  TunnelManagerTestAccess::setSocksActive(m, true);
  m.handleLogLine(P + "norvane-tunnel SOCKS5 [transport=*transport.TCP obfs=obfs.None] "
                      "listening on 127.0.0.1:1080 → s:8446");
  ASSERT_TRUE(waitFor([&] { return status().contains("Connected"); })) << status().toStdString();

  m.handleLogLine(lost);
  m.handleLogLine(lost);
  EXPECT_TRUE(waitFor([&] { return status().contains("Server not answering — retrying"); }))
      << status().toStdString();
  EXPECT_FALSE(status().contains("Connected"));
  EXPECT_EQ(TunnelFacts::shared().state(), TunnelFacts::State::connecting) << "no path drawn";
  ASSERT_EQ(notified.count(), 1);
  EXPECT_EQ(notified[0][0].toString(), "The Norvane server is not answering");

  m.handleLogLine(P + "socks: tunnel back");
  EXPECT_TRUE(waitFor([&] { return status().contains("Connected"); })) << status().toStdString();
  EXPECT_EQ(TunnelFacts::shared().state(), TunnelFacts::State::connected);
  EXPECT_EQ(notified.count(), 1);
  m.handleLogLine(lost);
  EXPECT_TRUE(waitFor([&] { return notified.count() == 2; }));
}

}  // namespace

// Every window the menu opens, English and Russian, in build/screens/ (look at them after a
// change to a window); each comes up with its title and a sane size.
TEST(StatusBarControllerTest, WindowScreens) {
  const QList<std::pair<W, const char*>> all = {
      {W::login, "login"},           {W::registerAccount, "register"},
      {W::join, "join"},             {W::shareAccess, "share-access"},
      {W::pay, "pay"},               {W::manageAccess, "manage-access"},
      {W::myNetworks, "my-networks"}, {W::supportChat, "support-chat"},
      {W::settings, "settings"},     {W::logs, "logs"},
      {W::routes, "routes"},
  };
  QDir().mkpath(NV_SCREENS_DIR);
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    World w;
    w.h.configure([](TunnelConfig& c) { c.deviceKeyHex = QStringLiteral("00"); });
    auto& bar = w.start();
    for (const auto& [win, name] : all) {
      bar.show(win);
      QWidget* shown = bar.window(win);
      if (!shown) continue;  // not built yet: the opener shows nothing
      EXPECT_FALSE(shown->windowTitle().isEmpty()) << name;
      EXPECT_GE(shown->width(), 200) << name;
      EXPECT_GE(shown->height(), 150) << name;
      LayoutCheck::settle(shown);
      const QImage shot = shown->grab().toImage();
      EXPECT_TRUE(shot.save(QStringLiteral(NV_SCREENS_DIR "/shell-window-%1-%2.png").arg(name, lang)))
          << name;
      EXPECT_EQ(LayoutCheck::faults(shown).join('\n').toStdString(), "") << name << " " << lang;
      shown->close();
    }
  }
  Preferences::standard().remove("appLanguage");
}
