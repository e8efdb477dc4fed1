// Pictures of the status menu in each state, English and Russian, and of the status icon, in
// build/screens/ (look at them after a change to the menu's looks).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMultiMap>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/core/L.h"
#include "app/core/Preferences.h"
#include "app/shell/StatusBarController.h"
#include "app/shell/StatusIcon.h"
#include "app/shell/StatusMenuView.h"
#include "app/tunnel/FailureCause.h"

namespace {

QString screens() {
  QDir().mkpath(NV_SCREENS_DIR);
  return QStringLiteral(NV_SCREENS_DIR);
}

// A session that keeps failing for one cause: the reason line, worded as the menu is built.
std::function<void(MenuInputs&)> failing(FailureCause cause) {
  return [cause](MenuInputs& in) {
    in.state = TunnelState::failed(QStringLiteral("Reconnecting in 4s…"));
    in.trafficExposed = true;
    in.retrying = true;
    in.config.token = QStringLiteral("t");
    in.failureHint = cause.text();
  };
}
// The same in SOCKS mode: the session stays, its tunnels fail.
std::function<void(MenuInputs&)> failingSocks(FailureCause cause) {
  return [cause](MenuInputs& in) {
    in.state = TunnelState::connected();
    in.socksActive = true;
    in.serverNotAnswering = true;
    in.config.token = QStringLiteral("t");
    in.failureHint = cause.text();
    in.failureServerAnswered = cause.serverAnswered();
  };
}

TEST(StatusMenuScreens, MenuInEachStateAndLanguage) {
  struct Case {
    const char* name;
    std::function<void(MenuInputs&)> set;
  };
  const QList<Case> cases = {
      {"fresh", [](MenuInputs&) {}},
      {"connecting", [](MenuInputs& in) { in.state = TunnelState::connecting(); }},
      {"reconnecting-unprotected",
       [](MenuInputs& in) {
         in.state = TunnelState::connecting();
         in.unprotected = true;
       }},
      {"retry-wait-exposed",
       [](MenuInputs& in) {
         in.state = TunnelState::failed(QStringLiteral("Reconnecting in 4s…"));
         in.trafficExposed = true;
         in.retrying = true;
       }},
      {"failing-one-cause",
       [](MenuInputs& in) {
         in.state = TunnelState::connecting();
         in.trafficExposed = true;
         in.retrying = true;
         in.config.token = QStringLiteral("t");
         in.failureHint = L("The server does not use TLS on this port: turn TLS off in Settings, "
                            "under Advanced");
       }},
      // The daemon ended from outside: lifted its kill switch, or crashed and left it in place.
      {"daemon-ended-exposed",
       [](MenuInputs& in) {
         in.state = TunnelState::failed(QStringLiteral("Reconnecting in 1s…"));
         in.trafficExposed = true;
         in.retrying = true;
         in.config.token = QStringLiteral("t");
       }},
      {"daemon-crashed-held",
       [](MenuInputs& in) {
         in.state = TunnelState::connecting();
         in.trafficHeld = true;
         in.retrying = true;
         in.config.token = QStringLiteral("t");
       }},
      {"disconnected-crash-held",
       [](MenuInputs& in) {
         in.state = TunnelState::disconnected();
         in.trafficHeld = true;
         in.config.token = QStringLiteral("t");
       }},
      {"hint-reality", failing({FailureCause::Kind::reality, {}})},
      {"hint-key", failing({FailureCause::Kind::key, {}})},
      {"hint-server-down", failing({FailureCause::Kind::refused, {}})},
      {"hint-reality-socks", failingSocks({FailureCause::Kind::reality, {}})},
      {"hint-key-socks", failingSocks({FailureCause::Kind::key, {}})},
      {"hint-server-down-socks", failingSocks({FailureCause::Kind::refused, {}})},
      // Said at the first failure, and no retry follows.
      {"hint-port-taken",
       [](MenuInputs& in) {
         in.state = TunnelState::failed(QStringLiteral("The SOCKS port is taken by another program"));
         in.config.token = QStringLiteral("t");
         in.failureHint = FailureCause{FailureCause::Kind::portTaken, "127.0.0.1:1080"}.text();
       }},
      // A full home: connected, the system proxy setting could not be written.
      {"full-home",
       [](MenuInputs& in) {
         in.state = TunnelState::connected();
         in.socksActive = true;
         in.systemProxyByHand = true;
         in.config.token = QStringLiteral("t");
       }},
      {"connected",
       [](MenuInputs& in) {
         in.state = TunnelState::connected();
         in.exitIP = QStringLiteral("203.0.113.7");
         in.deviceAddress = QStringLiteral("a1b2c3d4e5");
         in.config.token = QStringLiteral("t");
       }},
      {"failed-update",
       [](MenuInputs& in) {
         in.state = TunnelState::failed(QStringLiteral("no route to host"));
         in.update = UpdateChecker::Available{QStringLiteral("1.1"), 2, QUrl("https://u.example/a"),
                                              QStringLiteral("ab"), 0};
         in.config.token = QStringLiteral("t");
       }},
  };
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    for (const auto& c : cases) {
      MenuInputs in;
      in.config = TunnelConfig::builtIn();
      in.shortVersion = QStringLiteral("1.0");
      in.buildVersion = QStringLiteral("1");
      c.set(in);
      QMenu menu;
      StatusMenuView::fill(&menu, buildStatusMenu(in), [](MenuAction, const QString&) {}, {});
      // Its own size, as a popup takes it (adjustSize() would cap it at 2/3 of the screen).
      menu.resize(menu.sizeHint());
      const QImage shot = menu.grab().toImage();
      EXPECT_GT(shot.height(), 150) << c.name;
      // It fits a 1024-pixel screen, whatever the language (a reason line wraps).
      EXPECT_LE(shot.width(), 1000) << c.name << " " << lang;
      // A status line on a dark bar stays inside the menu's frame, clear of its edges.
      for (QLabel* l : menu.findChildren<QLabel*>()) {
        if (!l->styleSheet().contains("background")) continue;
        const QRect bar(l->mapTo(&menu, QPoint(0, 0)), l->size());
        EXPECT_TRUE(menu.rect().adjusted(3, 1, -3, -1).contains(bar))
            << c.name << " " << lang << ": " << bar.x() << "," << bar.width() << " in "
            << menu.width();
      }
      EXPECT_TRUE(shot.save(screens() + QStringLiteral("/shell-menu-%1-%2.png").arg(c.name, lang)));
    }
  }
  Preferences::standard().remove("appLanguage");
}

// The Networks and App submenus, where the ticks and the window names are read.
TEST(StatusMenuScreens, SubmenusInBothLanguages) {
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    MenuInputs in;
    in.config = TunnelConfig::builtIn();
    in.config.token = QStringLiteral("t");
    in.config.networksJSON = QStringLiteral(
        R"([{"id":"n1","name":"Home","kind":"exit"},{"id":"n2","name":"Lab","kind":"mesh"},)"
        R"({"id":"n3","name":"Office","kind":"mesh"}])");
    in.config.extraNetworkIdsJSON = QStringLiteral(R"(["n2"])");
    in.state = TunnelState::connected();
    QMenu menu;
    StatusMenuView::fill(&menu, buildStatusMenu(in), [](MenuAction, const QString&) {}, {});
    int shots = 0;
    for (QAction* a : menu.actions()) {
      QMenu* sub = a->menu();
      if (!sub) continue;
      const bool networks = a->text().startsWith(L("Networks"));
      if (!networks && a->text() != L("App")) continue;
      sub->resize(sub->sizeHint());
      EXPECT_TRUE(sub->grab().save(screens() + QStringLiteral("/shell-menu-%1-%2.png")
                                                   .arg(networks ? "networks" : "app", lang)));
      ++shots;
    }
    EXPECT_EQ(shots, 2) << lang;
  }
  Preferences::standard().remove("appLanguage");
}

// The service ended the session: the menu says so where the eye lands first, and the Account
// submenu offers the way back in place of the account it no longer has.
TEST(StatusMenuScreens, SessionExpiredInBothLanguages) {
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    MenuInputs in;
    in.config = TunnelConfig::builtIn();
    in.config.lastEmail = QStringLiteral("user@example.com");
    in.sessionExpired = true;
    QMenu menu;
    StatusMenuView::fill(&menu, buildStatusMenu(in), [](MenuAction, const QString&) {}, {});
    menu.resize(menu.sizeHint());
    EXPECT_TRUE(menu.grab().save(screens() + QStringLiteral("/shell-menu-session-expired-%1.png")
                                                 .arg(lang)));
    QMenu* account = nullptr;
    for (QAction* a : menu.actions())
      if (a->menu() && a->text() == L("Account")) account = a->menu();
    ASSERT_TRUE(account);
    QStringList items;
    for (QAction* a : account->actions())
      if (!a->isSeparator()) items << a->text();
    EXPECT_EQ(items, (QStringList{L("Session expired — sign in again"), L("Sign In…")}));
    account->resize(account->sizeHint());
    EXPECT_TRUE(account->grab().save(
        screens() + QStringLiteral("/shell-menu-account-session-expired-%1.png").arg(lang)));
  }
  Preferences::standard().remove("appLanguage");
}

// An item that opens a window is called what the window is called, in each language, so that
// what was chosen is recognised when it opens.
TEST(StatusMenuScreens, ItemsNameTheWindowsTheyOpen) {
  using W = StatusBarController::Window;
  const QList<std::pair<MenuAction, W>> opens = {
      {MenuAction::showLogin, W::login},         {MenuAction::showJoin, W::join},
      {MenuAction::showPay, W::pay},             {MenuAction::showShareAccess, W::shareAccess},
      {MenuAction::showMyNetworks, W::myNetworks}, {MenuAction::showSupportChat, W::supportChat},
      {MenuAction::showLogs, W::logs},           {MenuAction::showRoutesWindow, W::routes},
      {MenuAction::showSettings, W::settings},
  };
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    for (bool signedIn : {false, true}) {
      MenuInputs in;
      in.config = TunnelConfig::builtIn();
      if (signedIn) in.config.token = QStringLiteral("t");
      QMultiMap<MenuAction, QString> texts;
      std::function<void(const QList<MenuItem>&)> walk = [&](const QList<MenuItem>& items) {
        for (const auto& m : items) {
          if (m.action != MenuAction::none) texts.insert(m.action, m.text);
          walk(m.submenu);
        }
      };
      walk(buildStatusMenu(in));
      for (const auto& [action, window] : opens) {
        if (!texts.contains(action)) continue;
        const QString name = StatusBarController::windowTitle(window).section(
            QStringLiteral(" — "), 1);
        // English "Pay" is the command and the window; Russian says the command with a verb and
        // names the window with a noun: the same word, as a reader takes it.
        const QMap<QString, QString> verbOf = {{QStringLiteral("Оплата"), QStringLiteral("Оплатить")}};
        EXPECT_TRUE(texts.values(action).contains(verbOf.value(name, name) + QStringLiteral("…")))
            << lang << ": no item reads \"" << name.toStdString() << "…\" among \""
            << texts.values(action).join("\", \"").toStdString() << "\"";
      }
    }
  }
  Preferences::standard().remove("appLanguage");
}

// The submenu of a submenu opens beside its parent, on the side the chain already took: from a
// tray in the screen's top right corner the Networks submenu turns left, and a network's own
// submenu must go on leftwards, not back over the menus it came from. The open chain is
// photographed as it lies on the screen.
TEST(StatusMenuScreens, ASubmenuOpensBesideItsParentNeverOverIt) {
  for (const char* lang : {"en", "ru"}) {
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(lang));
    MenuInputs in;
    in.config = TunnelConfig::builtIn();
    in.config.token = QStringLiteral("t");
    in.config.networksJSON = QStringLiteral(R"([{"id":"net-home","name":"Home","kind":"exit"}])");
    in.config.networkId = QStringLiteral("net-home");
    in.shortVersion = QStringLiteral("1.0");
    in.buildVersion = QStringLiteral("1");
    QMenu menu;
    StatusMenuView::fill(&menu, buildStatusMenu(in), [](MenuAction, const QString&) {}, {});
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    menu.popup(QPoint(screen.right() - menu.sizeHint().width(), screen.top()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));

    // Opens the submenu of the first item of m that has one and whose text holds text.
    auto open = [](QMenu* m, const QString& text) -> QMenu* {
      for (QAction* a : m->actions())
        if (a->menu() && a->text().contains(text)) {
          m->setActiveAction(a);
          return QTest::qWaitFor([a] { return a->menu()->isVisible(); }) ? a->menu() : nullptr;
        }
      return nullptr;
    };
    QMenu* networks = open(&menu, L("Networks"));
    ASSERT_TRUE(networks) << lang;
    QMenu* home = open(networks, QStringLiteral("Home"));
    ASSERT_TRUE(home) << lang;
    const QList<QMenu*> chain = {&menu, networks, home};
    QImage shot(screen.size(), QImage::Format_ARGB32);
    shot.fill(QColor(0x2d, 0x37, 0x42));
    QPainter p(&shot);
    for (QMenu* m : chain) p.drawPixmap(m->geometry().topLeft() - screen.topLeft(), m->grab());
    p.end();
    EXPECT_TRUE(
        shot.save(screens() + QStringLiteral("/shell-menu-network-submenu-%1.png").arg(lang)));
    // Never over its parent; over none of the chain while the screen has room for all three.
    int widths = 0;
    for (QMenu* m : chain) widths += m->width();
    for (int i = 0; i < chain.size(); ++i) {
      EXPECT_TRUE(screen.contains(chain[i]->geometry())) << lang << " menu " << i;
      for (int j = widths <= screen.width() ? 0 : std::max(0, i - 1); j < i; ++j)
        EXPECT_FALSE(chain[i]->geometry().intersects(chain[j]->geometry()))
            << lang << ": menu " << i << " at " << chain[i]->x() << ".."
            << chain[i]->geometry().right() << " lies over menu " << j << " at " << chain[j]->x()
            << ".." << chain[j]->geometry().right();
    }
    if (widths <= screen.width()) {
      EXPECT_LT(home->x(), networks->x()) << lang << ": the chain goes on leftwards";
    }
    menu.close();
  }
  Preferences::standard().remove("appLanguage");
}

TEST(StatusMenuScreens, SubmenuSide) {
  const QRect screen(0, 0, 1000, 700);
  const struct {
    const char* name;
    QRect parent;
    int width;
    bool leftward;
    int x;
  } cases[] = {
      {"room on the right", {100, 0, 200, 300}, 150, false, 300},
      {"the screen ends on the right", {700, 0, 200, 300}, 150, false, 550},
      {"a chain going left goes on left", {400, 0, 200, 300}, 150, true, 250},
      {"no room on the left: right", {50, 0, 200, 300}, 150, true, 250},
      {"no room on either side: the wider side, on the screen", {150, 0, 800, 300}, 300, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusMenuView::submenuX(c.parent, c.width, screen, c.leftward), c.x) << c.name;
}

// A disabled menu item is greyed; the warning of an unprotected reconnect (on the status line,
// the switch below it being Disconnect) must stay orange.
TEST(StatusMenuScreens, UnchoosableStyledItemsKeepTheirColour) {
  MenuInputs in;
  in.config = TunnelConfig::builtIn();
  in.state = TunnelState::connecting();
  in.unprotected = true;
  in.trafficExposed = true;
  QMenu menu;
  StatusMenuView::fill(&menu, buildStatusMenu(in), [](MenuAction, const QString&) {}, {});
  QLabel* warning = nullptr;
  for (QLabel* l : menu.findChildren<QLabel*>())
    if (l->text().contains("NOT protected")) warning = l;
  ASSERT_NE(warning, nullptr);
  EXPECT_FALSE(warning->isEnabled());
  const QColor shown = warning->palette().color(QPalette::Disabled, QPalette::WindowText);
  const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  EXPECT_EQ(shown, StatusMenuView::tintColor(MenuTint::orange, dark));
}

TEST(StatusMenuScreens, IconLooks) {
  QImage strip(7 * 40, 40, QImage::Format_ARGB32);
  strip.fill(QColor(40, 40, 40));
  QPainter p(&strip);
  const QList<std::pair<std::optional<QColor>, std::optional<QColor>>> looks = {
      {std::nullopt, std::nullopt},
      {StatusIcon::stateColor(TunnelState::connecting(), false), std::nullopt},
      {StatusIcon::stateColor(TunnelState::connected(), false), std::nullopt},
      {StatusIcon::stateColor(TunnelState::connected(), true), std::nullopt},
      {StatusIcon::stateColor(TunnelState::failed("x"), false), std::nullopt},
      {std::nullopt, StatusIcon::dotColor(UpdateChecker::Urgency::critical, true)},
  };
  for (int i = 0; i < looks.size(); ++i)
    p.drawImage(i * 40 + 4, 4, StatusIcon::render(32, looks[i].first, Qt::white, looks[i].second));
  // A server that does not answer: orange, as connecting, told apart by the red alert mark.
  const auto notAnswering = StatusIcon::stateColor(TunnelState::connected(), false, true);
  EXPECT_EQ(notAnswering, StatusIcon::stateColor(TunnelState::connecting(), false));
  const QImage alert = StatusIcon::render(32, notAnswering, Qt::white, std::nullopt, true);
  EXPECT_NE(alert, StatusIcon::render(32, notAnswering, Qt::white, std::nullopt));
  EXPECT_EQ(alert.pixelColor(20, 24).rgb(), QColor(255, 59, 48).rgb());
  p.drawImage(6 * 40 + 4, 4, alert);
  p.end();
  EXPECT_TRUE(strip.save(screens() + QStringLiteral("/shell-icons.png")));
  EXPECT_DOUBLE_EQ(StatusIcon::dotDiameter(16), 0.42 * 16);
  EXPECT_DOUBLE_EQ(StatusIcon::dotDiameter(10), 5.0);
}

// WCAG relative luminance, for the contrast of the icon against a panel.
double luminance(QColor c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

TEST(StatusMenuScreens, IconReadsOnLightAndDarkPanels) {
  // Panels as the desktops paint them: GNOME's dark bar, a light KDE/XFCE panel, white.
  const QList<QColor> panels = {QColor(30, 30, 30), QColor(239, 240, 241), Qt::white};
  for (const auto& state : {std::optional<QColor>(), StatusIcon::stateColor(TunnelState::connected(), false),
                            StatusIcon::stateColor(TunnelState::connecting(), false)}) {
    for (const QColor& panel : panels) {
      for (int size : {16, 22, 24}) {
        QImage shown(size, size, QImage::Format_ARGB32);
        shown.fill(panel);
        QPainter p(&shown);
        p.drawImage(0, 0, StatusIcon::render(size, state, StatusIcon::plainColor(), std::nullopt));
        p.end();
        // Readable: enough of the icon stands out from the panel at a contrast of 3:1 or more.
        const double bg = luminance(panel);
        int strong = 0;
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) {
            const double l = luminance(shown.pixelColor(x, y));
            if ((std::max(l, bg) + 0.05) / (std::min(l, bg) + 0.05) >= 3.0) ++strong;
          }
        EXPECT_GE(strong, size * size / 8)
            << "size " << size << " on " << panel.name().toStdString() << " state "
            << (state ? state->name().toStdString() : "plain");
      }
    }
  }
}

}  // namespace
