#include "app/tunnel/SystemProxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "platform/fake_runner.h"

namespace {

using Calls = std::vector<std::string>;
const std::string kList = "/usr/sbin/networksetup -listnetworkserviceorder";

struct ProxyFixture {
  nv::platform::FakeRunner runner;
  ProxyFixture() {
    SystemProxy::setRunner(&runner);
    runner.AllowPrefix("/usr/sbin/networksetup -set");
  }
  ~ProxyFixture() {
    SystemProxy::disable();  // leaves the shared list empty for the next test
    SystemProxy::setRunner(nullptr);
  }
};

TEST(SystemProxy, ServiceOrderParsing) {
  EXPECT_EQ(
      SystemProxy::parseServiceOrder("An asterisk (*) denotes that a network service is disabled.\n"
                                     "(1) Wi-Fi\n"
                                     "(Hardware Port: Wi-Fi, Device: en0)\n"
                                     "\n"
                                     "  (2)   USB LAN  \t\n"
                                     "(*) *Bluetooth PAN\n"
                                     "(3) \n"
                                     "Thunderbolt Bridge\n"),
      QStringList({"Wi-Fi", "USB LAN"}));
}

TEST(SystemProxy, OnSetsEveryEnabledServiceAndOffUndoesExactlyThose) {
  ProxyFixture f;
  f.runner.On(kList, "(1) Wi-Fi\n(2) Ethernet\n");
  for (QString given : {"127.0.0.1:1080", "1080", "10.0.0.9:1080"}) {
    f.runner.ClearCalls();
    SystemProxy::enable(given);
    EXPECT_EQ(f.runner.Calls(),
              (Calls{kList, "/usr/sbin/networksetup -setsocksfirewallproxy Wi-Fi 127.0.0.1 1080",
                     "/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi on",
                     "/usr/sbin/networksetup -setsocksfirewallproxy Ethernet 127.0.0.1 1080",
                     "/usr/sbin/networksetup -setsocksfirewallproxystate Ethernet on"}))
        << given.toStdString();
  }
  // The service list changed since: off still names the services that were switched on.
  nv::platform::FakeRunner changed;
  changed.AllowPrefix("/usr/sbin/networksetup -set");
  changed.On(kList, "(1) Thunderbolt\n");
  SystemProxy::setRunner(&changed);
  SystemProxy::disable();
  EXPECT_EQ(changed.Calls(),
            (Calls{"/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi off",
                   "/usr/sbin/networksetup -setsocksfirewallproxystate Ethernet off"}));
  // After a restart with nothing recorded, off touches no service: a SOCKS proxy the user set
  // up by hand stays on.
  changed.ClearCalls();
  SystemProxy::disable();
  SystemProxy::setRunner(&f.runner);
  EXPECT_EQ(changed.Calls(), Calls{});
}

// What one run switched on is recorded; the next run (its start-up clean-up, after a crash)
// switches off only those services, and only where the setting still names the listener.
TEST(SystemProxy, ALaterRunTurnsOffOnlyWhatAnEarlierOneSet) {
  TempHome home;
  const QString record = home.file("socks-proxy.json");
  SystemProxy::setRecordPath(record);
  QByteArray kept;
  {
    ProxyFixture f;
    f.runner.On(kList, "(1) Wi-Fi\n(2) Ethernet\n(3) VPN\n");
    SystemProxy::enable("127.0.0.1:1080");
    EXPECT_EQ(fileMode(record), 0600);
    kept = readAll(record);
    SystemProxy::disable();
    EXPECT_FALSE(QFile::exists(record));
  }
  // An off removes the record; a crash would have left it: put it back.
  writeFileForTest(record, kept);
  nv::platform::FakeRunner next;
  next.AllowPrefix("/usr/sbin/networksetup -set");
  const std::string get = "/usr/sbin/networksetup -getsocksfirewallproxy ";
  next.On(get + "Wi-Fi",
          "Enabled: Yes\nServer: 127.0.0.1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n");
  // The user pointed Ethernet at a proxy of their own since; VPN is off.
  next.On(get + "Ethernet",
          "Enabled: Yes\nServer: 10.0.0.5\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
  next.On(get + "VPN",
          "Enabled: No\nServer: 127.0.0.1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n");
  SystemProxy::setRunner(&next);
  SystemProxy::disable();
  EXPECT_EQ(next.Calls(), (Calls{get + "Wi-Fi", get + "Ethernet", get + "VPN",
                                 "/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi off"}));
  EXPECT_FALSE(QFile::exists(record));
  next.ClearCalls();
  SystemProxy::disable();  // done once: nothing left to undo
  EXPECT_EQ(next.Calls(), Calls{});
  SystemProxy::setRunner(nullptr);
  SystemProxy::setRecordPath(QString());
}

TEST(SystemProxy, NoServicesChangesNothing) {
  ProxyFixture f;
  f.runner.On(kList, "An asterisk (*) denotes that a network service is disabled.\n");
  SystemProxy::enable("1080");
  EXPECT_EQ(f.runner.Calls(), Calls{kList});
  EXPECT_TRUE(SystemProxy::enabledServices().isEmpty());
}

// Where the system has no proxy setting the tool fails the switch: the log says what to set by
// hand and never that the proxy is on; a switch that takes says ON for the services it took on.
TEST(SystemProxy, OnlyASwitchThatTookIsReportedOn) {
  static const std::string kNoSetting =
      "networksetup: this desktop has no proxy setting (GNOME or KDE); the SOCKS proxy "
      "127.0.0.1:1081 is only recorded for Wi-Fi: set it by hand in each application\n";
  const QString notSet =
      "System SOCKS proxy not set: this system has no proxy setting to take it. Set the SOCKS5 "
      "proxy 127.0.0.1:1081 by hand in each application.";
  const std::string both = "(1) Wi-Fi\n(2) Ethernet\n";
  struct Case {
    const char* name;
    std::string services;  // the service order the system lists
    std::vector<std::string> failing;
    QString line;
    bool byHand;
    std::string says = kNoSetting;  // what the failing tool says
    QString unwritten = {};         // what the by-hand notice is told
  } cases[] = {
      {"no system setting",
       both,
       {"/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi on",
        "/usr/sbin/networksetup -setsocksfirewallproxystate Ethernet on"},
       notSet,
       true},
      // A full home: the desktop has the setting, the write failed. The log says so.
      {"the setting could not be written",
       both,
       {"/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi on",
        "/usr/sbin/networksetup -setsocksfirewallproxystate Ethernet on"},
       "System SOCKS proxy not set: the proxy setting could not be written (networksetup: write "
       "/home/u/.local/state/nv-macemu/state.json: No space left on device). Set the SOCKS5 proxy "
       "127.0.0.1:1081 by hand in each application.",
       true,
       "networksetup: write /home/u/.local/state/nv-macemu/state.json: No space left on device\n",
       "networksetup: write /home/u/.local/state/nv-macemu/state.json: No space left on device"},
      {"one service took it",
       both,
       {"/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi on"},
       "System SOCKS proxy ON (127.0.0.1:1081) for: Ethernet",
       false},
      {"every service took it",
       both,
       {},
       "System SOCKS proxy ON (127.0.0.1:1081) for: Wi-Fi, Ethernet",
       false},
      // Nothing to switch is no more a proxy in use than a switch that failed.
      {"no network service", "An asterisk (*) denotes that a network service is disabled.\n", {},
       notSet, true},
      {"every service disabled", "(1) *Ethernet\n", {}, notSet, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyFixture f;
    f.runner.On(kList, c.services);
    for (const auto& line : c.failing) f.runner.Fail(line, c.says, "exit status 1");
    QStringList lines;
    std::vector<bool> byHand;
    QStringList unwritten;
    SystemProxy::setLogSink([&](const QString& l) { lines << l; });
    SystemProxy::setByHandSink([&](bool b, const QString& why) {
      byHand.push_back(b);
      unwritten << why;
    });
    SystemProxy::enable("127.0.0.1:1081");
    QCoreApplication::processEvents();
    EXPECT_EQ(lines, QStringList{c.line});
    EXPECT_EQ(byHand, std::vector<bool>{c.byHand});
    EXPECT_EQ(unwritten, QStringList{c.unwritten});
    SystemProxy::disable();
    QCoreApplication::processEvents();
    EXPECT_EQ(byHand, (std::vector<bool>{c.byHand, false}));
    EXPECT_EQ(unwritten, (QStringList{c.unwritten, QString()}));
    SystemProxy::setLogSink({});
    SystemProxy::setByHandSink({});
  }
}

}  // namespace
