// Host: the macOS host configuration around the tunnel — interface addresses, uplink
// discovery, full-tunnel and split routes with the route-state file, route upkeep, bypass host
// routes and the pf kill switch. Every change is a platform tool run as an argument vector
// through the CommandRunner; tests give a FakeRunner and compare the command transcript.
//
// The ways a command runs (named by the command tables):
//   run       combined output; "tun: setup %s took %s" when it took 1 s or more
//   runStdin  combined output, with standard input; no slow-step line
//   quiet     output and status ignored
//   read      standard output only, standard error discarded, non-zero exit is an error
//   combined  combined output, no slow-step line
//
// Threading: the process-wide texts alongsideVPN and dnsPrimaryDevice are atomic. The
// route-state file is always written whole, under stateMu_, with the bypass routes this process
// holds: the bypass manager's tasks add and remove those while the session loop rewrites the
// rest.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/tun/statefile.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "platform/runner.h"

namespace nv::tun {

using json = nlohmann::ordered_json;

// All addresses of a host name through the system resolver, in its order; timeout 0: none.
using LookupFunc =
    std::function<Result<std::vector<std::string>>(const std::string& host, Duration timeout)>;

struct HostDeps {
  platform::CommandRunner* runner = nullptr;  // nullptr: the process-wide ExecRunner
  rt::Clock* clock = nullptr;                 // nullptr: the system clock
  LookupFunc lookup;                          // empty: the system resolver
  // The last-known-good resolver cache (dnscache); empty: the process-wide one.
  std::function<void(const std::string& host, const std::string& addr)> remember;
  std::function<std::string(const std::string& host)> cached;
  // While the kill switch is loaded for a server given by name, the dials of the process take
  // the address its rules let through (empty addr: no longer); empty: the process-wide resolver.
  std::function<void(const std::string& host, const std::string& addr)> pin;
  // Root's crash-recovery records (statefile.h), each with the name earlier clients used.
  StateRecord routeStateFile{"/run/norvane-tunnel/route-state.json",
                             "/tmp/norvane-route-state.json"};
  // Exists while this client's kill switch rules are loaded; they outlive a run that ends on an
  // error, and the next start's recovery releases them from it.
  StateRecord killSwitchStateFile{"/run/norvane-tunnel/killswitch-state.json",
                                  "/tmp/norvane-killswitch-state.json"};
  int pid = 0;  // 0: this process
  // The start time of the process pid (platform/procstat.h), recorded beside it so that a later
  // process with the same id is never taken for this session; with pid 0, this process's own.
  uint64_t pidStart = 0;
  // The account the session runs for, recorded so that another account's start leaves a running
  // session alone. With pid 0, the asking account of this run (auth::AskingAccount); with a pid
  // given, only when given.
  std::optional<uint64_t> account;
  // The routing table as `netstat -rn -f <family>` prints it, for the checks that run on a timer
  // under a live tunnel (route upkeep); empty: that command through the runner. The running
  // client reads the kernel directly, so an idle tunnel starts no programs.
  std::function<Result<std::string>(const std::string& family)> routingTable;
};

class Host {
 public:
  explicit Host(HostDeps deps = {});

  // Ways of running (see above).
  platform::CommandResult run(const std::string& name, const std::vector<std::string>& args);
  platform::CommandResult runStdin(const std::string& input, const std::string& name,
                                   const std::vector<std::string>& args);
  void quiet(const std::string& name, const std::vector<std::string>& args);
  platform::CommandResult read(const std::string& name, const std::vector<std::string>& args);
  platform::CommandResult combined(const std::string& name, const std::vector<std::string>& args);
  void logSlowSetup(const std::string& op, Time start);

  // Interface and uplink.
  Error ConfigureInterface(const std::string& name, const std::string& cidr, const std::string& gw,
                           const std::string& cidr6, const std::string& gateway6);
  Error RemoveClientIPv6(const std::string& name, const std::string& cidr);
  struct Uplink {
    std::string gateway, iface;
  };
  Result<Uplink> DefaultGateway();
  Result<Uplink> DefaultGateway6();
  Result<Uplink> defaultGatewayFamily(const std::vector<std::string>& routeGetArgs);
  std::string foreignVPNIface(const std::string& ourTun);

  // Tunnel routes and the route-state file.
  Error AddRoutes(const std::string& tunName, const std::string& serverHost,
                  const std::string& origGW, const std::string& origIface,
                  const std::string& origGW6, const std::string& sessionGW6);
  Error AddSplitRoutes(const std::string& tunName, const std::vector<std::string>& cidrs);
  Error AddServerRoute(const std::string& serverHost, const std::string& origGW);
  void RemoveRoutes(const std::string& tunName, const std::string& serverHost,
                    const std::string& origGW, const std::string& origIface,
                    const std::string& origGW6, const std::string& sessionGW6);
  std::optional<json> readRouteState();
  void writeRouteState(std::optional<json> prev, const std::vector<std::string>& servers,
                       const std::string& origIface, const std::vector<std::string>& underlay);
  std::string foreignHalfRouteIfaceFamily(const std::string& ourTun, const std::string& family,
                                          const std::string& dst1, const std::string& dst2);
  std::vector<std::string> foreignVPNUnderlayIPs();
  std::vector<std::string> pinAlongsideKeepalives(const std::string& origGW,
                                                  const std::string& origIface,
                                                  std::set<std::string>& skip);
  std::vector<std::string> pinUnderlay(const std::vector<std::string>& ips,
                                       const std::string& origGW, const std::string& origIface,
                                       std::set<std::string>& skip);
  void deleteIfscopedHalves(const std::string& iface);
  void deleteHostRoutes(const std::vector<std::string>& ips);
  std::vector<std::string> resolveHostIPs(const std::string& hostOrIP);
  std::vector<std::string> resolveHostIPs6(const std::string& hostOrIP);
  std::vector<std::string> lookupIPsWithTimeout(const std::string& host);

  // Route upkeep and bypass host routes.
  bool RepairRoutes(const std::string& tunName, const std::string& serverHost,
                    const std::string& origGW, const std::string& origIface);
  bool routeMatches(const std::string& ip, const std::string& gw, const std::string& iface);
  bool routeHasIf(const std::string& dst, const std::string& iface);
  Error RefreshBypassGateway(const std::string& serverHost, const std::string& oldGW,
                             const std::string& newGW, const std::string& newIface);
  Error AddBypassHostRoute(const std::string& ip, const std::string& origGW,
                           const std::string& origIface);
  void RemoveBypassHostRoute(const std::string& ip, const std::string& origGW,
                             const std::string& origIface);
  // Removes a bypass host route without touching the record (crash recovery).
  void deleteBypassRoute(const std::string& ip);
  std::string DescribeRoute(const std::string& ip);

  // Kill switch.
  Error EnableKillSwitch(const std::string& tunDev, const std::string& serverHost);
  void DisableKillSwitch();
  // The addresses one owner ("bypass", ...) routes outside the tunnel on purpose: they pass the
  // kill switch, and a loaded kill switch is reloaded at once when they change. An empty list
  // withdraws the owner's rules. Safe from any task.
  void SetDirectPass(const std::string& owner, const std::vector<std::string>& addrs);
  // The mesh peers' UDP flows (see hostnet::Tun::SetPeerPass); reloads a loaded kill switch
  // when they change. Safe from any task.
  void SetPeerPass(int localPort, const std::vector<std::string>& endpoints);
  Result<std::string> resolveFirst(const std::string& host);
  // Crash recovery: releases the rules an earlier client left loaded (its state file says so,
  // or, without one, the loaded rule set is of this client's shape). keep: this run will load
  // its own rules, which replace them in one step; until then they stay (only logged).
  // spareRunning: rules whose recorded client still runs are that client's, not left over.
  void recoverKillSwitch(bool keep, bool spareRunning = false);

 private:
  Error enableKillSwitchLocked(const std::string& tunDev, const std::string& serverHost);
  platform::CommandResult exec(const std::string& name, const std::vector<std::string>& args,
                               platform::OutputMode mode, const std::string* input);
  // The IPv6 half of AddRoutes: the tunnel's halves for a session with IPv6, reject halves for
  // one without. *halves: halves were installed (the state file's "hasV6").
  Error addRoutes6(const std::string& tunName, const std::string& serverHost,
                   const std::string& origGW6, const std::string& sessionGW6,
                   std::vector<std::string>* servers6, bool* halves);
  std::vector<std::string> serverAddrsFromState(const std::optional<json>& st,
                                                const std::string& serverHost);
  // Writes st as the route-state file with "bypass" set to bypass_ (stateMu_ held).
  void writeRouteStateLocked(json st);
  // Rewrites the file's "bypass" after bypass_ changed; a file left with nothing to undo goes
  // (stateMu_ held).
  void recordBypassLocked();
  // Drops ip from bypass_ and from the record.
  void forgetBypass(const std::string& ip);

  // The table for the timed checks (HostDeps::routingTable).
  Result<std::string> upkeepTable(const std::string& family);

  platform::CommandRunner& runner_;
  rt::Clock& clock_;
  LookupFunc lookup_;
  std::function<void(const std::string& host, const std::string& addr)> pin_;
  // The kill switch's kept address of host, or "" (host is not its server, or it is off).
  std::string keptServerAddr(const std::string& host);
  std::function<void(const std::string&, const std::string&)> remember_;
  std::function<std::string(const std::string&)> cached_;
  StateRecord stateFile_;
  StateRecord killSwitchFile_;
  int pid_;
  uint64_t pidStart_;  // 0: not known, not recorded
  std::optional<uint64_t> account_;
  bool stampAccount_;
  // Names this session in a record: "pid", "pidStart" when known, and "account".
  void stampSession(json& st) const;
  std::function<Result<std::string>(const std::string&)> routingTable_;
  std::atomic<bool> reject6_{false};  // reject halves may be in (RemoveRoutes takes them out)
  // Guards the route-state file's rewrites and bypass_: the bypass host routes this process has
  // in place (or is adding), recorded in the file before each is added so a crash leaves none
  // that the recovery cannot find.
  std::mutex stateMu_;
  std::vector<std::string> bypass_;
  // The loaded kill switch's inputs, so that a change of the direct addresses can reload it;
  // its mutex is held while pfctl runs, so loads never interleave.
  struct killSwitchState {
    std::mutex mu;
    bool loaded = false;
    bool recorded = false;  // this process wrote the state file, which stays while it is loaded
    std::string dev, server;
    // The server's address the rules were loaded with, kept while they are: with the block up
    // the name can no longer be looked up.
    std::string serverAddr;
    std::map<std::string, std::vector<std::string>> directPass;
    int peerPort = 0;
    std::vector<std::string> peerEndpoints;
  };
  std::shared_ptr<killSwitchState> ks_ = std::make_shared<killSwitchState>();
};

// The kill switch's pass rules for the mesh peers' UDP flows (see Host::SetPeerPass); empty
// without a peer port. Endpoints that are not "ip:port" are left out.
std::string peerPassRules(int localPort, const std::vector<std::string>& endpoints);

// The Host of the running client (real tools, system resolver, the real state file).
Host& DefaultHost();

// Parsers and predicates of tool output.
struct TableRow {
  std::string dst, gateway, flags, iface;
};
std::vector<TableRow> parseRoutingTable(const std::string& out);
Host::Uplink parsePhysicalDefault(const std::string& out);
std::string parseForeignVPNIface(const std::string& out, const std::string& ourTun);
std::vector<std::string> parseSCUtilNCActiveIDs(const std::string& out);
std::string parseSCUtilNCRemoteAddress(const std::string& out);
bool isPublicUnicastIPv4(const std::string& s);
bool routeExistsErr(const std::string& out, const Error& err);
bool parseRouteHasIf(const std::string& out, const std::string& dst, const std::string& iface);
// "-inet6" for an IPv6 CIDR or address, nothing otherwise.
std::vector<std::string> familyArgs(const std::string& cidrOrIP);
bool isVPNIface(const std::string& name);
// True when `pfctl -s rules` shows a kill-switch rule set of this client: a pass on a utun
// interface and "block drop all", with nothing but pass-quick and skip lines beside them.
bool isKillSwitchRuleset(const std::string& rules);
// True when s may stand as a destination word on a route command line: an IP address, or a
// host name (letters, digits, '-', '.', '_'; not starting with '-'). Server names can come from
// a discovery answer, so a text that the route tool could take for an option never gets there.
bool isRouteHostText(const std::string& s);

// Process-wide texts.
std::string AlongsideVPN();
void setAlongsideVPN(const std::string& iface);
void SetDNSPrimaryDevice(const std::string& dev);
std::string DNSPrimaryDevice();

}  // namespace nv::tun
