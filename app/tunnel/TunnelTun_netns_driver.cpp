// TUN mode with the real programs, run by tun_netns_e2e.sh inside the client's network
// namespace: the manager installs the daemon through osascript and launchctl (nv-macemu),
// follows it through its log, takes the renewed token, a second manager adopts the running
// daemon, the server's end shows as a lost tunnel, and a disconnect boots the daemon out.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>

#include "app/testing/QtPrinters.h"
#include "app/tunnel/TunnelHarness.h"
#include "platform/runner.h"

namespace {

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

TEST(TunnelTunNetns, DaemonInstalledFollowedAdoptedAndBootedOut) {
  const QString work = env("NV_TUN_WORK");
  ASSERT_FALSE(work.isEmpty()) << "run through tun_netns_e2e.sh";
  const QString daemons = work + "/LaunchDaemons", tmp = work + "/tmp", priv = work + "/private";
  QDir().mkpath(daemons);
  QDir().mkpath(tmp);
  QDir().mkpath(priv);
  QFile::setPermissions(priv, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  TunnelHarness h;
  h.configure([&](TunnelConfig& c) {
    c.server = env("NV_TUN_SERVER");
    c.mode = "tun";
    c.transport = "tcp";
    c.obfs = "none";
    c.tlsEnabled = false;
    c.keyFirst = false;
    c.keyHex = env("NV_TUN_KEY");
    c.token = "tok-1";
    c.deviceKeyHex = "";
  });
  h.fetch = [](const TunnelFetchRequest&, std::function<void(const TunnelFetchResult&)> done) {
    done(TunnelFetchError{TunnelFetchError::Kind::other, 0, "offline"});
  };
  // The test hands over a copy that only root can change (root runs no other).
  h.binary = env("NV_TUN_CLIENT").isEmpty() ? QStringLiteral(NV_CLIENT_PATH)
                                            : env("NV_TUN_CLIENT");
  auto real = [&](TunnelManager::Deps& d) {
    d.scheduler = &QtScheduler::shared();
    d.runner = &nv::platform::DefaultRunner();
    d.resolveProgram = TunnelManager::defaultDeps().resolveProgram;
    d.launchDaemonsDir = daemons;
    d.tempDir = tmp;
    d.privateDir = priv;
  };
  TunnelManager& m = h.make(real);
  m.connect();
  EXPECT_TRUE(m.logLines().contains("Could not refresh config — using saved key"));
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }, 60000))
      << m.logLines().join("\n").toStdString();
  EXPECT_FALSE(m.socksActive());
  EXPECT_EQ(m.assignedCIDR(), "10.90.0.2/24");
  EXPECT_EQ(m.gateway(), "10.90.0.1");
  EXPECT_TRUE(m.statsPort().has_value());
  const QStringList lists = QDir(daemons).entryList(QDir::Files);
  ASSERT_EQ(lists.size(), 1);
  // The private folder keeps the daemon's log, and nothing else.
  EXPECT_TRUE(QDir(priv).entryList({"*.plist"}, QDir::Files).isEmpty()) << "temporary list removed";
  EXPECT_EQ(QDir(priv).entryList({"*.log"}, QDir::Files), QStringList({lists.first().chopped(6) + ".log"}));

  // The server asked for a renewal at sign-in: the manager took token.new.
  ASSERT_TRUE(waitFor([&] { return h.pm.config().token == "tok-2"; }, 20000))
      << m.logLines().join("\n").toStdString();
  EXPECT_FALSE(QFile::exists(QDir(h.support()).filePath("token.new")));

  {
    // A second copy of the application picks the running daemon up from its log.
    TunnelHarness h2;
    TunnelManager& second = h2.make([&](TunnelManager::Deps& d) {
      real(d);
      d.adoptAtStart = true;
    });
    ASSERT_TRUE(waitFor([&] { return second.state() == TunnelState::connected(); }, 20000));
    EXPECT_EQ(second.assignedCIDR(), "10.90.0.2/24");
    EXPECT_TRUE(second.logLines().filter("Picked up the tunnel already running").size() == 1);
  }

  // The server ends: the client reports its tunnel lost.
  ::kill(env("NV_TUN_SERVER_PID").toInt(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connecting(); }, 60000))
      << m.logLines().join("\n").toStdString();

  const QString label = lists.first().chopped(6);
  m.disconnect();
  EXPECT_EQ(m.state(), TunnelState::disconnected());
  ASSERT_TRUE(waitFor([&] { return QDir(daemons).entryList(QDir::Files).isEmpty(); }, 30000));
  EXPECT_FALSE(m.daemonIsRunning(label));
}

}  // namespace
