#include "client/clientapp/tunmode/tun_host.h"

#include <sstream>

#include "client/clientapp/api/api.h"
#include "client/clientapp/tunmode/full_tunnel.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/clientapp/tunmode/tun_watch.h"
#include "client/dns/forwarder.h"
#include "client/tunnel/conn.h"
#include "common/log.h"
#include "common/rt/thread_name.h"

namespace nv::clientapp {

namespace {

std::vector<std::string> SplitTrim(const std::string& s, const std::string& seps) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    size_t b = cur.find_first_not_of(' ');
    size_t e = cur.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
    cur.clear();
  };
  for (char c : s) {
    if (seps.find(c) != std::string::npos) {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

bool interfaceAssignmentChanged(const hostnet::Assignment& a, const hostnet::Assignment& b) {
  return a.CIDR != b.CIDR || a.Gateway != b.Gateway || a.CIDR6 != b.CIDR6 ||
         a.Gateway6 != b.Gateway6;
}

// "host:port" -> host; "[v6]:port" -> v6; a text without a port stays as it is.
std::string HostOnly(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos) return addr.substr(1, close - 1);
  }
  size_t c = addr.rfind(':');
  if (c == std::string::npos || addr.find(':') != c) return addr;
  return addr.substr(0, c);
}

}  // namespace

TUNHost::TUNHost(Config cfg)
    : cfg_(std::move(cfg)),
      tun_(*cfg_.host.tun),
      clock_(cfg_.clock ? *cfg_.clock : rt::SystemClock()) {}

TUNHost::~TUNHost() { StopSessionTasks(); }

void TUNHost::SetUplink(const std::string& gw, const std::string& iface, const std::string& gw6) {
  std::lock_guard<std::mutex> lock(mu_);
  origGW_ = gw;
  origIface_ = iface;
  origGW6_ = gw6;
}

void TUNHost::SetBypass(std::unique_ptr<hostnet::BypassManager> m) {
  std::lock_guard<std::mutex> lock(mu_);
  bypass_ = std::move(m);
  protectLocked();
}

void TUNHost::protectLocked() {
  if (!bypass_) return;
  // Addresses only: a server given by name is covered by the addresses the route set-up
  // resolved it to, which the bypass manager reads from the route state itself.
  std::vector<std::string> kept = {cfg_.serverHost};
  kept.insert(kept.end(), routedServers_.begin(), routedServers_.end());
  // The whole tunnel network, not only this client's address in it.
  for (const auto* v : {&lastInterface_.CIDR, &lastInterface_.CIDR6}) {
    if (!v->empty()) kept.push_back(*v);
  }
  for (const auto* v : {&lastInterface_.Gateway, &lastInterface_.Gateway6, &tunnelDNSAddr_,
                        &lastDNSAddr_, &lastOverlayDNS_}) {
    if (!v->empty()) kept.push_back(HostOnly(*v));
  }
  bypass_->Protect(kept);
}

std::string TUNHost::origGW() const {
  std::lock_guard<std::mutex> lock(mu_);
  return origGW_;
}

TUNHost::SetupResult TUNHost::SessionSetup(const hostnet::Assignment& a, bool adopted,
                                           tunnel::Conn& conn, Error* fatal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_ || abandon_) {
    conn.closeWith(Error());
    return SetupResult::kGiveUp;
  }
  // A new IPv6 gateway needs the full-tunnel routes installed again.
  if (routesInstalled_ && fullTunnelRoutes_ &&
      (a.CIDR6 != lastInterface_.CIDR6 || a.Gateway6 != lastInterface_.Gateway6)) {
    reconnectDNSResetLocked();
    removeRoutesLocked();
    routesInstalled_ = fullTunnelRoutes_ = false;
  }

  if (!adopted || interfaceAssignmentChanged(lastInterface_, a)) {
    if (!lastInterface_.CIDR6.empty() && lastInterface_.CIDR6 != a.CIDR6) {
      if (Error e = tun_.RemoveClientIPv6(cfg_.dev, lastInterface_.CIDR6)) {
        conn.closeWith(Error());
        log::Printf("tun: remove previous IPv6: {}", e.Message());
        return SetupResult::kGiveUp;
      }
      lastInterface_.CIDR6.clear();
    }
    if (Error e = tun_.ConfigureInterface(cfg_.dev, a.CIDR, a.Gateway, a.CIDR6, a.Gateway6)) {
      conn.closeWith(Error());
      log::Printf("tun: configure: {}", e.Message());
      return SetupResult::kGiveUp;
    }
    lastCIDR_ = a.CIDR;
    lastInterface_ = a;
  }
  if (abandon_) {
    conn.closeWith(Error());
    return SetupResult::kGiveUp;
  }
  // Before any route goes in: a direct route that this session's resolver, servers or networks
  // would otherwise take is gone by the time traffic relies on them.
  if (bypass_) {
    if (std::string dns = sessionDNS(a); !dns.empty()) tunnelDNSAddr_ = dns;
    if (!a.OverlayDNSAddr.empty()) lastOverlayDNS_ = a.OverlayDNSAddr;
    protectLocked();
  }

  if (!routesInstalled_) {
    routesTried_ = true;
    Error err;
    if (!a.SplitRoutes.empty()) {
      if (Error e = tun_.AddSplitRoutes(cfg_.dev, SplitTrim(a.SplitRoutes, ","))) {
        err = Error::Wrap("tun: add split routes", e);
      } else {
        log::Printf("tun: split routes: {}", a.SplitRoutes);
      }
    } else {
      sessionGW6_ = a.Gateway6;
      if (auto up = tun_.DefaultGateway();
          up.ok() && (up->gateway != origGW_ || up->iface != origIface_)) {
        log::Printf("tun: uplink is now {}@{} (was {}@{})", up->gateway, up->iface, origGW_,
                    origIface_);
        origGW_ = up->gateway;
        origIface_ = up->iface;
        tun_.SetDNSPrimaryDevice(origIface_);
      }
      if (Error e = tun_.AddRoutes(cfg_.dev, cfg_.serverHost, origGW_, origIface_, origGW6_,
                                   sessionGW6_)) {
        err = Error::Wrap("tun: add routes", e);
      } else {
        fullTunnelRoutes_ = true;
        SetFullTunnelDev(cfg_.dev);
      }
    }
    if (err) {
      conn.closeWith(Error());
      if (routesEverInstalled_) {
        log::Printf("tun: reinstalling routes after fail-open: {} (staying direct, will retry)",
                    err.Message());
        return SetupResult::kGiveUp;
      }
      *fatal = err;
      return SetupResult::kFatal;
    }
    if (cfg_.killSwitchEnabled) {
      if (Error e = tun_.EnableKillSwitch(cfg_.dev, cfg_.serverHost)) {
        if (killSwitchLoaded_ && !tun_.AlongsideVPN().empty()) {
          // The other VPN's keepalives leave through the uplink: the rules loaded at start
          // would cut it off.
          tun_.DisableKillSwitch();
          killSwitchLoaded_ = false;
          log::Printf("tun: kill switch: {} (released; continuing without)", e.Message());
        } else if (killSwitchLoaded_) {
          log::Printf("tun: kill switch: {} (the previous rules stay)", e.Message());
        } else {
          log::Printf("tun: kill switch: {} (continuing without)", e.Message());
        }
      } else {
        // Loaded at start already, the rules are only renewed: the line said so then.
        if (!killSwitchLoaded_) log::Print("tun: kill switch enabled");
        killSwitchLoaded_ = true;
      }
    }
    routesEverInstalled_ = true;
  }

  if (a.SplitRoutes.empty() && !a.DNSAddr.empty()) {
    if (Error e = tun_.SetTunnelService(cfg_.dev, a.CIDR, a.Gateway, a.DNSAddr)) {
      log::Printf("tun: register tunnel service: {} (continuing)", e.Message());
    }
  }
  applyTunnelDNS(sessionDNS(a));
  if (!a.OverlayDNSAddr.empty()) {
    overlayDNS(a.OverlayDNSAddr, a.OverlayDNSDomains);
  } else if (!lastOverlayDNS_.empty()) {
    overlayDNS(lastOverlayDNS_, lastOverlayDomains_);
  }
  return SetupResult::kOK;
}

std::string TUNHost::sessionDNS(const hostnet::Assignment& a) {
  if (!a.DNSAddr.empty()) return a.DNSAddr;
  // A server that names an overlay resolver answers its own domains there (split DNS), which a
  // takeover of every name would cut off.
  if (!lastDNSAddr_.empty() || !a.SplitRoutes.empty() || !a.OverlayDNSAddr.empty() ||
      !lastOverlayDNS_.empty())
    return lastDNSAddr_;
  // A full tunnel whose server names no resolver: left alone, every name would still go to the
  // LAN's resolver in clear. The forwarder's own default takes them, through the tunnel.
  if (!noDNSNamed_) {
    noDNSNamed_ = true;
    log::Printf("tun: the server named no DNS server — names go through the tunnel to {}",
                dns::kDefaultUpstream);
  }
  return dns::kDefaultUpstream;
}

void TUNHost::applyTunnelDNS(const std::string& addr) {
  if (addr.empty()) return;
  tunnelDNSAddr_ = addr;
  std::string other = tun_.AlongsideVPN();
  if (!other.empty() && !otherDNSDead_) {
    log::Printf("tun: leaving system DNS with {} (YouTube uses 0/1; corp DNS stays)", other);
    return;
  }
  if (!dnsProxy_ && addr != lastDNSAddr_) systemDNSActive_ = false;
  lastDNSAddr_ = addr;
  if (dnsProxy_) dnsProxy_->SetUpstream(addr);
  if (systemDNSActive_) return;

  std::string target;
  if (dnsProxy_) {
    target = "127.0.0.1";
  } else {
    std::unique_ptr<hostnet::Forwarder> fwd;
    Error e;
    if (cfg_.host.dns) {
      fwd = cfg_.host.dns->New("127.0.0.1:53", addr);
      e = fwd->Start();
    } else {
      e = Error::New("dns forwarder is not available in this build");
    }
    if (e) {
      log::Printf("tun: local DNS proxy: {} — using direct DNS", e.Message());
      target = addr;
    } else {
      dnsProxy_ = std::move(fwd);
      log::Printf("tun: DNS local proxy 127.0.0.1:53 → {}", addr);
      target = "127.0.0.1";
    }
  }
  Error e = otherDNSDead_ ? tun_.SetDNSAfterFailure(target) : tun_.SetDNS(target);
  if (e) {
    log::Printf("tun: set DNS {}: {} (continuing)", target, e.Message());
    return;
  }
  if (target != "127.0.0.1") log::Printf("tun: DNS → {}", target);
  dnsActive_ = systemDNSActive_ = true;
}

void TUNHost::overlayDNS(const std::string& addr, const std::string& domains) {
  if (addr.empty()) return;
  lastOverlayDNS_ = addr;
  lastOverlayDomains_ = domains;
  if (dnsActive_) return;
  std::string host = HostOnly(addr);
  std::vector<std::string> list = SplitTrim(domains, ", ");
  if (list.empty()) list.push_back("nv");
  if (Error e = tun_.SetSplitDNS(cfg_.dev, host, list)) {
    log::Printf("tun: split DNS {}: {} (continuing)", host, e.Message());
    return;
  }
  dnsActive_ = true;
}

void TUNHost::reconnectDNSResetLocked() {
  if (restored_) return;
  tun_.RemoveTunnelService(cfg_.dev);
  if (dnsActive_) {
    tun_.RestoreDNSFor(cfg_.dev);
    dnsActive_ = systemDNSActive_ = false;
    log::Print("tun: DNS restored for reconnect");
  }
}

void TUNHost::ReconnectDNSReset() {
  std::lock_guard<std::mutex> lock(mu_);
  reconnectDNSResetLocked();
}

void TUNHost::removeRoutesLocked() {
  tun_.RemoveRoutes(cfg_.dev, cfg_.serverHost, origGW_, origIface_, origGW6_, sessionGW6_);
  routedServers_.clear();
  SetFullTunnelDev("");
}

void TUNHost::RouteToServer(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_ || host.empty() || host == cfg_.serverHost) return;
  // Only the half-default routes send other traffic into the tunnel; split routes never
  // cover a server that was reachable before.
  if (!fullTunnelRoutes_ || routedServers_.count(host)) return;
  if (Error e = tun_.AddServerRoute(host, origGW_)) {
    log::Printf("tun: server route {}: {}", host, e.Message());
    return;
  }
  routedServers_.insert(host);
  log::Printf("tun: server route {} via {}", host, origGW_);
  protectLocked();
  if (killSwitchLoaded_) {
    if (Error e = tun_.EnableKillSwitch(cfg_.dev, cfg_.serverHost)) {
      log::Printf("tun: kill switch: {} (the previous rules stay)", e.Message());
    }
  }
}

void TUNHost::takeUplinkLocked() {
  auto up = tun_.DefaultGateway();
  if (!up.ok()) return;
  origGW_ = up->gateway;
  origIface_ = up->iface;
  tun_.SetDNSPrimaryDevice(origIface_);
  SetUplinkIface(origIface_);  // /reach's way past the tunnel follows the uplink
  if (bypass_) bypass_->SetGateway(origGW_, origIface_);
}

void TUNHost::uplinkRefreshLocked(const std::string& reason) {
  auto up = tun_.DefaultGateway();
  if (!up.ok()) return;
  // Without -bypass-domains the only route past the tunnel is the server's: "bypass routes"
  // would read as that option's.
  log::Printf("tun: {} ({}@{} → {}@{}), {}", reason, origGW_, origIface_, up->gateway, up->iface,
              bypass_ ? "re-installing bypass routes" : "moving the server route");
  if (Error e = tun_.RefreshBypassGateway(cfg_.serverHost, origGW_, up->gateway, up->iface)) {
    log::Printf("tun: refresh bypass route: {} (will retry)", e.Message());
    return;
  }
  origGW_ = up->gateway;
  origIface_ = up->iface;
  tun_.SetDNSPrimaryDevice(origIface_);
  SetUplinkIface(origIface_);  // /reach's way past the tunnel follows the uplink
  if (bypass_) bypass_->SetGateway(origGW_, origIface_);
}

void TUNHost::UplinkRefresh(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_) return;
  uplinkRefreshLocked(reason);
}

void TUNHost::MaybeRefreshUplink(bool* dialStale) {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_ || !routesInstalled_) return;
  auto up = tun_.DefaultGateway();
  if (!up.ok()) return;
  bool moved = up->gateway != origGW_;
  if (!moved && !*dialStale) return;
  // The refresh clears the stale mark whether or not it managed to move the routes: the next
  // stale dial sets it again.
  *dialStale = false;
  uplinkRefreshLocked(moved ? "uplink changed"
                            : "dial said network is unreachable with the uplink up");
}

void TUNHost::DeadPathRebuild() {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_) return;
  log::Print("tun: rebuilding routes and DNS after a dead data path");
  reconnectDNSResetLocked();
  removeRoutesLocked();
  takeUplinkLocked();
  lastCIDR_.clear();
  routesInstalled_ = fullTunnelRoutes_ = false;
}

void TUNHost::FailOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_) return;
  removeRoutesLocked();
  takeUplinkLocked();
  routesInstalled_ = fullTunnelRoutes_ = false;
}

void TUNHost::StartSessionTasks(const std::string& sessionServerHost) {
  StopSessionTasks();
  otherDNSDead_ = false;
  if (!tunnelDNSAddr_.empty() && !systemDNSActive_ && !tun_.AlongsideVPN().empty()) {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    dnsWatchCancel_ = cancel;
    auto check = cfg_.dnsCheck ? cfg_.dnsCheck : systemDNSAnswers;
    dnsWatchTask_ = std::thread([this, ctx = ctx, check] {
      rt::NameThisThread("nv-tun-dnscheck");
      watchOtherVPNDNS(
          ctx, otherVPNDNSEvery, otherVPNDNSRetry, [this] { return tun_.AlongsideVPN(); }, check,
          [this](const std::string& other) {
            std::lock_guard<std::mutex> lock(mu_);
            if (restored_) return;
            log::Printf(
                "tun: {}'s DNS does not answer (paused or reconnecting?) — using this tunnel's "
                "DNS for this session",
                other);
            otherDNSDead_ = true;
            applyTunnelDNS(tunnelDNSAddr_);
          },
          clock_);
    });
  }
  // In a split-route session the half-default routes were never installed: repairing them would
  // turn the session into a full tunnel, so route repair runs for full-tunnel sessions only.
  if (!fullTunnelRoutes_) return;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  routeCtx_ = ctx;
  routeCancel_ = cancel;
  std::string host = HostOnly(sessionServerHost);
  routeTask_ = std::thread([this, ctx = ctx, host] {
    rt::NameThisThread("nv-route-repair");
    for (;;) {
      // With the kernel's notices an untouched table costs no wake-up at all. A repair's own
      // routes come back as one more notice, whose pass finds nothing to do and changes nothing,
      // so it starts no further round.
      if (routeNotices_) {
        if (rt::WaitAny({&routesChanged_.RecvReady(), &ctx->Done()}) != 0) return;
        if (!routesChanged_.TryRecv()) continue;
      } else if (rt::SleepCtx(ctx, tunRouteRepairEvery, clock_)) {
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (restored_ || ctx->IsDone()) return;
      if (tun_.RepairRoutes(cfg_.dev, host, origGW_, origIface_)) {
        log::Print("tun: repaired routes under the live tunnel");
      }
    }
  });
}

void TUNHost::StopSessionTasks() {
  if (routeCancel_) routeCancel_();
  if (routeTask_.joinable()) routeTask_.join();
  routeCancel_ = nullptr;
  routeCtx_ = nullptr;
  if (dnsWatchCancel_) dnsWatchCancel_();
  if (dnsWatchTask_.joinable()) dnsWatchTask_.join();
  dnsWatchCancel_ = nullptr;
  otherDNSDead_ = false;
}

Error TUNHost::EnableKillSwitchAtStart() {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_) return {};
  if (Error e = tun_.EnableKillSwitch(cfg_.dev, cfg_.serverHost)) return e;
  killSwitchLoaded_ = true;
  log::Print("tun: kill switch enabled");
  return {};
}

void TUNHost::ShutdownRestore() {
  std::lock_guard<std::mutex> lock(mu_);
  if (restored_) return;
  if (killSwitchLoaded_) {
    tun_.DisableKillSwitch();
    killSwitchLoaded_ = false;
    log::Print("tun: kill switch disabled");
  }
  if (bypass_) bypass_->Stop();
  tun_.RestoreDNS();
  removeRoutesLocked();
  restored_ = true;
}

bool TUNHost::KillSwitchLoaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return killSwitchLoaded_;
}

void TUNHost::ReturnCleanup() {
  StopSessionTasks();
  tun_.RemoveTunnelService(cfg_.dev);
  std::lock_guard<std::mutex> lock(mu_);
  if (bypass_) {
    if (!restored_) bypass_->Stop();
    bypass_.reset();
  }
  if (!restored_ && !killSwitchLoaded_ && routesTried_) {
    log::Print("tun: restoring DNS and routes…");
    tun_.RestoreDNS();
    removeRoutesLocked();
    restored_ = true;
  }
  tun_.SetDNSPrimaryDevice("");
}

}  // namespace nv::clientapp
