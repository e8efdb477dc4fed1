// The tunnel's host configuration on a real kernel, through nv-macemu: interface addresses,
// the half-default routes through utun50, the server's host route via the uplink gateway, the
// routing table as the client reads it, the kill switch, repair, removal, split and managed
// routes.
//
// Layout (all inside a namespace of this process): uplink upl0 10.99.0.2/24 with the default
// route via 10.99.0.1, whose link address is upl1, the other end of the pair; packets that leave
// by the uplink are seen on upl1. The tunnel is utun50.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/routes/routes.h"
#include "client/tun/device.h"
#include "client/tun/host.h"
#include "client/tun/relay_device.h"
#include "platform/runner.h"

namespace nv::tun {
namespace {

using V = std::vector<std::string>;

class NetnsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    dir_ = std::filesystem::temp_directory_path() / ("netns-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("NV_MACEMU_STATE_DIR", (dir_ / "macemu").c_str(), 1);
    plain_ =
        std::make_unique<platform::ExecRunner>(platform::ExecOptions{.map_macos_tools = false});
    mac_ = std::make_unique<platform::ExecRunner>(
        platform::ExecOptions{.macemu_path = NV_MACEMU_PATH});
    Sh({"ip", "link", "set", "lo", "up"});
    Sh({"ip", "link", "add", "upl0", "type", "veth", "peer", "name", "upl1"});
    Sh({"ip", "addr", "add", "10.99.0.2/24", "dev", "upl0"});
    Sh({"ip", "link", "set", "upl0", "up"});
    Sh({"ip", "link", "set", "upl1", "up"});
    auto links = nlohmann::json::parse(Sh({"ip", "-j", "link", "show", "upl1"}));
    std::string mac = links[0]["address"];
    Sh({"ip", "neigh", "replace", "10.99.0.1", "lladdr", mac, "dev", "upl0", "nud", "permanent"});
    Sh({"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "upl0"});
    auto d = Create("utun50");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dev_ = NewRelayDevice(*d);
    HostDeps deps;
    deps.runner = mac_.get();
    deps.routeStateFile = (dir_ / "route-state.json").string();
    deps.killSwitchStateFile = (dir_ / "killswitch-state.json").string();
    deps.remember = [](const std::string&, const std::string&) {};
    deps.cached = [](const std::string&) { return std::string(); };
    host_ = std::make_unique<Host>(deps);
  }
  void TearDown() override {
    if (dev_) dev_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Sh(V argv) {
    platform::Command c{argv[0], V(argv.begin() + 1, argv.end())};
    c.output = platform::OutputMode::kStdout;
    auto r = plain_->Run(c);
    EXPECT_FALSE(r.err) << c.Line() << ": " << r.err.Message();
    return r.output;
  }
  std::string Mac(V argv) {
    platform::Command c{argv[0], V(argv.begin() + 1, argv.end())};
    auto r = mac_->Run(c);
    EXPECT_FALSE(r.err) << c.Line() << ": " << r.output;
    return r.output;
  }
  static std::string Field(const std::string& routeGet, const std::string& key) {
    auto p = routeGet.find(key + ": ");
    if (p == std::string::npos) return "";
    auto e = routeGet.find('\n', p);
    return routeGet.substr(p + key.size() + 2, e - p - key.size() - 2);
  }

  // Sends one UDP datagram; returns errno (0 on success).
  static int SendUDP(const char* ip) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, ip, &to.sin_addr);
    int rc = ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
    ::close(s);
    return rc;
  }
  // True when a UDP packet for ip leaves by the uplink (seen on upl1) within a few seconds.
  static bool SeenOnUplink(int cap, const char* ip) {
    in_addr want{};
    inet_pton(AF_INET, ip, &want);
    for (int i = 0; i < 50; i++) {
      pollfd p{cap, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      uint8_t buf[2048];
      ssize_t n = ::recv(cap, buf, sizeof buf, 0);
      if (n >= 20 && buf[9] == 17 && std::memcmp(buf + 16, &want, 4) == 0) return true;
    }
    return false;
  }
  static int Capture() {
    int s = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("upl1"));
    ::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll);
    return s;
  }
  // True when a UDP packet for ip comes out of the tunnel device.
  bool SeenInTunnel(const char* ip) {
    in_addr want{};
    inet_pton(AF_INET, ip, &want);
    for (int i = 0; i < 50; i++) {
      auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::seconds(5));
      auto p = dev_->ReadPacket(ctx);
      cancel();
      if (!p.ok()) return false;
      if (p->size() >= 20 && (*p)[9] == 17 && std::memcmp(p->data() + 16, &want, 4) == 0)
        return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  std::unique_ptr<platform::ExecRunner> plain_, mac_;
  std::shared_ptr<RelayDevice> dev_;
  std::unique_ptr<Host> host_;
};

TEST_F(NetnsHost, FullTunnelKillSwitchRepairAndRemoval) {
  ASSERT_FALSE(host_->ConfigureInterface("utun50", "10.7.0.2/24", "10.7.0.1", "fd00:7::2/64", ""));
  auto addrs = Sh({"ip", "-br", "addr", "show", "utun50"});
  EXPECT_NE(addrs.find("10.7.0.2 peer 10.7.0.1/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("fd00:7::2/64"), std::string::npos) << addrs;

  auto up = host_->DefaultGateway();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->gateway, "10.99.0.1");
  EXPECT_EQ(up->iface, "upl0");

  ASSERT_FALSE(host_->AddRoutes("utun50", "203.0.113.10", up->gateway, up->iface, "", ""));
  auto table = Mac({"netstat", "-rn", "-f", "inet"});
  EXPECT_NE(table.find("0/1                link#"), std::string::npos) << table;
  EXPECT_NE(table.find("128.0/1            link#"), std::string::npos) << table;
  EXPECT_NE(table.find("203.0.113.10       10.99.0.1          UGHS           upl0"),
            std::string::npos)
      << table;
  auto viaTunnel = Mac({"route", "-n", "get", "198.51.100.7"});
  EXPECT_EQ(Field(viaTunnel, "interface"), "utun50") << viaTunnel;
  auto server = Mac({"route", "-n", "get", "203.0.113.10"});
  EXPECT_EQ(Field(server, "gateway"), "10.99.0.1") << server;
  EXPECT_EQ(Field(server, "interface"), "upl0") << server;
  // The uplink itself is still what the client finds, past its own half routes.
  auto again = host_->DefaultGateway();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->iface, "upl0");
  EXPECT_FALSE(host_->RepairRoutes("utun50", "203.0.113.10", "10.99.0.1", "upl0"));

  // Traffic really takes the halves into the tunnel.
  EXPECT_EQ(SendUDP("198.51.100.7"), 0);
  EXPECT_TRUE(SeenInTunnel("198.51.100.7"));

  // Kill switch on: the LAN gateway (outside the tunnel) is unreachable, the tunnel and the
  // server are not.
  int cap = Capture();
  ASSERT_FALSE(host_->EnableKillSwitch("utun50", "203.0.113.10"));
  EXPECT_EQ(SendUDP("10.99.0.1"), EPERM);
  EXPECT_EQ(SendUDP("198.51.100.8"), 0);
  EXPECT_TRUE(SeenInTunnel("198.51.100.8"));
  EXPECT_EQ(SendUDP("203.0.113.10"), 0);
  EXPECT_TRUE(SeenOnUplink(cap, "203.0.113.10"));
  host_->DisableKillSwitch();  // no /etc/pf.conf on Linux: flush and disable
  EXPECT_EQ(SendUDP("10.99.0.1"), 0);
  EXPECT_TRUE(SeenOnUplink(cap, "10.99.0.1"));
  ::close(cap);

  // Someone deletes a half: the repair puts it back.
  Sh({"ip", "route", "del", "128.0.0.0/1"});
  EXPECT_TRUE(host_->RepairRoutes("utun50", "203.0.113.10", "10.99.0.1", "upl0"));
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "200.1.1.1"}), "interface"), "utun50");

  host_->RemoveRoutes("utun50", "203.0.113.10", "10.99.0.1", "upl0", "", "");
  table = Mac({"netstat", "-rn", "-f", "inet"});
  EXPECT_EQ(table.find("0/1"), std::string::npos) << table;
  EXPECT_EQ(table.find("203.0.113.10"), std::string::npos) << table;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "route-state.json"));
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "198.51.100.7"}), "interface"), "upl0");
}

TEST_F(NetnsHost, AnotherVPNsHalvesAreRefused) {
  ASSERT_FALSE(host_->ConfigureInterface("utun50", "10.7.0.2/24", "10.7.0.1", "", ""));
  auto other = Create("utun51");
  ASSERT_TRUE(other.ok());
  Sh({"ip", "link", "set", "utun51", "up"});
  Sh({"ip", "route", "add", "0.0.0.0/1", "dev", "utun51"});
  auto err = host_->AddRoutes("utun50", "203.0.113.10", "10.99.0.1", "upl0", "", "");
  EXPECT_EQ(err.Message(),
            "another full-tunnel VPN owns 0/1 via utun51 — disconnect it first "
            "(Mikrotik/AnyConnect/etc)");
  (*other)->Close();
}

TEST_F(NetnsHost, SplitAndManagedRoutes) {
  ASSERT_FALSE(host_->ConfigureInterface("utun50", "10.7.0.2/24", "10.7.0.1", "fd00:7::2/64", ""));
  ASSERT_FALSE(host_->AddSplitRoutes("utun50", {"10.30.0.0/16", "fd30::/16"}));
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "10.30.4.5"}), "interface"), "utun50");
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "-inet6", "fd30::1"}), "interface"), "utun50");
  EXPECT_TRUE(host_->AddSplitRoutes("utun50", {"10.30.0.0/16"}));  // already present: a failure

  auto m = routes::New("utun50", *mac_);
  std::vector<routes::ManagedRoute> set = {{"10.40.0.0/16", "", 0},
                                           {"10.41.0.0/16", "10.99.0.1", 0}};
  ASSERT_FALSE(m->Apply(set));
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "10.40.1.1"}), "interface"), "utun50");
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "10.41.1.1"}), "gateway"), "10.99.0.1");
  auto snap = m->Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ((*snap)[0].Via, "10.99.0.1");
  EXPECT_FALSE(m->Remove(set));
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "10.40.1.1"}), "interface"), "upl0");
  ASSERT_FALSE(routes::AddBypassRoute("198.51.100.99", "10.99.0.1", "upl0", *mac_));
  EXPECT_EQ(Field(Mac({"route", "-n", "get", "198.51.100.99"}), "destination"), "198.51.100.99");
  routes::RemoveBypassRoute("198.51.100.99", *mac_);
}

}  // namespace
}  // namespace nv::tun
