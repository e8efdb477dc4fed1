// The system proxy follows the client's listener: on as soon as the client holds it (a browser
// that follows the desktop's proxy never makes a first connection by itself), off as soon as the
// client that held it is gone, so it never names a port that no client of this user holds
// (another account could bind it and receive the proxied requests). The session is Connected
// only while the proxy names the listener.
#include <gtest/gtest.h>

#include <QFile>

#include "app/testing/QtPrinters.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

const QString P = "2026/03/04 05:06:07 ";
const QString kListening =
    "echo '" + P + "norvane-tunnel SOCKS5 [transport=tcp obfs=none] listening on 127.0.0.1:1 → s'";
const QString kTunnelOpen = "echo '" + P + "tunnel open → example.com:443'";

struct ProxyFixture {
  TunnelHarness h;
  ProxyFixture() {
    h.runner.On("/usr/sbin/networksetup -listnetworkserviceorder", "(1) Wi-Fi\n");
    SystemProxy::setRunner(&h.runner);
    h.configure([](TunnelConfig& c) {
      c.server = "s1:8446";
      c.mode = "socks";
      c.socksAddr = "127.0.0.1:1";
      c.transport = "tcp";
      c.keyHex = QString(64, 'a');
      c.token = "";
      c.deviceKeyHex = "dk";
    });
  }
  ~ProxyFixture() {
    h.mgr.reset();
    SystemProxy::waitForIdle();
    SystemProxy::setRunner(nullptr);
  }
  int switches(const char* to) const {
    int n = 0;
    for (const auto& c : h.runner.Calls())
      if (c == std::string("/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi ") + to) ++n;
    return n;
  }
  // A client that reports its listener (and an open tunnel, unless `idle`), then waits for the
  // test's word to end the way `ending` says.
  QString client(const QString& name, const QString& ending, bool idle = false) {
    const QString go = h.file(name + ".go");
    return h.script(name, kListening + "\n" + (idle ? QString() : kTunnelOpen + "\n") +
                              "while [ ! -e '" + go + "' ]; do sleep 0.05; done\n" + ending);
  }
  // How many "on" switches had been run each time the state turned connected.
  QList<int> onAtConnected;
  void watch(TunnelManager& m) {
    QObject::connect(&m, &TunnelManager::stateChanged, [this, &m] {
      if (m.state() == TunnelState::connected()) onAtConnected << switches("on");
    });
  }
  void release(const QString& name) { QFile(h.file(name + ".go")).open(QIODevice::WriteOnly); }
};

// Nothing uses the listener: the proxy still goes on, and the menu's Connected waits for it.
TEST(TunnelSystemProxy, OnWithTheListenerBeforeAnyTraffic) {
  ProxyFixture f;
  f.h.binary = f.client("client", "exit 0", /*idle=*/true);
  TunnelManager& m = f.h.make();
  f.watch(m);
  m.connect();
  ASSERT_TRUE(waitFor([&] { return f.switches("on") == 1; })) << "no proxy without traffic";
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
  EXPECT_EQ(f.onAtConnected, QList<int>{1}) << "Connected before the proxy named the listener";
  EXPECT_FALSE(m.trafficExposed());
  m.disconnect();
  f.release("client");
}

// Connections through the listener may fail while the proxy is still being switched on: the
// session that then turns connected says its server is not answering.
TEST(TunnelSystemProxy, TunnelsLostBeforeConnectedAreShownOnceConnected) {
  ProxyFixture f;
  f.h.binary = f.h.script(
      "client", kListening + "\necho '" + P +
                    "socks: tunnel lost — retrying with the next connection'\nexec sleep 30");
  TunnelManager& m = f.h.make();
  m.connect();
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
  EXPECT_TRUE(waitFor([&] { return m.serverNotAnswering(); }));
  m.disconnect();
}

TEST(TunnelSystemProxy, OffWhenTheClientDiesAndOnAgainWithTheNextClient) {
  ProxyFixture f;
  f.h.binary = f.client("client", "kill -9 $$");
  TunnelManager& m = f.h.make();
  f.watch(m);
  m.connect();
  ASSERT_TRUE(waitFor([&] { return f.switches("on") == 1; }));
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));

  f.h.binary = f.client("client2", "exec sleep 30", /*idle=*/true);
  f.release("client");
  ASSERT_TRUE(waitFor([&] { return f.switches("off") == 1; })) << "the proxy outlived its client";
  EXPECT_EQ(m.state(), TunnelState::failed("Reconnecting in 1s…"));
  EXPECT_TRUE(m.trafficExposed()) << "the menu must say the traffic is not protected";

  // The next client's listener switches it on again (an idle one: no tunnel needed), and only
  // then is the session connected again.
  f.h.clock.advance(1000);
  ASSERT_TRUE(waitFor([&] { return f.switches("on") == 2; }));
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
  EXPECT_EQ(f.onAtConnected, (QList<int>{1, 2}));
  EXPECT_EQ(f.switches("off"), 1);
  m.disconnect();
  SystemProxy::waitForIdle();
  EXPECT_EQ(f.switches("off"), 2);
}

// A client that keeps ending: the proxy is off from its first end, and stays off once the
// manager gives up or fails.
TEST(TunnelSystemProxy, OffWhenTheManagerGivesUpOrFails) {
  struct Case {
    const char* name;
    QString ending;
    bool refused;
  };
  const Case cases[] = {
      {"ends with an error", "exit 1", false},
      {"refused by the server",
       "echo '" + P + "tun: auth: authentication rejected: vpn entitlement expired'; sleep 30",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyFixture f;
    f.h.binary = f.client("client", c.ending);
    TunnelManager& m = f.h.make();
    m.connect();
    ASSERT_TRUE(waitFor([&] { return f.switches("on") == 1; }));
    f.release("client");
    ASSERT_TRUE(waitFor([&] { return f.switches("off") >= 1; })) << "the proxy outlived its client";
    if (!c.refused) {
      // Later starts that never open a tunnel leave it off, also after the manager gives up.
      f.h.binary = f.h.script("never", "exit 1");
      for (int i = 0; i < 20 && f.h.clock.pending(); ++i) {
        const int exits = int(m.logLines().filter("Process exited").size());
        f.h.clock.advance(f.h.clock.pendingDelays().at(0));
        ASSERT_TRUE(waitFor([&] { return m.logLines().filter("Process exited").size() > exits; }));
      }
      EXPECT_TRUE(m.state().text().startsWith("nv-client ended")) << m.state().text().toStdString();
    } else {
      EXPECT_TRUE(m.state().is(TunnelState::Kind::failed));
    }
    SystemProxy::waitForIdle();
    EXPECT_EQ(f.switches("on"), 1);
    EXPECT_FALSE(m.trafficExposed());
    m.disconnect();
  }
}

}  // namespace
