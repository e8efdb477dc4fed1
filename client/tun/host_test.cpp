// Interface set-up, uplink discovery, route upkeep and the kill switch: parsers on canned macOS
// outputs and golden command transcripts.
#include "client/tun/host_test_util.h"

namespace nv::tun {
namespace {

using namespace testdata;

TEST(Parsers, UplinkAndForeignVPN) {
  struct {
    const char* name;
    const char* table;
    std::string gw, iface, foreign;
  } cases[] = {
      {"home wifi", kHomeWifi, "192.168.1.1", "en0", ""},
      {"our tunnel up", kTunnelUp, "192.168.1.1", "en0", ""},
      {"foreign halves", kForeignHalves, "192.168.1.1", "en0", "ipsec0"},
      {"foreign default", kForeignDefault, "192.168.1.1", "en0", "utun3"},
      {"no uplink", kNoUplink, "", "", ""},
  };
  for (auto& c : cases) {
    auto u = parsePhysicalDefault(c.table);
    EXPECT_EQ(u.gateway, c.gw) << c.name;
    EXPECT_EQ(u.iface, c.iface) << c.name;
    EXPECT_EQ(parseForeignVPNIface(c.table, "utun50"), c.foreign) << c.name;
  }
  EXPECT_EQ(parsePhysicalDefault("default link#17 UCS en0\ndefault 10.0.0.1 UGS utun4\n").gateway,
            "");
  EXPECT_TRUE(parseRouteHasIf(kTunnelUp, "128.0/1", "utun50"));
  EXPECT_FALSE(parseRouteHasIf(kHomeWifi, "0/1", "utun50"));
}

TEST(Parsers, ScutilAndAddresses) {
  EXPECT_EQ(parseSCUtilNCActiveIDs(kScutilList), (V{"6D6A4B2C-1111-2222-3333-444455556666"}));
  EXPECT_EQ(parseSCUtilNCActiveIDs("* (Connecting) 11111111-2222-3333-4444-555555555555 "
                                   "22222222-2222-3333-4444-555555555555\n"),
            (V{"11111111-2222-3333-4444-555555555555"}));
  EXPECT_EQ(parseSCUtilNCRemoteAddress(kScutilShow), "198.51.100.20");
  EXPECT_EQ(parseSCUtilNCRemoteAddress("  RemoteAddress\n  RemoteAddress : 1.2.3.4\n"), "");
  for (const char* yes : {"100.64.0.1", "203.0.113.5", "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(isPublicUnicastIPv4(yes)) << yes;
  }
  for (const char* no : {"10.1.2.3", "172.20.0.1", "192.168.0.1", "127.0.0.1", "169.254.1.1",
                         "224.0.0.1", "0.0.0.0", "2001:db8::1", "host"}) {
    EXPECT_FALSE(isPublicUnicastIPv4(no)) << no;
  }
  EXPECT_TRUE(routeExistsErr("add net: File exists\n", Error::New("exit status 1")));
  EXPECT_TRUE(routeExistsErr("", Error::New("file exists")));
  EXPECT_FALSE(routeExistsErr("not in table", Error::New("exit status 1")));
}

TEST_F(HostTest, DefaultGatewayFallsBackToRouteGet) {
  f_.On("netstat -rn -f inet", kForeignDefault).On("netstat -rn -f inet", kNoUplink);
  f_.On("route -n get default", kRouteGetDefault);
  auto u = host_->DefaultGateway();  // table answers
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->gateway, "192.168.1.1");
  u = host_->DefaultGateway();  // no physical default row: the route query answers
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->iface, "en0");
  EXPECT_EQ(f_.Calls(), (V{"netstat -rn -f inet", "netstat -rn -f inet", "route -n get default"}));

  platform::FakeRunner none;
  none.On("netstat -rn -f inet", kNoUplink);
  none.Fail("route -n get default", "route: writing to routing socket: not in table\n");
  none.On("netstat -rn -f inet6", "");
  none.On("route -n get -inet6 default", "  interface: en0\n");
  HostDeps d;
  d.runner = &none;
  Host h(d);
  EXPECT_EQ(h.DefaultGateway().error().Message(), "route [-n get default]: exit status 1");
  EXPECT_EQ(h.DefaultGateway6().error().Message(), "no default gateway found");
}

TEST_F(HostTest, ConfigureAndRemoveAddresses) {
  f_.AllowPrefix("ifconfig ");
  EXPECT_FALSE(host_->ConfigureInterface("utun50", "10.7.0.2/24", "10.7.0.1", "", "unused"));
  EXPECT_FALSE(host_->ConfigureInterface("utun50", "10.7.0.2/24", "10.7.0.1", "fd00:0::2/64", ""));
  EXPECT_EQ(host_->ConfigureInterface("utun50", "10.7.0.2", "10.7.0.1", "", "").Message(),
            "parse cidr: invalid CIDR address: 10.7.0.2");
  EXPECT_EQ(host_->RemoveClientIPv6("utun50", "10.0.0.2/24").Message(),
            "invalid IPv6 CIDR \"10.0.0.2/24\"");
  EXPECT_EQ(host_->RemoveClientIPv6("utun50", "nonsense").Message(),
            "invalid IPv6 CIDR \"nonsense\"");
  EXPECT_FALSE(host_->RemoveClientIPv6("utun50", "fd00::2/64"));
  EXPECT_EQ(f_.Calls(), (V{
                            "ifconfig utun50 inet 10.7.0.2 10.7.0.1 netmask 255.255.255.0 up",
                            "ifconfig utun50 inet 10.7.0.2 10.7.0.1 netmask 255.255.255.0 up",
                            "ifconfig utun50 inet6 fd00::2 prefixlen 64",
                            "ifconfig utun50 inet6 fd00::2 delete",
                        }));
  f_.Fail("ifconfig utun9 inet 10.7.0.2 10.7.0.1 netmask 255.255.255.0 up",
          "ifconfig: interface utun9 does not exist\n");
  EXPECT_EQ(host_->ConfigureInterface("utun9", "10.7.0.2/24", "10.7.0.1", "", "").Message(),
            "ifconfig: exit status 1: ifconfig: interface utun9 does not exist\n");
}

TEST_F(HostTest, RepairIsQuietWhenAllIsInPlace) {
  WriteState(R"({"servers":["203.0.113.10"],"origIface":"en0"})");
  f_.On("netstat -rn -f inet", kTunnelUp);
  EXPECT_FALSE(host_->RepairRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0"));
  EXPECT_EQ(f_.Calls(), (V{"netstat -rn -f inet", "netstat -rn -f inet", "netstat -rn -f inet"}));
  EXPECT_TRUE(Logs().empty());
  f_.ClearCalls();
  EXPECT_FALSE(host_->RepairRoutes("utun50", "vpn.example.com", "", "en0"));
  EXPECT_TRUE(f_.Calls().empty());
}

TEST_F(HostTest, RepairAfterTheUplinkChanged) {
  // Roamed to another Wi-Fi: the server route still points at the old gateway and 128/1 is gone.
  WriteState(R"({"servers":["203.0.113.10"],"origIface":"en0"})");
  std::string table = kTunnelUp;
  table.erase(table.find("128.0/1"),
              table.find('\n', table.find("128.0/1")) - table.find("128.0/1") + 1);
  // Each add shows in the next reading of the table.
  std::string moved = table;
  moved.replace(moved.find("192.168.1.1        UGHS"), 11, "10.0.0.1   ");
  f_.On("netstat -rn -f inet", table);
  for (int i = 0; i < 4; ++i) f_.On("netstat -rn -f inet", moved);
  f_.On("netstat -rn -f inet", kTunnelUp);
  f_.AllowPrefix("route ");
  EXPECT_TRUE(host_->RepairRoutes("utun50", "vpn.example.com", "10.0.0.1", "en0"));
  EXPECT_EQ(f_.Calls(), (V{
                            "netstat -rn -f inet",
                            "route delete -host 203.0.113.10",
                            "route add -host 203.0.113.10 10.0.0.1",
                            "netstat -rn -f inet",
                            "netstat -rn -f inet",
                            "netstat -rn -f inet",
                            "netstat -rn -f inet",
                            "route add -net 128.0.0.0/1 -interface utun50",
                            "netstat -rn -f inet",
                        }));
  EXPECT_EQ(Logs(), (V{"tun: repaired server route 203.0.113.10 via 10.0.0.1",
                       "tun: repaired 128.0/1 via utun50"}));
}

TEST_F(HostTest, RepairLeavesAnotherVPNsHalfAlone) {
  f_.On(
      "netstat -rn -f inet",
      std::string(kHomeWifi) + "0/1                10.255.0.1         UGSc               ipsec0\n");
  dns_["vpn.example.com"] = {};
  EXPECT_FALSE(host_->RepairRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0"));
  for (const auto& c : f_.Calls()) EXPECT_EQ(c.rfind("route add", 0), std::string::npos) << c;
}

TEST_F(HostTest, RefreshBypassGatewayRewritesTheState) {
  WriteState(R"({"server":"vpn.example.com","servers":["203.0.113.10"],"servers6":null,)"
             R"("underlay":["198.51.100.20"],"origIface":"en0","hasV6":false,"pid":1})");
  f_.AllowPrefix("route ");
  EXPECT_FALSE(host_->RefreshBypassGateway("vpn.example.com", "192.168.1.1", "10.0.0.1", "en1"));
  EXPECT_EQ(f_.Calls(),
            (V{"route delete -host 203.0.113.10", "route add -host 203.0.113.10 10.0.0.1"}));
  EXPECT_EQ(State(), R"({"server":"vpn.example.com","servers":["203.0.113.10"],"servers6":null,)"
                     R"("underlay":["198.51.100.20"],"origIface":"en1","hasV6":false,"pid":4242})");

  // Alongside mode moves the pinned underlay and the scoped halves too.
  setAlongsideVPN("utun3");
  f_.ClearCalls();
  EXPECT_FALSE(host_->RefreshBypassGateway("vpn.example.com", "10.0.0.1", "172.20.0.1", "en2"));
  EXPECT_EQ(f_.Calls(), (V{
                            "route delete -host 203.0.113.10",
                            "route add -host 203.0.113.10 172.20.0.1",
                            "route delete -net 0.0.0.0/1 -ifscope en1",
                            "route delete -net 128.0.0.0/1 -ifscope en1",
                            "route delete -host 198.51.100.20",
                            "route delete 198.51.100.20",
                            "route add -host 198.51.100.20 172.20.0.1",
                            "route add -net 0.0.0.0/1 -ifscope en2 172.20.0.1",
                            "route add -net 128.0.0.0/1 -ifscope en2 172.20.0.1",
                        }));
  EXPECT_NE(State().find(R"("origIface":"en2")"), std::string::npos);
}

TEST_F(HostTest, RefreshWithoutStateFileCreatesOne) {
  dns_["vpn.example.com"] = {"203.0.113.10"};
  f_.AllowPrefix("route ");
  EXPECT_FALSE(host_->RefreshBypassGateway("vpn.example.com", "", "10.0.0.1", "en1"));
  EXPECT_EQ(State(),
            R"({"servers":["203.0.113.10"],"origIface":"en1","underlay":null,"pid":4242})");
  f_.Fail("route add -host 203.0.113.10 10.0.0.2",
          "route: writing to routing socket: Network is unreachable\n");
  EXPECT_EQ(host_->RefreshBypassGateway("vpn.example.com", "", "10.0.0.2", "en1").Message(),
            "refresh server route 203.0.113.10: exit status 1: route: writing to routing socket: "
            "Network is unreachable\n");
}

TEST_F(HostTest, BypassHostRoutesAndDescribe) {
  f_.Fail("route add -host 203.0.113.50 192.168.1.1",
          "add host 203.0.113.50: gateway 192.168.1.1: File exists\n");
  f_.AllowPrefix("route add -inet6").AllowPrefix("route delete ");
  EXPECT_FALSE(host_->AddBypassHostRoute("203.0.113.50", "192.168.1.1", "en0"));
  EXPECT_FALSE(host_->AddBypassHostRoute("2001:db8::50", "fe80::1%en0", "en0"));
  host_->RemoveBypassHostRoute("203.0.113.50", "", "");
  host_->RemoveBypassHostRoute("2001:db8::50", "", "");
  EXPECT_EQ(f_.Calls(), (V{
                            "route add -host 203.0.113.50 192.168.1.1",
                            "route add -inet6 -host 2001:db8::50 fe80::1%en0",
                            "route delete -host 203.0.113.50",
                            "route delete -inet6 -host 2001:db8::50",
                        }));

  platform::FakeRunner d;
  d.On("route -n get 1.1.1.1", kRouteGetDefault);
  d.On("netstat -rn -f inet", kTunnelUp);
  HostDeps deps;
  deps.runner = &d;
  Host h(deps);
  EXPECT_EQ(
      h.DescribeRoute("1.1.1.1"),
      "gateway 192.168.1.1, interface en0, flags <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL> | "
      "table: 0/1 utun50 USc utun50; default 192.168.1.1 UGScg en0; 128.0/1 utun50 USc utun50");
  d.Fail("route -n get 9.9.9.9", "route: writing to routing socket: not in table\n");
  EXPECT_EQ(h.DescribeRoute("9.9.9.9").substr(0, 76),
            "route get: exit status 1 route: writing to routing socket: not in table | ta");
}

// Every bypass route is in the route record from before it is added until it is removed,
// whatever else rewrites the record meanwhile: a crash at any point leaves none that the
// recovery cannot find.
TEST_F(HostTest, BypassRoutesLiveInTheRouteRecord) {
  dns_["vpn.example.com"] = {"203.0.113.10"};
  f_.On("netstat -rn -f inet", kHomeWifi);
  f_.AllowPrefix("route add -host 203.0.113.").AllowPrefix("route add -net ");
  f_.AllowPrefix("route add -inet6 -net ").AllowPrefix("route delete ");
  f_.Fail("route add -host 198.51.100.7 192.168.1.1", "route: writing to routing socket: refused\n");
  ASSERT_FALSE(host_->AddBypassHostRoute("203.0.113.50", "192.168.1.1", "en0"));
  EXPECT_EQ(State(), R"({"pid":4242,"bypass":["203.0.113.50"]})");
  // A failed add is not recorded; the tunnel's routes join the record and keep the bypass list.
  EXPECT_TRUE(host_->AddBypassHostRoute("198.51.100.7", "192.168.1.1", "en0"));
  ASSERT_FALSE(host_->AddRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "", ""));
  ASSERT_FALSE(host_->AddBypassHostRoute("203.0.113.51", "192.168.1.1", "en0"));
  EXPECT_NE(State().find(R"("servers":["203.0.113.10"])"), std::string::npos) << State();
  EXPECT_NE(State().find(R"("bypass":["203.0.113.50","203.0.113.51"])"), std::string::npos)
      << State();
  // The tunnel's routes come off while bypass routes stay: the record stays for them.
  host_->RemoveRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "", "");
  EXPECT_EQ(State(), R"({"pid":4242,"bypass":["203.0.113.50","203.0.113.51"]})");
  host_->RemoveBypassHostRoute("203.0.113.50", "", "");
  host_->RemoveBypassHostRoute("203.0.113.51", "", "");
  EXPECT_EQ(State(), "");
}

TEST_F(HostTest, KillSwitchOnAndOff) {
  dns_["vpn.example.com"] = {"203.0.113.10", "203.0.113.11"};
  f_.On("pfctl -ef -", "pf enabled\n");
  EXPECT_FALSE(host_->EnableKillSwitch("utun50", "vpn.example.com"));
  EXPECT_FALSE(host_->EnableKillSwitch("utun50", "2001:DB8::10"));
  EXPECT_EQ(f_.Calls(),
            (V{
                "pfctl -ef - <<< \"set skip on lo\\npass quick on utun50\\npass quick to "
                "203.0.113.10\\nblock drop all\\n\"",
                "pfctl -ef - <<< \"set skip on lo\\npass quick on utun50\\npass quick to "
                "2001:db8::10\\nblock drop all\\n\"",
            }));
  f_.ClearCalls();
  EXPECT_EQ(host_->EnableKillSwitch("utun50", "nowhere.example").Message(),
            "kill switch: resolve \"nowhere.example\": lookup failed: lookup nowhere.example: no "
            "such host");
  EXPECT_TRUE(f_.Calls().empty());

  // Servers routed past the tunnel later pass too; what is not an address never reaches pf.
  WriteState(R"({"servers":["203.0.113.10","198.51.100.9","pass quick all","::ffff:198.51.100.7"]})");
  f_.ClearCalls();
  EXPECT_FALSE(host_->EnableKillSwitch("utun50", "vpn.example.com"));
  EXPECT_EQ(f_.Calls(),
            (V{"pfctl -ef - <<< \"set skip on lo\\npass quick on utun50\\npass quick to "
               "203.0.113.10\\npass quick to 198.51.100.9\\npass quick to 198.51.100.7\\nblock "
               "drop all\\n\""}));
  f_.ClearCalls();

  // A loaded ruleset is recorded for the next start's recovery, and only while it is loaded.
  EXPECT_TRUE(std::filesystem::is_regular_file(killSwitchState_));

  // Off: the system rules come back; when they cannot, everything is flushed and pf disabled.
  f_.On("pfctl -f /etc/pf.conf");
  host_->DisableKillSwitch();
  EXPECT_EQ(f_.Calls(), (V{"pfctl -f /etc/pf.conf"}));
  EXPECT_FALSE(std::filesystem::exists(killSwitchState_));
  platform::FakeRunner nopf;
  nopf.Fail("pfctl -f /etc/pf.conf", "pfctl: /etc/pf.conf: No such file or directory\n");
  nopf.On("pfctl -F all").On("pfctl -d");
  HostDeps d;
  d.runner = &nopf;
  d.killSwitchStateFile = killSwitchState_;
  Host h(d);
  h.DisableKillSwitch();
  EXPECT_EQ(nopf.Calls(), (V{"pfctl -f /etc/pf.conf", "pfctl -F all", "pfctl -d"}));
}

}  // namespace
}  // namespace nv::tun

namespace nv::tun {
namespace {

TEST_F(HostTest, SlowStepsAreLogged) {
  rt::FakeClock clock;
  platform::FakeRunner slow;
  slow.On("netstat -rn -f inet", testdata::kHomeWifi);
  slow.AllowPrefix("route add ");
  slow.OnRun([&](const platform::Command& c) {
    if (c.Line() == "route add -net 0.0.0.0/1 -interface utun50")
      clock.Advance(std::chrono::milliseconds(1234));
    if (c.Line() == "route add -net 128.0.0.0/1 -interface utun50")
      clock.Advance(std::chrono::milliseconds(999));
  });
  HostDeps d;
  d.runner = &slow;
  d.clock = &clock;
  d.routeStateFile = state_;
  Host h(d);
  EXPECT_FALSE(h.AddRoutes("utun50", "203.0.113.10", "192.168.1.1", "en0", "", ""));
  EXPECT_EQ(Logs(), (V{"tun: setup route add -net 0.0.0.0/1 -interface utun50 took 1.234s",
                       "tun: setup add routes took 2.233s"}));
}

}  // namespace
}  // namespace nv::tun

namespace nv::tun {
namespace {

// Addresses routed direct on purpose (bypass routes) pass the kill switch: a loaded ruleset is
// reloaded as they change and keeps them no longer than they are routed.
TEST_F(HostTest, KillSwitchLetsDirectRoutesPass) {
  f_.On("pfctl -ef -", "pf enabled\n").On("pfctl -f /etc/pf.conf");
  host_->SetDirectPass("bypass", {"198.51.100.5"});
  EXPECT_TRUE(f_.Calls().empty());  // nothing loaded yet: nothing to reload
  EXPECT_FALSE(host_->EnableKillSwitch("utun50", "203.0.113.10"));
  host_->SetDirectPass("bypass", {"198.51.100.5", "::ffff:198.51.100.6", "not an ip"});
  host_->SetDirectPass("bypass", {});
  const std::string head = "pfctl -ef - <<< \"set skip on lo\\npass quick on utun50\\npass quick to 203.0.113.10\\n";
  EXPECT_EQ(f_.Calls(),
            (V{head + "pass quick to 198.51.100.5\\nblock drop all\\n\"",
               head + "pass quick to 198.51.100.5\\npass quick to 198.51.100.6\\nblock drop all\\n\"",
               head + "block drop all\\n\""}));
  f_.ClearCalls();
  host_->DisableKillSwitch();
  host_->SetDirectPass("bypass", {"198.51.100.9"});
  EXPECT_EQ(f_.Calls(), (V{"pfctl -f /etc/pf.conf"}));
}

// The mesh peers pass as the peer socket's UDP flows: in to its port (a member's first hello),
// out from it to each proven endpoint by address and port. Never a whole host, never anything
// that is not an address and a port.
TEST_F(HostTest, KillSwitchPassesPeersAsUDPFlowsOnly) {
  f_.On("pfctl -ef -", "pf enabled\n").On("pfctl -f /etc/pf.conf");
  host_->SetPeerPass(41641, {});
  EXPECT_TRUE(f_.Calls().empty());  // nothing loaded yet: nothing to reload
  EXPECT_FALSE(host_->EnableKillSwitch("utun50", "203.0.113.10"));
  const V endpoints = {"198.51.100.7:5000",
                       "[2001:db8::7]:5001",
                       "[::ffff:198.51.100.8]:6000",
                       "198.51.100.9",
                       "198.51.100.10:0",
                       "evil.example:5000",
                       "198.51.100.11:5000 port 1",
                       "198.51.100.12:65536"};
  host_->SetPeerPass(41641, endpoints);
  host_->SetPeerPass(41641, endpoints);  // the same flows: no reload
  host_->SetPeerPass(0, endpoints);
  const std::string head =
      "pfctl -ef - <<< \"set skip on lo\\npass quick on utun50\\npass quick to 203.0.113.10\\n";
  const std::string in = "pass in quick proto udp from any to any port 41641\\n";
  const std::string out = "pass out quick proto udp from any port 41641 to ";
  EXPECT_EQ(f_.Calls(),
            (V{head + in + "block drop all\\n\"",
               head + in + out + "198.51.100.7 port 5000\\n" + out + "2001:db8::7 port 5001\\n" +
                   out + "198.51.100.8 port 6000\\nblock drop all\\n\"",
               head + "block drop all\\n\""}));
}

}  // namespace
}  // namespace nv::tun

namespace nv::tun {
namespace {

// The rules are recorded before they load: a state file that cannot be written (no folder to
// hold it) refuses the kill switch with nothing loaded, and a load that fails leaves no record
// behind.
TEST_F(HostTest, KillSwitchIsRecordedBeforeItLoads) {
  f_.On("pfctl -ef -", "pf enabled\n");
  HostDeps d;
  d.runner = &f_;
  d.routeStateFile = state_;
  std::ofstream(dir_ / "not-a-folder");
  d.killSwitchStateFile = (dir_ / "not-a-folder" / "killswitch-state.json").string();
  Host full(d);
  Error e = full.EnableKillSwitch("utun50", "203.0.113.10");
  EXPECT_EQ(e.Message().rfind("kill switch: cannot record its state: ", 0), 0u) << e.Message();
  EXPECT_NE(e.Message().find("(not enabled: after a crash nothing could lift it)"),
            std::string::npos);
  EXPECT_TRUE(f_.Calls().empty());

  platform::FakeRunner refuse;
  refuse.Fail("pfctl -ef -", "pfctl: DIOCXCOMMIT: nft: No such file or directory\n");
  d.runner = &refuse;
  d.killSwitchStateFile = killSwitchState_;
  Host h(d);
  EXPECT_TRUE(h.EnableKillSwitch("utun50", "203.0.113.10"));
  EXPECT_FALSE(std::filesystem::exists(killSwitchState_));
}

// What `pfctl -s rules` shows decides whether a leftover rule set without a state file is this
// client's: only its own shape is, whatever pf's normalisation adds after each rule.
TEST(KillSwitchRuleset, OnlyThisClientsShapeIsRecognised) {
  const struct {
    const char* name;
    std::string rules;
    bool ours;
  } cases[] = {
      {"as loaded",
       "set skip on lo\npass quick on utun91\npass quick to 172.30.1.1\nblock drop all\n", true},
      {"as pf prints it",
       "pass quick on utun3 all flags S/SA keep state\n"
       "pass quick inet from any to 203.0.113.10 flags S/SA keep state\nblock drop all\n",
       true},
      {"nothing loaded", "", false},
      {"system rules", "scrub-anchor \"com.apple/*\" all fragment reassemble\n", false},
      {"a block of someone else's", "pass quick on utun3\nblock drop all\npass out proto tcp\n",
       false},
      {"no tunnel pass", "pass quick to 203.0.113.10\nblock drop all\n", false},
      {"no block", "pass quick on utun3\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isKillSwitchRuleset(c.rules), c.ours) << c.name;
  }
}

}  // namespace
}  // namespace nv::tun

namespace nv::tun {
namespace {

// A server given by name: once the block is up no lookup leaves, so the address the rules were
// loaded with is what the process dials, what the server's host route takes and what a reload
// passes, until the rules come off.
TEST_F(HostTest, KillSwitchKeepsTheServerAddressItLetsThrough) {
  f_.On("pfctl -ef -", "pf enabled\n").On("pfctl -f /etc/pf.conf");
  dns_["vpn.example.com"] = {"203.0.113.10"};
  ASSERT_FALSE(host_->EnableKillSwitch("utun50", "vpn.example.com"));
  EXPECT_EQ(pinned_, (std::map<std::string, std::string>{{"vpn.example.com", "203.0.113.10"}}));
  dns_.clear();  // the block stops every lookup
  EXPECT_EQ(host_->resolveHostIPs("vpn.example.com"), (V{"203.0.113.10"}));
  f_.ClearCalls();
  EXPECT_FALSE(host_->EnableKillSwitch("utun51", "vpn.example.com"));
  EXPECT_EQ(f_.Calls(), (V{"pfctl -ef - <<< \"set skip on lo\\npass quick on utun51\\npass quick "
                           "to 203.0.113.10\\nblock drop all\\n\""}));
  host_->DisableKillSwitch();
  EXPECT_TRUE(pinned_.empty());
  EXPECT_TRUE(host_->resolveHostIPs("vpn.example.com").empty());
  // Rules a crashed run left behind stop the first lookup too: the cached address serves.
  cache_["vpn.example.com"] = "203.0.113.12";
  EXPECT_FALSE(host_->EnableKillSwitch("utun50", "vpn.example.com"));
  EXPECT_EQ(pinned_, (std::map<std::string, std::string>{{"vpn.example.com", "203.0.113.12"}}));
  host_->DisableKillSwitch();
}

}  // namespace
}  // namespace nv::tun
