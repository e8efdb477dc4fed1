// The host-facing half of the TUN session loop: what the run knows about the host's network
// (uplink, installed routes, DNS changes, the local DNS forwarder) and the steps that change it.
//
// Serialisation: every step that changes the host takes mu_, and so does the shutdown restore.
// Once the restore has run, `restored_` is set and every later step does nothing, so a step that
// was in flight when the signal came cannot put its change back after the restore. The loop
// therefore holds mu_ across a host step (commands have their own timeouts); the relay, the
// dial and every wait run without it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/hostnet/hostnet.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::tunnel {
class Conn;
}

namespace nv::clientapp {

class TUNHost {
 public:
  struct Config {
    hostnet::HostNet host;
    rt::Clock* clock = nullptr;
    std::string dev;         // the device name
    std::string serverHost;  // host part of the server address at start
    bool killSwitchEnabled = false;
    // The other VPN's DNS check; empty: the system resolver answers one of the check names.
    std::function<Error(const rt::ContextPtr&)> dnsCheck;
  };
  enum class SetupResult { kOK, kGiveUp, kFatal };

  explicit TUNHost(Config cfg);
  ~TUNHost();

  // The uplink found at start (and the IPv6 gateway, possibly empty).
  void SetUplink(const std::string& gw, const std::string& iface, const std::string& gw6);
  void SetBypass(std::unique_ptr<hostnet::BypassManager> m);
  hostnet::BypassManager* Bypass() const { return bypass_.get(); }

  // Session host set-up for assignment a. kGiveUp: conn was closed, go on with the next
  // iteration; kFatal: *fatal holds the error that ends the run.
  SetupResult SessionSetup(const hostnet::Assignment& a, bool adopted, tunnel::Conn& conn,
                           Error* fatal);

  void ReconnectDNSReset();
  // Re-points the server routes when the uplink moved (or a dial said it is stale).
  void UplinkRefresh(const std::string& reason);
  // The retry phase's uplink test: refresh when routes are installed and the gateway moved or
  // the last dial was stale. Returns nothing; clears dialStale when it refreshed.
  void MaybeRefreshUplink(bool* dialStale);
  void DeadPathRebuild();
  void FailOpen();
  // Routes a server of the list other than the start-up one (host part only) past the tunnel
  // while the full-tunnel routes are in: otherwise the connection to it would be sent into the
  // tunnel itself. Also lets it through the kill switch. Safe from any task.
  void RouteToServer(const std::string& host);

  // Route repair while the session runs (full-tunnel sessions only), and the watch of another
  // VPN's DNS when the session left the system DNS with it.
  void StartSessionTasks(const std::string& sessionServerHost);
  void StopSessionTasks();
  // The repair follows the kernel's routing notices (RoutesChanged) once the run says they come;
  // without them it looks every tunRouteRepairEvery. Set before the first session.
  void SetRouteNotices(bool on) { routeNotices_ = on; }
  // The routing table, an address or a link changed. Never waits; notices between two repairs
  // merge, and one that comes while no session runs is served when the next one starts.
  void RoutesChanged() { (void)routesChanged_.TrySend(true); }

  // The kill switch before the first dial: from here on nothing but the tunnel, loopback and the
  // servers leaves, through every retry. An error means nothing of this run was loaded.
  Error EnableKillSwitchAtStart();

  // The shutdown task's restore (kill switch, bypass, DNS, routes). Waits for a step in flight
  // and makes every later step a no-op.
  void ShutdownRestore();
  // Called by the shutdown task before it waits for the restore's lock: a session set-up in
  // flight stops at its next step instead of putting in routes and DNS only to have them undone.
  void Abandon() { abandon_ = true; }
  // Whether the kill switch's rules are loaded. They stay in force when RunTUN returns (only the
  // signal path unloads them): a run that ends on a refused sign-in must not let traffic out in
  // clear; the next start's recovery releases them.
  bool KillSwitchLoaded() const;
  // What RunTUN's return undoes: the tunnel service, the bypass manager, the primary device;
  // and, unless the kill switch's rules stay loaded, DNS and routes as the shutdown restore
  // does: without the block nothing is gained by leaving them, and IPv6 would stay cut off.
  void ReturnCleanup();

  // Loop state that the host steps read and write.
  bool routesInstalled() const { return routesInstalled_; }
  bool fullTunnelRoutes() const { return fullTunnelRoutes_; }
  void markRoutesInstalled() { routesInstalled_ = true; }
  std::string lastCIDR() const { return lastCIDR_; }
  void clearLastCIDR() { lastCIDR_.clear(); }
  std::string origGW() const;

 private:
  void applyTunnelDNS(const std::string& addr);
  // The resolver a session's DNS goes to: the assignment's, else the one applied before, else,
  // for a full tunnel, the forwarder's default (said once).
  std::string sessionDNS(const hostnet::Assignment& a);
  // Tells the bypass manager what the tunnel depends on (mu_ held).
  void protectLocked();
  void overlayDNS(const std::string& addr, const std::string& domains);
  void reconnectDNSResetLocked();
  void removeRoutesLocked();
  void takeUplinkLocked();
  void uplinkRefreshLocked(const std::string& reason);

  Config cfg_;
  hostnet::Tun& tun_;
  rt::Clock& clock_;
  mutable std::mutex mu_;
  bool restored_ = false;
  std::atomic<bool> abandon_{false};

  // Under mu_ (the route repair task and the shutdown read them).
  std::string origGW_, origIface_, origGW6_, sessionGW6_;
  // The loop's own state.
  bool routesInstalled_ = false;
  // Atomic: RouteToServer reads it from the migrator's tasks.
  std::atomic<bool> fullTunnelRoutes_{false};
  bool routesEverInstalled_ = false;
  // A route installation has begun: from then on a failed one may have left part of its routes.
  bool routesTried_ = false;
  std::set<std::string> routedServers_;  // under mu_; forgotten when the routes come off
  bool killSwitchLoaded_ = false;
  std::string lastCIDR_;
  hostnet::Assignment lastInterface_;
  bool dnsActive_ = false, systemDNSActive_ = false, otherDNSDead_ = false;
  std::unique_ptr<hostnet::Forwarder> dnsProxy_;
  std::string lastDNSAddr_, tunnelDNSAddr_, lastOverlayDNS_, lastOverlayDomains_;
  bool noDNSNamed_ = false;  // the default resolver's line has been logged
  std::unique_ptr<hostnet::BypassManager> bypass_;

  rt::ContextPtr routeCtx_;
  rt::CancelFunc routeCancel_;
  std::thread routeTask_;
  std::atomic<bool> routeNotices_{false};
  rt::Chan<bool> routesChanged_{1};
  rt::CancelFunc dnsWatchCancel_;
  std::thread dnsWatchTask_;
};

}  // namespace nv::clientapp
