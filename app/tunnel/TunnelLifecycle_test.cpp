// The life of a session with a scripted stand-in for the client: checks before a start, the end
// of the client and its retries, disconnects, refusals, the configuration fetch before a
// connect and restarts when the network comes back. Every delay runs on the fake clock.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"
#include "app/tunnel/TunnelHarness.h"

namespace {

const QString P = "2026/03/04 05:06:07 ";
const QString kListening =
    "echo '" + P + "norvane-tunnel SOCKS5 [transport=tcp obfs=none] listening on 127.0.0.1:1 → s'";

void socksAccount(TunnelHarness& h, const QString& server = "s1:8446") {
  h.configure([&](TunnelConfig& c) {
    c.server = server;
    c.mode = "socks";
    c.transport = "tcp";
    c.keyHex = QString(64, 'a');
    c.token = "";
    c.deviceKeyHex = "dk";
  });
}

void writeFileForTestOrDie(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// A manager whose stand-in client reports its listener and keeps running.
TunnelManager& connectedSocksSession(TunnelHarness& h) {
  socksAccount(h);
  h.binary = h.script("client", kListening + "; exec sleep 30");
  TunnelManager& m = h.make();
  m.connect();
  waitFor([&] { return m.state() == TunnelState::connected(); });
  return m;
}

// A run's end: one that ended by itself reports its status, one this application stopped says so.
qsizetype ends(TunnelManager& m) {
  return m.logLines().filter("Process exited").size() + m.logLines().count("nv-client stopped");
}
bool exited(TunnelManager& m, int n) { return ends(m) >= n; }

TEST(TunnelLifecycle, ChecksBeforeAStartFailWithoutRetry) {
  struct Case {
    const char* name;
    std::function<void(TunnelConfig&)> change;
    bool binary;
    QString state;
  };
  const Case cases[] = {
      {"no server", [](TunnelConfig& c) { c.server = ""; }, true, "Server address is empty"},
      {"no key", [](TunnelConfig& c) { c.keyHex = ""; }, true,
       "Encryption key is empty — use Sign In or paste key in Settings"},
      {"no program", [](TunnelConfig&) {}, false,
       "nv-client not found.\nPlace it at /usr/local/bin/nv-client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelHarness h;
    socksAccount(h);
    h.configure(c.change);
    if (c.binary) h.binary = h.script("client", "exit 0");
    TunnelManager& m = h.make();
    m.connect();
    EXPECT_EQ(m.state(), TunnelState::failed(c.state));
    EXPECT_TRUE(m.logLines().contains("✗ " + c.state));
    EXPECT_EQ(h.clock.pending(), 0u);
    EXPECT_EQ(h.monitorsMade, 0);
  }
}

TEST(TunnelLifecycle, RetriesGrowToThirtySecondsAndMoveToOtherServers) {
  TunnelHarness h;
  socksAccount(h, "S1");
  h.cachedServers = {"S1", "S2", "S3"};
  h.binary = h.script("client", "exit 1");
  TunnelManager& m = h.make();
  m.connect();
  EXPECT_TRUE(m.socksActive());
  const qint64 delays[] = {1, 2, 4, 8, 16, 30, 30};
  const char* servers[] = {"S1", "S1", "S2", "S1", "S2", "S1", "S2"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitFor([&] { return exited(m, i + 1); }));
    EXPECT_TRUE(m.logLines().contains("Process exited (status 1)"));
    EXPECT_EQ(m.state(), TunnelState::failed(QString("Reconnecting in %1s…").arg(delays[i])));
    EXPECT_EQ(h.pm.config().server, servers[i]);
    EXPECT_EQ(h.clock.pendingDelays(), std::vector<qint64>{delays[i] * 1000});
    EXPECT_EQ(m.statsPort(), std::nullopt);
    h.clock.advance(delays[i] * 1000 - 1);
    EXPECT_FALSE(m.state().is(TunnelState::Kind::connecting));
    h.clock.advance(1);
    EXPECT_EQ(m.state(), TunnelState::connecting());
  }
  EXPECT_TRUE(m.logLines().contains("↺ Reconnecting in 30s… (attempt 7)"));
  EXPECT_TRUE(m.logLines().contains("↺ Trying another server: S2"));
  // A client that never connects is not started for ever: it waits for the user.
  ASSERT_TRUE(waitFor([&] { return exited(m, TunnelManager::kMaxFailedStarts); }));
  EXPECT_EQ(m.state(), TunnelState::failed("nv-client ended 8 times in a row before it connected, "
                                           "without a message. Connect to try again"));
  EXPECT_EQ(h.clock.pending(), 0u);
  m.disconnect();
}

TEST(TunnelLifecycle, AConnectedRunStartsTheCountAgain) {
  TunnelHarness h;
  socksAccount(h);
  h.binary = h.script("client", "exit 1");
  TunnelManager& m = h.make();
  m.connect();
  ASSERT_TRUE(waitFor([&] { return exited(m, 1); }));
  h.clock.advance(1000);
  ASSERT_TRUE(waitFor([&] { return exited(m, 2); }));
  EXPECT_EQ(h.clock.pendingDelays(), std::vector<qint64>{2000});
  // Connected (its listener named by the system proxy), then ended.
  const QString go = h.file("go");
  h.binary = h.script("client2", kListening + "; while [ ! -e '" + go +
                                     "' ]; do sleep 0.05; done; exit 1");
  h.clock.advance(2000);
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
  writeFileForTestOrDie(go);
  ASSERT_TRUE(waitFor([&] { return exited(m, 3); }));
  EXPECT_EQ(h.clock.pendingDelays(), std::vector<qint64>{1000});
  m.disconnect();
}

TEST(TunnelLifecycle, DisconnectStopsTheClientAndItsEndChangesNothing) {
  TunnelHarness h;
  TunnelManager& m = connectedSocksSession(h);
  ASSERT_EQ(m.state(), TunnelState::connected());
  m.connect();  // while the child runs: nothing
  EXPECT_EQ(h.monitorsMade, 1);
  m.toggle();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_FALSE(m.socksActive());
  ASSERT_TRUE(waitFor([&] { return exited(m, 1); }));
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_EQ(h.clock.pending(), 0u);
  // The signal this application sent is no exit status of a client that ended by itself.
  EXPECT_TRUE(m.logLines().contains("nv-client stopped"));
  EXPECT_TRUE(m.logLines().filter("Process exited").isEmpty()) << m.logLines().join('\n').toStdString();
}

// While the manager brings the session back (a start scheduled after the client ended by
// itself, or a client starting), the user's toggle stops it: the scheduled start is cancelled
// and no client runs afterwards.
TEST(TunnelLifecycle, ToggleDuringTheRetriesStopsThem) {
  TunnelHarness h;
  socksAccount(h);
  const QString go = h.file("go");
  h.binary = h.script("client", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 1");
  TunnelManager& m = h.make();
  EXPECT_FALSE(m.retrying());
  m.connect();
  EXPECT_TRUE(m.retrying()) << "a client is starting";
  writeFileForTestOrDie(go);
  ASSERT_TRUE(waitFor([&] { return exited(m, 1); }));
  ASSERT_EQ(m.state(), TunnelState::failed("Reconnecting in 1s…"));
  EXPECT_TRUE(m.retrying()) << "a start is scheduled";
  EXPECT_TRUE(m.logLines().contains("Process exited (status 1)")) << "an exit nobody asked for";
  m.toggle();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_FALSE(m.retrying());
  EXPECT_EQ(h.clock.pending(), 0u);
  h.clock.advance(60'000);
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_EQ(ends(m), 1) << "no client was started again";

  // A client that is starting: toggle stops it as well.
  QFile::remove(go);
  m.connect();
  ASSERT_EQ(m.state(), TunnelState::connecting());
  m.toggle();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  ASSERT_TRUE(waitFor([&] { return exited(m, 2); }));
  EXPECT_EQ(m.logLines().count("nv-client stopped"), 1);
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_EQ(h.clock.pending(), 0u);
}

// The hand-over files hold the token or the device key in plain text for the client to read at
// its start; Disconnect (and Quit, which disconnects) ends the session and takes them away.
TEST(TunnelLifecycle, DisconnectRemovesTheHandOverFiles) {
  for (const char* file : {"token.current", "device.key"}) {
    SCOPED_TRACE(file);
    TunnelHarness h;
    socksAccount(h);
    if (QString(file) == "token.current")
      h.configure([](TunnelConfig& c) {
        c.token = "tok";
        c.deviceKeyHex = "";
      });
    h.binary = h.script("client", kListening + "; exec sleep 30");
    // A token session refreshes its configuration first: the service is out of reach.
    h.fetch = [](const TunnelFetchRequest&, auto done) {
      done(TunnelFetchError{TunnelFetchError::Kind::other, 0, "timed out"});
    };
    TunnelManager& m = h.make();
    m.connect();
    ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }))
        << m.logLines().join("\n").toStdString();
    const QString path = QDir(h.support()).filePath(file);
    ASSERT_TRUE(QFile::exists(path));
    m.disconnect();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(h.pm.config().token.isEmpty(), QString(file) != "token.current") << "kept";
  }
}

// The end of a child that is no longer the current one must not drive the state of the one
// that replaced it.
TEST(TunnelLifecycle, AnOldChildsEndLeavesTheNewSessionAlone) {
  TunnelHarness h;
  TunnelManager& m = connectedSocksSession(h);
  ASSERT_EQ(m.state(), TunnelState::connected());
  m.reconnectIfRunning();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  h.clock.advance(499);
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  h.clock.advance(1);
  EXPECT_EQ(m.state(), TunnelState::connecting());
  ASSERT_TRUE(waitFor([&] { return exited(m, 1) && m.state() == TunnelState::connected(); }));
  EXPECT_EQ(h.clock.pending(), 0u);
  m.disconnect();
}

TEST(TunnelLifecycle, ReconnectIfRunningOnlyWhenConnected) {
  TunnelHarness h;
  socksAccount(h);
  TunnelManager& m = h.make();
  m.reconnectIfRunning();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_EQ(h.clock.pending(), 0u);
  EXPECT_FALSE(m.logLines().contains("Disconnecting…"));
}

TEST(TunnelLifecycle, ARefusalStopsRetriesAndTheMonitor) {
  TunnelHarness h;
  socksAccount(h);
  h.binary = h.script("client", "echo '" + P +
                                    "tun: server refused: server full — try later'; echo '" + P +
                                    "tun: auth: authentication rejected: vpn entitlement "
                                    "expired'; exec sleep 30");
  TunnelManager& m = h.make();
  m.connect();
  ASSERT_TRUE(waitFor([&] { return m.entitlementExpired(); }));
  EXPECT_EQ(m.state(), TunnelState::failed("Your paid period has ended. Pay to connect again"));
  EXPECT_TRUE(m.serverFull());
  ASSERT_TRUE(waitFor([&] { return exited(m, 1); }));
  EXPECT_EQ(m.state(), TunnelState::failed("Your paid period has ended. Pay to connect again"));
  EXPECT_EQ(h.clock.pending(), 0u);
}

TEST(TunnelLifecycle, NetworkBackRestartsASessionThatIsNotConnected) {
  TunnelHarness h;
  socksAccount(h);
  const QString go = h.file("go");
  // The stand-in ends when the test says so.
  h.binary = h.script("client", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 1");
  TunnelManager& m = h.make();
  m.connect();
  ASSERT_NE(h.monitor, nullptr);
  EXPECT_TRUE(h.monitor->started);
  h.monitor->report(false);  // the first report is ignored
  h.clock.advance(3000);
  h.monitor->report(false);  // within 3 s of the start: ignored
  h.clock.advance(1);
  h.monitor->report(false);
  h.monitor->report(true);  // back, but still connecting: nothing
  EXPECT_EQ(h.clock.pending(), 0u);

  writeFileForTestOrDie(go);
  ASSERT_TRUE(waitFor([&] { return exited(m, 1); }));
  EXPECT_EQ(h.clock.pendingDelays(), std::vector<qint64>{1000});
  h.monitor->report(true);  // satisfied after satisfied: nothing
  h.monitor->report(false);
  h.monitor->report(true);
  EXPECT_EQ(h.clock.pendingDelays(), std::vector<qint64>{1000}) << "the retry was replaced";
  EXPECT_FALSE(m.logLines().filter("Network changed").size());
  h.clock.advance(1000);
  EXPECT_TRUE(m.logLines().contains("↺ Network available — reconnecting…"));
  EXPECT_EQ(m.state(), TunnelState::connecting());

  // Reports less than 5 s after a connected line are ignored; later a connected session is
  // left alone when the delay ends.
  m.handleLogLine(P + "norvane-tunnel SOCKS5 [x] listening on 127.0.0.1:1");
  ASSERT_TRUE(waitFor([&] { return exited(m, 2); }));
  m.handleLogLine(P + "norvane-tunnel SOCKS5 [x] listening on 127.0.0.1:1");
  const size_t before = h.clock.pending();
  h.monitor->report(false);
  h.monitor->report(true);
  EXPECT_EQ(h.clock.pending(), before);
  m.disconnect();
}

TEST(TunnelLifecycle, ConfigurationFetchBeforeConnect) {
  struct Case {
    const char* name;
    QString key;
    TunnelFetchResult result;
    QString firstLog;
    std::optional<QString> failedWith;  // else the client starts
    bool sessionExpired;
  };
  TunnelFetchedConfig fetched;
  fetched.servers = {"new:8446"};
  fetched.key = QString(64, 'f');
  fetched.transport = "tcp";
  fetched.obfs = "padding";
  fetched.wsPath = "/w";
  fetched.tls = false;
  fetched.isAdmin = true;
  using K = TunnelFetchError::Kind;
  const Case cases[] = {
      {"answer", "", fetched, "Fetching VPN config from server…", {}, false},
      {"401", QString(64, 'a'), TunnelFetchError{K::http, 401, "HTTP 401"}, "Checking session…",
       "Authentication rejected — sign in again", true},
      {"unauthorized", "", TunnelFetchError{K::unauthorized, 0, "no"},
       "Fetching VPN config from server…", "Authentication rejected — sign in again", true},
      {"network error with a saved key",
       QString(64, 'a'),
       TunnelFetchError{K::other, 0, "timed out"},
       "Checking session…",
       {},
       false},
      {"network error without a key", "", TunnelFetchError{K::other, 0, "timed out"},
       "Fetching VPN config from server…", "timed out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelHarness h;
    h.configure([&](TunnelConfig& cfg) {
      cfg.server = "old:8446";
      cfg.mode = "socks";
      cfg.token = "tok";
      cfg.deviceKeyHex = "";
      cfg.keyHex = c.key;
      cfg.tlsEnabled = true;
    });
    h.binary = h.script("client", "exec sleep 30");
    std::function<void(const TunnelFetchResult&)> finish;
    TunnelFetchRequest seen;
    h.fetch = [&](const TunnelFetchRequest& r, auto done) {
      seen = r;
      finish = done;
    };
    TunnelManager& m = h.make();
    bool expired = false;
    m.onSessionExpired = [&] { expired = true; };
    m.connect();
    EXPECT_EQ(m.state(), TunnelState::connecting());
    EXPECT_TRUE(m.logLines().contains(c.firstLog));
    EXPECT_EQ(seen.token, "tok");
    EXPECT_EQ(seen.authProxyPort, "8445");
    ASSERT_TRUE(finish);
    finish(c.result);
    EXPECT_EQ(expired, c.sessionExpired);
    if (c.failedWith) {
      EXPECT_EQ(m.state(), TunnelState::failed(*c.failedWith));
      if (c.sessionExpired) {
        EXPECT_EQ(h.pm.config().token, "");
      }
      continue;
    }
    EXPECT_EQ(m.state(), TunnelState::connecting());
    EXPECT_EQ(m.logLines().filter("→ ").size(), 1);
    if (std::holds_alternative<TunnelFetchedConfig>(c.result)) {
      EXPECT_EQ(h.pm.config().server, "new:8446");
      EXPECT_EQ(h.pm.config().keyHex, QString(64, 'f'));
      EXPECT_EQ(h.pm.config().obfs, "padding");
      EXPECT_TRUE(h.pm.config().tlsEnabled) << "a stored true stays";
      EXPECT_TRUE(h.pm.config().isAdmin);
    } else {
      EXPECT_TRUE(m.logLines().contains("Could not refresh config — using saved key"));
    }
    m.disconnect();
  }
}

// A disconnect while the configuration is fetched is honoured: the answer starts nothing.
TEST(TunnelLifecycle, DisconnectDuringTheFetchIsHonoured) {
  TunnelHarness h;
  h.configure([](TunnelConfig& c) {
    c.server = "s:8446";
    c.mode = "socks";
    c.token = "tok";
    c.deviceKeyHex = "";
    c.keyHex = QString(64, 'a');
  });
  h.binary = h.script("client", "exec sleep 30");
  std::vector<std::function<void(const TunnelFetchResult&)>> pending;
  h.fetch = [&](const TunnelFetchRequest&, auto done) { pending.push_back(done); };
  TunnelManager& m = h.make();
  m.connect();
  m.disconnect();
  TunnelFetchedConfig ok;
  ok.key = QString(64, 'f');
  pending[0](ok);
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  EXPECT_EQ(m.logLines().filter("→ ").size(), 0);
  // A later connect's own fetch still works; the stale answer of the first does not start twice.
  m.connect();
  pending[1](ok);
  EXPECT_EQ(m.logLines().filter("→ ").size(), 1);
  m.disconnect();
}

}  // namespace

namespace {

// The system's monitor (QNetworkInformation, or the routing notices) reports once it starts.
TEST(TunnelLifecycle, SystemPathMonitorReportsAtStart) {
  auto monitor = makeSystemPathMonitor();
  int reports = 0;
  QObject::connect(monitor.get(), &PathMonitor::pathUpdated, [&](bool) { ++reports; });
  monitor->start();
  EXPECT_TRUE(waitFor([&] { return reports > 0; }, 10000));
}

}  // namespace

namespace {

TEST(TunnelState, LabelsFollowTheApplicationLanguage) {
  Preferences::standard().setValue("appLanguage", "ru");
  EXPECT_EQ(TunnelState::connected().label(), "Подключено");
  EXPECT_EQ(TunnelState::failed("x").label(), "Ошибка: x");
  // The manager's own texts are shown in the language; the state keeps them as set.
  EXPECT_EQ(TunnelState::failed("Reconnecting in 12s…").label(), "Ошибка: Переподключение через 12 с…");
  EXPECT_EQ(TunnelState::failed("Server address is empty").label(),
            "Ошибка: Адрес сервера не указан");
  EXPECT_TRUE(TunnelState::failed("nv-client not found.\nPlace it at /usr/local/bin/nv-client")
                  .label()
                  .startsWith("Ошибка: nv-client не найден.\n"));
  EXPECT_EQ(TunnelState::failed("Reconnecting in 12s…").text(), "Reconnecting in 12s…");
  // A client's text that contains a format is shown as it came.
  EXPECT_EQ(TunnelState::failed("bad %@ %d").label(), "Ошибка: bad %@ %d");
  Preferences::standard().setValue("appLanguage", "en");
  EXPECT_EQ(TunnelState::connecting().label(), "Connecting…");
  EXPECT_EQ(TunnelState::failed("Reconnecting in 2s…").label(), "Error: Reconnecting in 2s…");
  EXPECT_EQ(TunnelState::disconnected().label(), "Disconnected");
  Preferences::standard().remove("appLanguage");
}

}  // namespace
