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
  const std::string serverGone = Without(kTunnelUp, "203.0.113.10");
  struct {
    const char* name;
    Result<std::string> table;
    // What the table shows once a route was added: the repaired table, or still the same one
    // (an uplink that lost its link takes the add and shows no route).
    bool addShows;
    bool changed;
    V calls;
    V logs;
    size_t reads;
  } cases[] = {
      {"all in place", std::string(kTunnelUp), true, false, {}, {}, 3},
      {"half gone",
       Without(kTunnelUp, "128.0/1"),
       true,
       true,
       // Whether another VPN holds the half is the set-up check, which runs its command.
       {"netstat -rn -f inet", "route add -net 128.0.0.0/1 -interface utun50"},
       {"tun: repaired 128.0/1 via utun50"},
       4},
      {"server route gone",
       serverGone,
       true,
       true,
       {"route delete -host 203.0.113.10", "route add -host 203.0.113.10 192.168.1.1"},
       {"tun: repaired server route 203.0.113.10 via 192.168.1.1"},
       4},
      {"server route gone and not taken back",
       serverGone,
       false,
       false,
       {"route delete -host 203.0.113.10", "route add -host 203.0.113.10 192.168.1.1"},
       {},
       4},
      {"table unreadable",
       Error::New("netlink socket: permission denied"),
       true,
       true,
       {"route delete -host 203.0.113.10", "route add -host 203.0.113.10 192.168.1.1",
        "netstat -rn -f inet", "route add -net 0.0.0.0/1 -interface utun50", "netstat -rn -f inet",
        "route add -net 128.0.0.0/1 -interface utun50"},
       {"tun: repaired server route 203.0.113.10 via 192.168.1.1",
        "tun: repaired 0/1 via utun50", "tun: repaired 128.0/1 via utun50"},
       6},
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
    d.routingTable = [&](const std::string& family) -> Result<std::string> {
      families.push_back(family);
      bool added = false;
      for (const auto& call : f_.Calls()) added = added || call.rfind("route add", 0) == 0;
      if (added && c.addShows && c.table.ok()) return std::string(kTunnelUp);
      return c.table;
    };
    Host h(d);
    f_.ClearCalls();
    ClearLogs();
    EXPECT_EQ(h.RepairRoutes("utun50", "vpn.example.com", "192.168.1.1", "en0"), c.changed);
    EXPECT_EQ(f_.Calls(), c.calls);
    EXPECT_EQ(Logs(), c.logs);
    EXPECT_EQ(families, V(c.reads, "inet"));  // the server route, the two halves, each add's check
  }
}

}  // namespace
}  // namespace nv::tun
