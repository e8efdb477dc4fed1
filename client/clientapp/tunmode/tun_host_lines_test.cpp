// What the host side of a TUN session says about the kill switch and the uplink: each line once,
// and in words that fit what this run was asked to do.
#include <gtest/gtest.h>

#include "client/clientapp/tunmode/tun_host.h"
#include "client/crypto/cipher.h"
#include "client/hostnet/hostnet_fake.h"
#include "client/tunnel/conn.h"
#include "common/net/socket.h"
#include "common/testutil_log.h"

namespace nv::clientapp {
namespace {

// Sessions' connections, kept open until the test ends.
struct Conns {
  tunnel::Conn& New() {
    auto pair = net::SocketPair();
    ends.push_back(pair->second);
    conns.push_back(tunnel::Conn::NewConn(
        pair->first, *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 7))));
    return *conns.back();
  }
  std::vector<net::StreamConnPtr> ends;
  std::vector<std::shared_ptr<tunnel::Conn>> conns;
};

// Loaded before the first dial and renewed by every session's set-up, the kill switch is
// announced once: the line that tells the application it holds.
TEST(TUNHostLines, KillSwitchEnabledIsSaidOnce) {
  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "loaded at start" : "loaded by the first session");
    LogLines log;
    hostnet::FakeHostNet h;
    TUNHost host({h.Set(), nullptr, "utun7", "203.0.113.5", true});
    host.SetUplink("192.168.1.1", "en0", "");
    if (atStart) {
      ASSERT_FALSE(host.EnableKillSwitchAtStart());
    }
    Conns conns;
    Error fatal;
    ASSERT_EQ(host.SessionSetup(h.assignment, false, conns.New(), &fatal),
              TUNHost::SetupResult::kOK);
    host.FailOpen();  // the routes go, so the next session installs them and the rules again
    ASSERT_EQ(host.SessionSetup(h.assignment, false, conns.New(), &fatal),
              TUNHost::SetupResult::kOK);
    int loads = 0;
    for (const auto& c : h.calls()) loads += c.rfind("EnableKillSwitch", 0) == 0;
    EXPECT_EQ(loads, atStart ? 3 : 2);
    EXPECT_EQ(log.Count("tun: kill switch enabled"), 1);
    host.ShutdownRestore();
  }
}

// An uplink change moves the routes past the tunnel; only -bypass-domains has bypass routes.
TEST(TUNHostLines, UplinkRefreshNamesBypassRoutesOnlyWithBypassDomains) {
  for (bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "with -bypass-domains" : "without");
    LogLines log;
    hostnet::FakeHostNet h;
    TUNHost host({h.Set(), nullptr, "utun7", "203.0.113.5", false});
    host.SetUplink("192.168.1.1", "en0", "");
    if (bypass) host.SetBypass(h.Start({"direct.test"}, "192.168.1.1", "en0"));
    h.gateway = hostnet::Uplink{"10.0.0.1", "en1"};
    host.UplinkRefresh("uplink changed");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string(
                               "tun: uplink changed (192.168.1.1@en0 → 10.0.0.1@en1), ") +
                           (bypass ? "re-installing bypass routes" : "moving the server route")});
    host.ShutdownRestore();
  }
}

}  // namespace
}  // namespace nv::clientapp
