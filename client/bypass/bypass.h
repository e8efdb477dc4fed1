// Domain bypass: direct host routes via the physical gateway for every IPv4 address of the
// domains the user listed, from resolving them every 5 minutes and from the names the traffic
// tracker learns in between. At most maxRouted routes, oldest out first; they follow the uplink
// and all go when the manager stops. The addresses come from answers of a zone the user does not
// control, so each passes the guard (guard.h) first.
//
// Threading: mu_ serialises every change of the route set and is held while route commands run;
// resolution runs outside it. Stop must not be called from a task that holds mu_ (the route
// callbacks run under it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/bypass/guard.h"
#include "common/error.h"

namespace nv::bypass {

inline constexpr std::chrono::seconds refreshInterval{300};
inline constexpr size_t maxRouted = 2000;

// One list entry as a plain host name (scheme, user, port, path, "*." and a trailing dot gone);
// may be "".
std::string Host(std::string_view entry);
// Split at ",", normalised, empties and repeats dropped, first occurrence's order kept.
std::vector<std::string> ParseDomains(std::string_view csv);
// Whether name is a listed domain or under one ("www." of an entry is ignored; an entry without
// a dot never matches).
bool Matches(std::string_view name, const std::vector<std::string>& domains);

struct Ops {
  // Adds a host route to ip via gateway (an existing route counts as success).
  std::function<Error(const std::string& ip, const std::string& gw, const std::string& iface)>
      addRoute;
  // Deletes it; failures ignored.
  std::function<void(const std::string& ip, const std::string& gw, const std::string& iface)>
      removeRoute;
  // The system resolver: every address of a host, as text.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  // Told the routed addresses after every change (the kill switch lets them pass); under mu_.
  std::function<void(const std::vector<std::string>& routed)> routedChanged;
  // The networks of this host's interfaces (CIDRs); may be empty.
  std::function<std::vector<std::string>()> localNets;
  // The server addresses the tunnel has host routes for itself; may be empty. A direct route to
  // one of them is the tunnel's, never removed on the manager's behalf.
  std::function<std::vector<std::string>()> tunnelRoutes;
  std::chrono::milliseconds interval = refreshInterval;
};

class Manager {
 public:
  // Null when domains is empty. Logs the watch line and starts the refresh task, which routes
  // nothing (and Learn adds nothing) until the first Protect: before the tunnel's own
  // addresses are known, any of them could be a listed domain's answer.
  static std::unique_ptr<Manager> Start(std::vector<std::string> domains, std::string origGW,
                                        std::string origIface, Ops ops);
  ~Manager();
  // Cancels the refresh task and waits until it has removed every route.
  void Stop();
  void SetGateway(const std::string& gw, const std::string& iface);
  void Learn(const std::string& name, const std::vector<std::string>& ips);
  // What the tunnel itself depends on (addresses, host:port or CIDRs: its resolvers, servers,
  // tunnel and overlay networks): never routed direct from now on; a route already made for
  // one is taken back. Names are ignored.
  void Protect(const std::vector<std::string>& kept);
  // The routed addresses, oldest first.
  std::vector<std::string> Routed();

 private:
  Manager(std::vector<std::string> domains, std::string gw, std::string iface, Ops ops);
  void loop();
  void refresh();
  Guard guardLocked();
  // Refused (logged once per address) when the guard says no.
  bool addLocked(const std::string& ip, const Guard& g, const std::string& seenAs);
  // Takes back the routes the guard no longer allows; true when one went.
  bool recheckLocked(const Guard& g);
  bool trimLocked();
  void teardownLocked();
  void changedLocked();

  const std::vector<std::string> domains_;
  Ops ops_;
  std::mutex mu_;
  std::string origGW_, origIface_;
  std::set<std::string> active_;
  std::deque<std::string> order_;
  std::vector<std::string> kept_;
  std::set<std::string> refused_;  // logged already
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::atomic<bool> told_{false};  // Protect has run; set under stopMu_ too, for the task's wait
  std::thread task_;
};

// The routes, resolver and kill-switch pass rules of the running client.
Ops DefaultOps();

}  // namespace nv::bypass
