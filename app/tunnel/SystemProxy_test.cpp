#include "app/tunnel/SystemProxy.h"

#include <gtest/gtest.h>

#include "app/testing/QtPrinters.h"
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
  // After a restart (nothing remembered) off applies to every enabled service.
  changed.ClearCalls();
  SystemProxy::disable();
  SystemProxy::setRunner(&f.runner);
  EXPECT_EQ(changed.Calls(),
            (Calls{kList, "/usr/sbin/networksetup -setsocksfirewallproxystate Thunderbolt off"}));
}

TEST(SystemProxy, NoServicesChangesNothing) {
  ProxyFixture f;
  f.runner.On(kList, "An asterisk (*) denotes that a network service is disabled.\n");
  SystemProxy::enable("1080");
  EXPECT_EQ(f.runner.Calls(), Calls{kList});
  EXPECT_TRUE(SystemProxy::enabledServices().isEmpty());
}

}  // namespace
