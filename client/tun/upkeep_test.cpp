// Route upkeep reading the table through the injected reader (the running client's rtnetlink
// view): the timed checks start no program, and a missing route is repaired as before.
#include "client/tun/host_test_util.h"

namespace nv::tun {
namespace {

using namespace testdata;

std::string Without(std::string table, const std::string& dst) {
  auto at = table.find("\n" + dst + " ");
  if (at != std::string::npos) table.erase(at + 1, table.find('\n', at + 1) - at);
  return table;
}

TEST_F(HostTest, UpkeepReadsTheTableWithoutCommands) {
  struct {
    const char* name;
    Result<std::string> table;
    bool changed;
    V calls;
  } cases[] = {
      {"all in place", std::string(kTunnelUp), false, {}},
      {"half gone",
       Without(kTunnelUp, "128.0/1"),
       true,
       // Whether another VPN holds the half is the set-up check, which runs its command.
       {"netstat -rn -f inet", "route add -net 128.0.0.0/1 -interface utun50"}},
      {"server route gone",
       Without(kTunnelUp, "203.0.113.10"),
       true,
       {"route delete -host 203.0.113.10", "route add -host 203.0.113.10 192.168.1.1"}},
      {"table unreadable",
       Error::New("netlink socket: permission denied"),
       true,
       {"route delete -host 203.0.113.10", "route add -host 203.0.113.10 192.168.1.1",
        "netstat -rn -f inet", "route add -net 0.0.0.0/1 -interface utun50", "netstat -rn -f inet",
        "route add -net 128.0.0.0/1 -interface utun50"}},
  };
  WriteState(R"({"servers":["203.0.113.10"],"origIface":"en0"})");
  f_.AllowPrefix("route ");
  f_.On("netstat -rn -f inet", kHomeWifi);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> families;
    HostDeps d;
    d.runner = &f_;
    d.routeStateFile = state_;
    d.routingTable = [&](const std::string& family) {
      families.push_back(family);
      return c.table;
    };
    Host h(d);
    f_.ClearCalls();
    EXPECT_EQ(h.RepairRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0"), c.changed);
    EXPECT_EQ(f_.Calls(), c.calls);
    EXPECT_EQ(families, V(3, "inet"));  // the server route and the two halves
  }
}

}  // namespace
}  // namespace nv::tun
