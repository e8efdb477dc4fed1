// Screenshots of the monitor's views in English and Russian at 1x and 2x, written to
// build/screens/ for people to look at: the connected bandwidth panel with traffic and a
// hovered sample, the path strip for two transports, Logs, Managed Routes and the chat.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QTest>

#include "app/ui/LocalizedRoot.h"
#include "app/monitor/BandwidthChartView.h"
#include "app/monitor/ChatBubbles.h"
#include "app/monitor/CompactBandwidthMenuView.h"
#include "app/monitor/HttpFixture.h"
#include "app/monitor/LogView.h"
#include "app/monitor/MonitorTestWorld.h"
#include "app/monitor/NetworkPathView.h"
#include "app/monitor/RoutesView.h"
#include "app/monitor/ScriptedChat.h"
#include "app/monitor/SupportChatModel.h"
#include "app/monitor/SupportChatView.h"
#include "app/testing/LayoutCheck.h"
#include "app/testing/QtPrinters.h"

namespace {

// Renders real monitor widgets off live models and saves them as PNG files, once for each language
// parameter. Each test builds its models first, then hands shoot a factory that makes the widget,
// so the models outlive the root that shows it. An optional callback runs once the root is shown,
// to wait for answers, type messages or check geometry before the picture is taken. The pictures
// are not compared with anything: a test fails on layout faults, on a file that can't be saved, or
// on its own checks. The language travels through the shared standard preferences, so it is set
// before a test and removed after it.
class Screens : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    Preferences::standard().setValue(QStringLiteral("appLanguage"), QString(GetParam()));
    QDir().mkpath(NV_SCREENS_DIR);
  }
  void TearDown() override { Preferences::standard().remove(QStringLiteral("appLanguage")); }

  // Shows content in a localised root of that size and saves it at 1x and 2x.
  void shoot(const QString& name, QSize size, const std::function<QWidget*()>& make,
             const std::function<void(QWidget*)>& afterShow = {}) {
    // The root lives only for this call. Whatever the factory's widget refers to must be declared
    // by the caller before shoot.
    LocalizedRoot root(make);
    // Height 0: the content's own height, as a menu item gets it.
    root.resize(size.width(), size.height() ? size.height() : root.sizeHint().height());
    root.show();
    settle();
    // Runs between two settles: the first gives the callback a laid-out widget, the second lets
    // its changes reach the layout before the check and the picture. An ASSERT that fails inside
    // the callback leaves only the callback, so the picture is still saved.
    if (afterShow) afterShow(root.content());
    settle();
    // EXPECT rather than ASSERT, so a faulty layout is still saved and can be looked at.
    EXPECT_EQ(LayoutCheck::faults(&root).join('\n').toStdString(), "") << name.toStdString();
    for (qreal dpr : {1.0, 2.0}) {
      // The pixmap has dpr times the pixels but the same logical size: a root 320 wide gives 640
      // pixels at 2x, and render needs no scaling of its own.
      QPixmap pm(root.size() * dpr);
      pm.setDevicePixelRatio(dpr);
      // A new pixmap's contents are undefined, so it is filled with the window colour before the
      // widgets are painted over it.
      pm.fill(root.palette().color(QPalette::Window));
      root.render(&pm);
      const QString file =
          QStringLiteral("%1/%2_%3%4.png")
              .arg(NV_SCREENS_DIR, name, GetParam(), dpr > 1 ? QStringLiteral("@2x") : QString());
      EXPECT_TRUE(pm.save(file)) << file.toStdString();
    }
  }
};

TEST_P(Screens, BandwidthPanelConnectedWithTraffic) {
  MonitorTestWorld world;
  world.feedTraffic();
  world.connectTun();
  world.clock.advance(1000);  // the glide has settled
  shoot("bandwidth_panel", {320, 0}, [&] {
    auto* panel = new CompactBandwidthMenuView(world.poller, world.tunnel, world.config,
                                               world.prefs, world.clock);
    panel->setHoverSample(44);
    return panel;
  });
  // Same world and traffic as before, only the state differs, so this picture shows the panel
  // connecting with a filled history.
  world.tunnel.setState(TunnelFacts::State::connecting);
  shoot("bandwidth_panel_connecting", {320, 0}, [&] {
    return new CompactBandwidthMenuView(world.poller, world.tunnel, world.config, world.prefs,
                                        world.clock);
  });
  // A fresh world that was never fed or connected, for the panel without any data.
  MonitorTestWorld idle;
  shoot("bandwidth_panel_idle", {320, 0}, [&] {
    return new CompactBandwidthMenuView(idle.poller, idle.tunnel, idle.config, idle.prefs,
                                        idle.clock);
  });
}

TEST_P(Screens, PathStripForTwoTransports) {
  const struct {
    const char* name;
    NetworkPath path;
  } strips[] = {
      {"path_tun_reality",
       {"10.7.0.2/24", "10.7.0.1", "", "203.0.113.5:8446", "reality", false, "none", ""}},
      {"path_socks_ws",
       {"", "", "198.51.100.7", "vpn-fra-2.example.net:443", "ws", true, "padding",
        "127.0.0.1:1080"}},
      {"path_tun_long_host",
       {"10.7.0.2/24", "10.7.0.1", "", "vpn-fra-2.example.net:8446", "reality", false, "none",
        ""}},
  };
  // The strip's size is fixed here, so the long host name has to fit the same 292 points as the
  // short address.
  for (const auto& s : strips) {
    shoot(s.name, {292, 96}, [&] {
      auto* v = new NetworkPathView;
      v->setPath(s.path);
      return v;
    });
  }
}

TEST_P(Screens, LogsWindow) {
  TunnelFacts tunnel;
  tunnel.setLogLines({
      "→ Starting nv-client (socks) server=203.0.113.5:8446 transport=reality",
      "stats: listening on 127.0.0.1:53817",
      "norvane-tunnel SOCKS5 [127.0.0.1:1080] → 203.0.113.5:8446",
      "✓ SOCKS proxy ready on 127.0.0.1:1080",
      "⚠ System proxy: Wi-Fi did not accept the SOCKS setting, retrying",
      "↺ Reconnecting in 2s (attempt 1)",
      "tunnel: first stream opened through the SOCKS listener",
      "✓ Exit address 198.51.100.7",
      "✗ nv-client exited with status 1",
  });
  shoot("logs", {600, 400}, [&] { return new LogView(tunnel); });
  TunnelFacts quiet;
  shoot("logs_empty", {600, 400}, [&] { return new LogView(quiet); });
  // More lines than the window holds: it opens at the newest.
  QStringList many;
  for (int i = 1; i <= 60; ++i) many << QStringLiteral("tunnel: stream %1 opened").arg(i);
  many << "✓ Exit address 198.51.100.7";
  TunnelFacts busy;
  busy.setLogLines(many);
  shoot("logs_long", {600, 400}, [&] { return new LogView(busy); });
}

TEST_P(Screens, ManagedRoutesWindow) {
  HttpFixture coord;
  // The routes cover the cases a row can show: a default route, a route with a gateway and a
  // metric, one with an empty gateway, and an IPv6 one.
  coord.set("/coord/routes", {200, R"({"version":7,"routes":[)"
                                   R"({"dest":"0.0.0.0/0","via":"10.7.0.1","metric":0},)"
                                   R"({"dest":"10.20.0.0/16","via":"10.7.0.14","metric":10},)"
                                   R"({"dest":"192.168.40.0/24","via":"","metric":20},)"
                                   R"({"dest":"fd00:7::/48","via":"fd00:7::1","metric":0}]})"});
  FakeScheduler clock;
  shoot(
      "managed_routes", {520, 320},
      [&] { return new RoutesView(coord.base(), "tok", "net-home", clock); },
      [](QWidget* w) {
        auto* v = static_cast<RoutesView*>(w);
        // The answer comes over a real loopback request, which settle does not wait for. Without
        // this wait the picture could be taken before the table page is up.
        ASSERT_TRUE(waitUntil([v] { return v->page() == 1; }));
      });
  // The window's own message reads in the language.
  const QString unset = QString(GetParam()) == "ru"
                            ? QString::fromUtf8("Сервер координации не указан в настройках.")
                            : QStringLiteral("Coord URL is not set in Settings.");
  shoot(
      "managed_routes_error", {520, 320},
      [&] { return new RoutesView("", "tok", "net-home", clock); },
      [&](QWidget* w) {
        QStringList texts;
        for (QLabel* l : w->findChildren<QLabel*>()) texts << l->text();
        // Compares the whole label text, so a change to this message or its Russian translation
        // has to be made here too.
        EXPECT_TRUE(texts.contains(unset)) << texts.join(" | ").toStdString();
      });
}

TEST_P(Screens, SupportChatWindow) {
  MonitorTestWorld world;
  world.signIn();
  ScriptedChat replies;
  const bool ru = QString(GetParam()) == "ru";
  // Just one reply is queued for two messages: the first send is answered, the second stays
  // pending while the picture is taken.
  replies.queue << (ru ? QStringLiteral(
                             "Здравствуйте! Откройте меню и нажмите «Подключить». Если "
                             "соединение не устанавливается, пришлите журнал из окна Logs.")
                       : QStringLiteral("Hi! Open the menu and choose Connect. If it does not "
                                        "connect, send us the lines from the Logs window."));
  SupportChatModel model(world.config, world.tunnel, replies.sender());
  shoot(
      "support_chat", {420, 520}, [&] { return new SupportChatView(model, world.clock); },
      [&](QWidget*) {
        model.setDraft(ru ? "Как подключиться в первый раз?" : "How do I connect the first time?");
        model.send();
        ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
        model.setDraft(ru ? "Спасибо, а как включить аварийный выключатель?"
                          : "Thanks! And where is the kill switch?");
        model.send();  // waiting: the typing indicator shows
        world.clock.advance(300);
      });
  // Answers the message left pending for the picture, so the request is finished before the model
  // and replies go out of scope.
  replies.answer(QStringLiteral("…"));
  ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
  ScriptedChat none;
  SupportChatModel empty(world.config, world.tunnel, none.sender());
  shoot("support_chat_empty", {420, 520}, [&] { return new SupportChatView(empty, world.clock); });
}

// A pasted link is one long word: it wraps inside its bubble, and every later bubble, the
// person's and the replies, is drawn within the window.
TEST_P(Screens, SupportChatLongWord) {
  MonitorTestWorld world;
  world.signIn();
  ScriptedChat replies;
  const bool ru = QString(GetParam()) == "ru";
  // 20 characters plus 48 times 10 make a word of 500 characters with no space to break at.
  const QString url = "https://example.com/" + QString("a1b2c3d4e5").repeated(48);
  SupportChatModel model(world.config, world.tunnel, replies.sender());
  // Queues the reply before sending and waits until it has arrived, so each call adds one message
  // and one reply in a fixed order.
  auto say = [&](const QString& text, const QString& reply) {
    replies.queue << reply;
    model.setDraft(text);
    model.send();
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
  };
  shoot(
      "chat-long-word", {420, 520}, [&] { return new SupportChatView(model, world.clock); },
      [&](QWidget* w) {
        say(url, ru ? "Эта ссылка не открывается?" : "Is this the link that does not open?");
        say(ru ? "Да, эта" : "Yes, that one", QString("Ж").repeated(120));
        // Mixes right-to-left text with a long run of emoji, which take other fonts and directions
        // than the bubbles before.
        say(QStringLiteral("שלום 👋 ") + QStringLiteral("🎉").repeated(30), ru ? "Ок" : "OK");
        world.clock.advance(1000);
        LayoutCheck::settle(w->window());
        auto* view = static_cast<SupportChatView*>(w);
        const QList<ChatBubble*> bubbles = view->bubbles();
        // Three calls of say, two bubbles each. ASSERT, because the loop below would prove nothing
        // on an empty list.
        ASSERT_EQ(bubbles.size(), 6);
        for (ChatBubble* b : bubbles) {
          // Climbs exactly three parents from a bubble to the scrolled area's viewport. Wrapping
          // the bubbles in another widget, or unwrapping them, means changing this chain.
          const QWidget* viewport = b->parentWidget()->parentWidget()->parentWidget();
          const QRect at(b->mapTo(viewport, QPoint()), b->size());
          EXPECT_TRUE(b->isVisible()) << b->width() << "x" << b->height() << " at " << at.left();
          EXPECT_GE(at.left(), 0) << b->text().left(20).toStdString();
          EXPECT_LE(at.right(), viewport->width())
              << b->text().left(20).toStdString() << " " << b->width() << " at " << at.left();
        }
      });
}

// The parameter serves as the stored language, as the file name's suffix and in the tests'
// comparisons with ru, so a further language also needs its expected texts.
INSTANTIATE_TEST_SUITE_P(Languages, Screens, testing::Values("en", "ru"));

}  // namespace
