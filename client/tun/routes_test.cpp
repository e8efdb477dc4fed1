// Golden command transcripts of the full-tunnel and split routes.
#include "client/tun/host_test_util.h"

namespace nv::tun {
namespace {

using namespace testdata;

// The plain case, one uplink and no other VPN, with the full command order and the whole state
// file compared.
TEST_F(HostTest, FreshFullTunnel) {
  // The IPv6 address and the repeated first address must both disappear from the IPv4 host routes,
  // leaving two commands.
  dns_["vpn.example.com"] = {"203.0.113.10", "2001:db8::10", "203.0.113.11", "203.0.113.10"};
  f_.On("netstat -rn -f inet", kHomeWifi);
  f_.AllowPrefix("route add ");
  EXPECT_FALSE(host_->AddRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "", ""));
  // The IPv4 table is read twice: first to look for foreign halves before anything changes, then,
  // after the server routes, to look for another VPN's default route.
  EXPECT_EQ(f_.Calls(), (V{
                            "netstat -rn -f inet",
                            "route add -host 203.0.113.10 192.168.1.1",
                            "route add -host 203.0.113.11 192.168.1.1",
                            "netstat -rn -f inet",
                            "route add -net 0.0.0.0/1 -interface utun50",
                            "route add -net 128.0.0.0/1 -interface utun50",
                            // no IPv6 in the session: IPv6 must not leave in clear
                            "netstat -rn -f inet6",
                            "route add -inet6 -net ::/1 ::1 -reject",
                            "route add -inet6 -net 8000::/1 ::1 -reject",
                        }));
  // hasV6 is true although the session has no IPv6, because the reject halves have to be removed
  // later as well.
  EXPECT_EQ(State(),
            R"({"server":"vpn.example.com","servers":["203.0.113.10","203.0.113.11"],)"
            R"("servers6":null,"underlay":null,"origIface":"en0","hasV6":true,"pid":4242})");
  // Of the two IPv4 addresses, the first one in the answer is remembered.
  EXPECT_EQ(remembered_["vpn.example.com"], "203.0.113.10");
  EXPECT_EQ(AlongsideVPN(), "");
  EXPECT_TRUE(Logs().empty());
  // Reads of the table capture standard output only.
  EXPECT_EQ(f_.Commands()[0].output, platform::OutputMode::kStdout);
  EXPECT_EQ(f_.Commands()[1].output, platform::OutputMode::kCombined);
}

// Another server of the list after a switch: its host route joins the state file's servers, so
// repair, a new uplink, removal and recovery treat it like the first.
TEST_F(HostTest, ServerRouteAfterASwitch) {
  dns_["vpn.example.com"] = {"203.0.113.10"};
  dns_["b.example.com"] = {"198.51.100.9", "2001:db8::9", "198.51.100.10"};
  f_.On("netstat -rn -f inet", kHomeWifi);
  f_.AllowPrefix("route add ");
  ASSERT_FALSE(host_->AddRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "", ""));
  // Forgets the commands of the first setup, so the list below holds the two AddServerRoute calls
  // alone.
  f_.ClearCalls();
  // "File exists" for a host route is not an error, so this address must still end up in the state
  // file.
  f_.Fail("route add -host 198.51.100.10 192.168.1.1",
          "route: writing to routing socket: File exists\n");
  EXPECT_FALSE(host_->AddServerRoute("b.example.com", "192.168.1.1"));
  // This address was added by the call before. The route command runs again, but the list checked
  // below names it once.
  EXPECT_FALSE(host_->AddServerRoute("198.51.100.9", "192.168.1.1"));
  EXPECT_EQ(f_.Calls(), (V{"route add -host 198.51.100.9 192.168.1.1",
                           "route add -host 198.51.100.10 192.168.1.1",
                           "route add -host 198.51.100.9 192.168.1.1"}));
  EXPECT_NE(State().find(R"("servers":["203.0.113.10","198.51.100.9","198.51.100.10"])"),
            std::string::npos)
      << State();
  // The bare name is not passed on here, whereas AddRoutes would hand it to the route tool.
  EXPECT_EQ(host_->AddServerRoute("gone.example", "192.168.1.1").Message(),
            "add server route \"gone.example\": no IPv4 address");
}

// With a gateway on the uplink and one in the session, the server gets an IPv6 host route and both
// IPv6 halves go into the tunnel instead of being rejected. The host route precedes them for the
// same reason as in IPv4.
TEST_F(HostTest, FullTunnelWithIPv6) {
  dns_["vpn.example.com"] = {"203.0.113.10", "2001:db8::10"};
  f_.On("netstat -rn -f inet", kHomeWifi);
  // A table with headings but no rows, so no other VPN can be found in it.
  f_.On("netstat -rn -f inet6", "Routing tables\n\nInternet6:\n");
  f_.AllowPrefix("route add ");
  EXPECT_FALSE(host_->AddRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "fe80::1%en0",
                                "fd00::1"));
  EXPECT_EQ(f_.Calls(), (V{
                            "netstat -rn -f inet",
                            "route add -host 203.0.113.10 192.168.1.1",
                            "netstat -rn -f inet",
                            "route add -net 0.0.0.0/1 -interface utun50",
                            "route add -net 128.0.0.0/1 -interface utun50",
                            "netstat -rn -f inet6",
                            "route add -inet6 -host 2001:db8::10 fe80::1%en0",
                            "route add -inet6 -net ::/1 -interface utun50",
                            "route add -inet6 -net 8000::/1 -interface utun50",
                        }));
  EXPECT_NE(State().find(R"("servers6":["2001:db8::10"])"), std::string::npos);
  EXPECT_NE(State().find(R"("hasV6":true)"), std::string::npos);
}

// A session without IPv6 on a dual-stack uplink: the IPv6 halves are reject routes (the
// server's IPv6 addresses stay reachable past them), removed with the other routes.
TEST_F(HostTest, SessionWithoutIPv6RejectsIPv6) {
  const char* kTable6 =
      "Routing tables\n\nInternet6:\n"
      "Destination                             Gateway                      "
      "           Flags      Netif Expire\n"
      "default                                 fe80::1%en0                  "
      "           UGc          en0\n";
  // What an earlier run left: its reject routes belong to no other VPN.
  std::string leftover = std::string(kTable6) +
                         "::/1                                    ::1                        "
                         "             UGRS         lo0\n";
  std::string foreign = std::string(kTable6) +
                        "::/1                                    link#9                     "
                        "             UCS        utun3\n";
  // One setup followed by one removal. table6 is the IPv6 routing table, and failing is a command
  // that the fake runner refuses, or empty. v6, err and logs are what AddRoutes must run, return
  // and log. hasV6 says whether the removal has IPv6 routes to take out, even where the setup
  // failed.
  struct Case {
    std::string name, table6, failing;
    V v6;
    std::string err;
    bool hasV6;
    V logs;
  } cases[] = {
      {"fresh",
       kTable6,
       "",
       {"route add -inet6 -host 2001:db8::10 fe80::1%en0", "route add -inet6 -net ::/1 ::1 -reject",
        "route add -inet6 -net 8000::/1 ::1 -reject"},
       "",
       true,
       {}},
      {"left over by an earlier run",
       leftover,
       "route add -inet6 -net ::/1 ::1 -reject",
       {"route add -inet6 -host 2001:db8::10 fe80::1%en0", "route add -inet6 -net ::/1 ::1 -reject",
        "route add -inet6 -net 8000::/1 ::1 -reject"},
       "",
       true,
       {}},
      {"another VPN holds ::/1",
       foreign,
       "",
       {},
       "",
       false,
       {"tun: utun3 holds ::/1 — IPv6 stays with it"}},
      {"refused",
       kTable6,
       "route add -inet6 -net 8000::/1 ::1 -reject",
       {"route add -inet6 -host 2001:db8::10 fe80::1%en0", "route add -inet6 -net ::/1 ::1 -reject",
        "route add -inet6 -net 8000::/1 ::1 -reject"},
       "add 8000::/1 reject route: exit status 1: route: writing to routing socket: Invalid "
       "argument\n",
       true,
       {}},
  };
  dns_["vpn.example.com"] = {"203.0.113.10", "2001:db8::10"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runner and, further down, its own Host. The note that reject routes
    // were added lives in the Host, and one carried over would change the next case's removal.
    platform::FakeRunner f;
    f.On("netstat -rn -f inet", kHomeWifi);
    f.On("netstat -rn -f inet6", c.table6);
    // The message decides the outcome: "File exists" on the first half means a leftover that will
    // do, while "Invalid argument" on the second is a real failure that AddRoutes must return.
    if (c.failing == "route add -inet6 -net ::/1 ::1 -reject") {
      f.Fail(c.failing, "route: writing to routing socket: File exists\n");
    } else if (!c.failing.empty()) {
      f.Fail(c.failing, "route: writing to routing socket: Invalid argument\n");
    }
    f.AllowPrefix("route ");
    HostDeps d;
    d.runner = &f;
    // Answers from the fixture's table; a name that is not in it gets an empty list.
    d.lookup = [this](const std::string& h, Duration) -> Result<std::vector<std::string>> {
      return dns_[h];
    };
    d.remember = [](const std::string&, const std::string&) {};
    d.routeStateFile = state_;
    d.killSwitchStateFile = killSwitchState_;
    Host h(d);
    ClearLogs();
    EXPECT_EQ(
        h.AddRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "fe80::1%en0", "").Message(),
        c.err);
    V v6;
    // Picks out the IPv6 route commands. The table read, "netstat -rn -f inet6", does not match
    // because it has a space, not a dash, before inet6.
    for (const auto& l : f.Calls()) {
      if (l.find("-inet6") != std::string::npos) v6.push_back(l);
    }
    EXPECT_EQ(v6, c.v6);
    EXPECT_EQ(Logs(), c.logs);
    if (c.err.empty()) {
      EXPECT_NE(State().find(c.hasV6 ? R"("hasV6":true)" : R"("hasV6":false)"), std::string::npos)
          << State();
    }
    // Taken out with the others, also when the state file could not be written.
    if (!c.err.empty()) std::filesystem::remove(state_);
    // In the refused case there is no state file at this point. The removal then has to rely on
    // what the Host remembers, and has to look up the server's IPv6 address again.
    f.ClearCalls();
    h.RemoveRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "fe80::1%en0", "");
    v6.clear();
    for (const auto& l : f.Calls()) {
      if (l.find("-inet6") != std::string::npos) v6.push_back(l);
    }
    V removed = {"route delete -inet6 -host 2001:db8::10", "route delete -inet6 -net ::/1",
                 "route delete -inet6 -net 8000::/1"};
    // Where another VPN holds ::/1 no IPv6 delete may run, since it would take down that VPN's
    // route.
    EXPECT_EQ(v6, c.hasV6 ? removed : V{});
    // The next case must not find this one's record.
    std::filesystem::remove(state_);
  }
}

// Another VPN that owns the halves is a reason to stop, unlike one that holds only the default
// route. The refusal comes before any change: the table read is the sole command and no state file
// appears.
TEST_F(HostTest, RefusesWhenAnotherVPNOwnsTheHalves) {
  f_.On("netstat -rn -f inet", kForeignHalves);
  auto err = host_->AddRoutes("utun50", "203.0.113.10", "192.168.1.1", "en0", "", "");
  EXPECT_EQ(err.Message(),
            "another full-tunnel VPN owns 0/1 via ipsec0 — disconnect it first "
            "(Mikrotik/AnyConnect/etc)");
  EXPECT_EQ(f_.Calls(), (V{"netstat -rn -f inet"}));
  EXPECT_EQ(State(), "");
  // An interface-scoped row of the same kind is ignored.
  f_.ClearCalls();
  platform::FakeRunner scoped;
  std::string t = kForeignHalves;
  // Marks the rows as interface-scoped. "UGSc " and "UGScI" are both five characters, so the
  // columns after the flags keep their place.
  for (auto pos = t.find("UGSc "); pos != std::string::npos; pos = t.find("UGSc ", pos + 5)) {
    t.replace(pos, 5, "UGScI");
  }
  EXPECT_EQ(parseForeignVPNIface(t, "utun50"), "ipsec0");  // still a VPN row for alongside mode
}

// Another VPN holds the default route on utun3, so both run side by side. Its server is found
// through scutil and pinned to the uplink before our halves go in.
TEST_F(HostTest, AlongsideAnotherVPNsDefault) {
  f_.On("netstat -rn -f inet", kForeignDefault);
  f_.On("scutil --nc list", kScutilList);
  f_.On("scutil --nc show 6D6A4B2C-1111-2222-3333-444455556666", kScutilShow);
  f_.AllowPrefix("route add ");
  EXPECT_FALSE(host_->AddRoutes("utun50", "203.0.113.10", "192.168.1.1", "en0", "", ""));
  // The two scoped halves on en0 come before the two on utun50. The same destination may exist
  // twice because the first pair is bound to an interface.
  EXPECT_EQ(f_.Calls(), (V{
                            "netstat -rn -f inet",
                            "route add -host 203.0.113.10 192.168.1.1",
                            "netstat -rn -f inet",
                            "scutil --nc list",
                            "scutil --nc show 6D6A4B2C-1111-2222-3333-444455556666",
                            "route add -host 198.51.100.20 192.168.1.1",
                            "route add -net 0.0.0.0/1 -ifscope en0 192.168.1.1",
                            "route add -net 128.0.0.0/1 -ifscope en0 192.168.1.1",
                            "route add -net 0.0.0.0/1 -interface utun50",
                            "route add -net 128.0.0.0/1 -interface utun50",
                            "netstat -rn -f inet6",
                            "route add -inet6 -net ::/1 ::1 -reject",
                            "route add -inet6 -net 8000::/1 ::1 -reject",
                        }));
  // The noted interface is what later makes the kill switch refuse.
  EXPECT_EQ(AlongsideVPN(), "utun3");
  // The pinned address is recorded so that RemoveRoutes can delete its host route.
  EXPECT_NE(State().find(R"("underlay":["198.51.100.20"])"), std::string::npos);
  EXPECT_EQ(Logs(), (V{
                        "tun: utun3 holds a VPN default — installing 0/1 override like ZeroTier "
                        "(internet via this tunnel, corp routes stay on utun3)",
                        "tun: pinned other-VPN underlay 198.51.100.20 via 192.168.1.1 (keepalives "
                        "stay on Wi-Fi under 0/1)",
                    }));
  // The kill switch refuses in alongside mode and runs nothing.
  f_.ClearCalls();
  EXPECT_EQ(host_->EnableKillSwitch("utun50", "203.0.113.10").Message(),
            "kill switch skipped: utun3 keepalives use Wi-Fi, pf would drop them");
  EXPECT_TRUE(f_.Calls().empty());
}

// The second half fails because somebody else already has it, so the first half must be taken
// back. Each permitted command is scripted by itself instead of by prefix, which lets the check
// for unexpected commands catch anything extra.
TEST_F(HostTest, RollbackWhen128AlreadyExists) {
  f_.On("netstat -rn -f inet", kHomeWifi);
  f_.On("route add -host 203.0.113.10 192.168.1.1", "add host 203.0.113.10: gateway 192.168.1.1\n");
  f_.On("route add -net 0.0.0.0/1 -interface utun50");
  f_.Fail(
      "route add -net 128.0.0.0/1 -interface utun50",
      "route: writing to routing socket: File exists\nadd net 128.0.0.0/1: gateway utun50: File "
      "exists\n");
  f_.On("route delete -net 0.0.0.0/1");
  auto err = host_->AddRoutes("utun50", "203.0.113.10", "192.168.1.1", "en0", "", "");
  EXPECT_EQ(err.Message(),
            "128/1 route already exists (another VPN?) — disconnect it first: route: writing to "
            "routing socket: File exists\nadd net 128.0.0.0/1: gateway utun50: File exists\n");
  // The delete of our own 0/1 is the last command; none follows for the 128/1 that was already
  // there.
  EXPECT_EQ(f_.Calls().back(), "route delete -net 0.0.0.0/1");
  EXPECT_TRUE(f_.Unexpected().empty());
  // A setup that failed leaves no record behind.
  EXPECT_EQ(State(), "");
}

// The name has no address in the lookup table and nothing in the cache, but it has the form of a
// host name, so it goes to the route tool as it is.
TEST_F(HostTest, UnresolvableServerIsRoutedByItsText) {
  f_.On("netstat -rn -f inet", kHomeWifi);
  f_.AllowPrefix("route add ");
  EXPECT_FALSE(host_->AddRoutes("utun50", "gone.example", "192.168.1.1", "en0", "", ""));
  // Index 0 is the table read, so index 1 is the first route command.
  EXPECT_EQ(f_.Calls()[1], "route add -host gone.example 192.168.1.1");
  // The name itself is recorded, which lets the removal use the same text as the add.
  EXPECT_NE(State().find(R"("servers":["gone.example"])"), std::string::npos);
  // With a remembered address the cache answers when the lookup fails.
  cache_["gone.example"] = "203.0.113.44";
  EXPECT_EQ(host_->resolveHostIPs("gone.example"), (V{"203.0.113.44"}));
  // A cached address answers for its own family only: with an IPv6 address in the cache, the IPv4
  // lookup stays empty and the IPv6 one finds it.
  cache_["gone.example"] = "2001:db8::1";
  EXPECT_TRUE(host_->resolveHostIPs("gone.example").empty());
  EXPECT_EQ(host_->resolveHostIPs6("gone.example"), (V{"2001:db8::1"}));
}

// A server name from a discovery answer that the route tool would take for an option, or that
// carries blanks, never reaches a command line.
TEST_F(HostTest, HostileServerTextsRunNothing) {
  f_.On("netstat -rn -f inet", kHomeWifi);
  // The texts cover a leading dash, a blank, a shell separator and the empty string; none of them
  // passes isRouteHostText.
  for (const char* bad : {"-interface", "-net", "a b", "x;y", ""}) {
    f_.ClearCalls();
    auto err = host_->AddRoutes("utun50", bad, "192.168.1.1", "en0", "", "");
    EXPECT_TRUE(err) << bad;
    // Reading the table is allowed, as it happens before the server text is looked at.
    for (const auto& c : f_.Calls()) EXPECT_EQ(c, "netstat -rn -f inet") << bad;
    f_.ClearCalls();
    // The interface is empty and there is no state file, so neither server routes nor scoped
    // halves can be deleted. What remains are the two plain halves, whose commands contain no
    // outside text.
    host_->RemoveRoutes("utun50", bad, "192.168.1.1", "", "", "");
    EXPECT_EQ(f_.Calls(), (V{"route delete -net 0.0.0.0/1", "route delete -net 128.0.0.0/1"}))
        << bad;
  }
  EXPECT_EQ(host_->AddRoutes("utun50", "-interface", "192.168.1.1", "en0", "", "").Message(),
            "add server route \"-interface\": not an address or host name");
  f_.ClearCalls();
  // The bypass and describe calls check their texts too. A gateway that looks like an option is
  // refused in the same way as such a host.
  EXPECT_TRUE(host_->AddBypassHostRoute("-net", "192.168.1.1", "en0"));
  EXPECT_TRUE(host_->AddBypassHostRoute("203.0.113.1", "-interface", "en0"));
  host_->RemoveBypassHostRoute("-host", "", "");
  EXPECT_EQ(host_->DescribeRoute("-x"), "route get: invalid address \"-x\"");
  EXPECT_TRUE(f_.Calls().empty());
  EXPECT_TRUE(isRouteHostText("vpn-1.example.com"));
  EXPECT_TRUE(isRouteHostText("2001:db8::1"));
  // The leading dash alone is enough for refusal, even though digits follow it.
  EXPECT_FALSE(isRouteHostText("-2001"));
}

// The file and the arguments differ on purpose: the file names en0 and the call en1, and the
// server name has no entry in the lookup table. The expected commands can therefore only come from
// the file.
TEST_F(HostTest, RemovalFollowsTheStateFile) {
  // The empty string and the number 7 in the server list must be skipped and not turned into
  // delete commands.
  WriteState(
      R"({"server":"vpn.example.com","servers":["203.0.113.10","",7],"servers6":["2001:db8::10"],)"
      R"("underlay":["198.51.100.20"],"origIface":"en0","hasV6":true,"pid":1})");
  // Set by hand to show that the removal clears it again.
  setAlongsideVPN("utun3");
  f_.AllowPrefix("route delete ");
  host_->RemoveRoutes("utun50", "vpn.example.com", "192.168.1.1", "en1", "fe80::1%en0", "fd00::1");
  // Host routes are deleted in two forms, then the scoped halves, the plain halves and last the
  // IPv6 routes. The IPv6 host route has one form only.
  EXPECT_EQ(f_.Calls(), (V{
                            "route delete -host 203.0.113.10",
                            "route delete 203.0.113.10",
                            "route delete -host 198.51.100.20",
                            "route delete 198.51.100.20",
                            "route delete -net 0.0.0.0/1 -ifscope en0",
                            "route delete -net 128.0.0.0/1 -ifscope en0",
                            "route delete -net 0.0.0.0/1",
                            "route delete -net 128.0.0.0/1",
                            "route delete -inet6 -host 2001:db8::10",
                            "route delete -inet6 -net ::/1",
                            "route delete -inet6 -net 8000::/1",
                        }));
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_EQ(AlongsideVPN(), "");
}

// With no record, the address comes from the lookup and the interface from the argument. This Host
// added no reject routes and the session had no IPv6, so no IPv6 command is expected.
TEST_F(HostTest, RemovalWithoutStateFile) {
  dns_["vpn.example.com"] = {"203.0.113.10"};
  f_.AllowPrefix("route delete ");
  host_->RemoveRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "", "");
  EXPECT_EQ(f_.Calls(), (V{
                            "route delete -host 203.0.113.10",
                            "route delete 203.0.113.10",
                            "route delete -net 0.0.0.0/1 -ifscope en0",
                            "route delete -net 128.0.0.0/1 -ifscope en0",
                            "route delete -net 0.0.0.0/1",
                            "route delete -net 128.0.0.0/1",
                        }));
}

// A route-state file that is a link, or not ours, is never read and never written through.
TEST_F(HostTest, StateFileIsTrustedOnlyWhenOwnedAndRegular) {
  // The link's target holds a well-formed record with a server and an interface. If the link were
  // followed, these values would be read here or overwritten by AddRoutes.
  std::string target = (dir_ / "elsewhere.json").string();
  FILE* fp = fopen(target.c_str(), "w");
  fputs(R"({"servers":["6.6.6.6"],"origIface":"evil0"})", fp);
  fclose(fp);
  std::filesystem::create_symlink(target, state_);
  // The content would parse, so it is the link itself that makes the read fail.
  EXPECT_FALSE(host_->readRouteState());
  dns_["vpn.example.com"] = {"203.0.113.10"};
  f_.On("netstat -rn -f inet", kHomeWifi);
  f_.AllowPrefix("route ");
  EXPECT_FALSE(host_->AddRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0", "", ""));
  EXPECT_FALSE(std::filesystem::is_symlink(state_));  // replaced, not written through
  std::ifstream t(target);
  std::string kept((std::istreambuf_iterator<char>(t)), {});
  // The target still has its first content, which shows that the write made a new file in place of
  // the link.
  EXPECT_EQ(kept, R"({"servers":["6.6.6.6"],"origIface":"evil0"})");
  EXPECT_EQ(std::filesystem::status(state_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // Giving the file to another user needs root, so this part runs only then. It is the record
  // AddRoutes has just written, and the changed owner alone makes it unreadable to the Host.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(state_.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(host_->readRouteState());
  }
}

TEST_F(HostTest, SplitRoutes) {
  f_.AllowPrefix("route add ");
  f_.Fail("route add -net 10.99.0.0/16 -interface utun50",
          "add net 10.99.0.0/16: gateway utun50: File exists\n");
  auto err = host_->AddSplitRoutes("utun50",
                                   {"10.0.0.0/8", "", "fd00::/8", "10.99.0.0/16", "172.16.0.0/12"});
  EXPECT_EQ(err.Message(),
            "add split route 10.99.0.0/16: exit status 1: add net 10.99.0.0/16: gateway utun50: "
            "File exists\n");
  // The route added before the failure stays, as no delete follows. Only the fd00::/8 command
  // carries -inet6, directly after the word add.
  EXPECT_EQ(f_.Calls(), (V{
                            "route add -net 10.0.0.0/8 -interface utun50",
                            "route add -inet6 -net fd00::/8 -interface utun50",
                            "route add -net 10.99.0.0/16 -interface utun50",
                        }));
  EXPECT_EQ(familyArgs("10.0.0.0/8"), V{});
  EXPECT_EQ(familyArgs("10.1.2.3"), V{});
  EXPECT_EQ(familyArgs("fd00::/8"), V{"-inet6"});
  EXPECT_EQ(familyArgs("::1"), V{"-inet6"});
  // A text that is neither a prefix nor an address gets no family option and does not cause an
  // error here.
  EXPECT_EQ(familyArgs("word"), V{});
}

}  // namespace
}  // namespace nv::tun
