#include "client/clientapp/mesh/peers.h"

#include <netdb.h>

#include <thread>

#include "client/clientapp/startup/options.h"
#include "client/peer/discover.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/rt/thread_name.h"

namespace nv::clientapp {

// A link as the relay's frame connection.
class LinkConn : public hostnet::FrameConn, public tun::FrameConn {
 public:
  explicit LinkConn(std::shared_ptr<peer::link> l) : l_(std::move(l)) {}
  Error WriteFrame(std::span<const uint8_t> p) override { return l_->WriteFrame(p); }
  // The manager has dropped the link: nothing but this connection holds it.
  bool Orphan() const { return l_.use_count() == 1; }

 private:
  std::shared_ptr<peer::link> l_;
};

namespace {}  // namespace

// One frame connection per link, kept while the link is in use, so that the packet path does
// not allocate per packet. Links that left the manager are let go once the cache grows.
std::shared_ptr<LinkConn> LinkConns::For(const std::shared_ptr<peer::link>& l) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conns_.find(l.get());
  if (it != conns_.end()) return it->second;
  if (conns_.size() >= 64) {
    std::erase_if(conns_, [](const auto& e) { return e.second->Orphan(); });
  }
  auto c = std::make_shared<LinkConn>(l);
  conns_.emplace(l.get(), c);
  return c;
}

namespace {

class RelayRouter : public tun::PeerRouter {
 public:
  RelayRouter(std::shared_ptr<peer::Manager> m, LinkConns& conns)
      : m_(std::move(m)), conns_(conns) {}
  std::shared_ptr<rt::Chan<std::vector<uint8_t>>> IncomingCh() override { return m_->IncomingCh(); }
  std::pair<std::shared_ptr<tun::FrameConn>, bool> Route(const std::string& ip) override {
    auto [l, ok] = m_->Route(ip);
    if (!ok) return {nullptr, false};
    return {conns_.For(l), true};
  }

 private:
  std::shared_ptr<peer::Manager> m_;
  LinkConns& conns_;
};

// Only the exit-node service of the client's platform exists here, and it refuses.
const char* kExitNodeRefusal = "exit-node: not supported on this platform";

}  // namespace

std::shared_ptr<peer::Manager> PeerManagerOf(const StartupState& st) {
  auto* w = dynamic_cast<WiredPeers*>(st.peers.get());
  return w ? w->m : nullptr;
}

peerRouterAdapter::peerRouterAdapter(std::shared_ptr<peer::Manager> m)
    : mgr_(std::move(m)), relay_(std::make_unique<RelayRouter>(mgr_, conns_)) {}

std::pair<hostnet::FrameConn*, bool> peerRouterAdapter::Route(const std::string& ip) {
  auto [l, ok] = mgr_->Route(ip);
  if (!ok) return {nullptr, false};
  // The link may leave the manager at any time; the cache keeps the connection handed out.
  return {conns_.For(l).get(), true};
}

void peerRouterAdapter::Assigned(const std::string& cidr) {
  if (!peer::ParseCIDR(cidr)) return;
  mgr_->SetOverlay(cidr);
  mgr_->SetAssignedIP(cidr.substr(0, cidr.find('/')));
}

std::vector<PeerStatSnapshot> PeerStats(peer::Manager& m) {
  std::vector<PeerStatSnapshot> out;
  for (const auto& p : m.StatsSnapshot()) {
    PeerStatSnapshot s;
    s.PeerIP = p.PeerIP;
    s.Via = p.Via;
    s.Endpoint = p.Endpoint;
    s.BytesIn = p.BytesIn;
    s.BytesOut = p.BytesOut;
    if (p.LastSeenUnixNano != 0) {
      s.LastSeen = Time(
          std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(p.LastSeenUnixNano)));
    }
    s.Alive = p.Alive;
    out.push_back(std::move(s));
  }
  return out;
}

Error StartPeers(StartupState& st) {
  const Options& o = *st.opts;
  std::optional<peer::PeerKey> key;
  if (!o.peerKey.empty()) {
    auto k = peer::LoadOrGeneratePeerKey(o.peerKey);
    if (!k) return Error::Wrap("peer-key", k.error());
    key = *k;
    log::Printf("peer: ECDH enabled [pubkey={}]", k->PublicHex());
  }
  if (o.coordURL.empty()) return {};
  peer::Settings s;
  if (st.toml) {
    s.stunServers = st.toml->Mesh.STUNServers;
    if (st.toml->Mesh.RekeySec > 0) s.rekeyAfter = std::chrono::seconds(st.toml->Mesh.RekeySec);
  }
  auto m =
      peer::Manager::NewManager(o.coordURL, st.token ? st.token->Load() : "", o.networkID, key, s);
  if (!m) {
    log::Printf("peer: init failed: {} (P2P disabled)", m.error().Message());
    return {};
  }
  auto mgr = *m;
  mgr->SetTokenSource([token = st.token] { return token ? token->Load() : std::string(); });
  if (o.exitNode) mgr->SetExitNode(true);
  std::thread([mgr] {
    rt::NameThisThread("nv-peers");
    mgr->Start("");
  }).detach();
  log::Printf("peer: P2P enabled [coord={}]", o.coordURL);
  st.peers = std::make_shared<WiredPeers>(mgr);
  return {};
}

std::string ResolveCoordIP(const std::string& coordURL) {
  // The host alone: a path after it ("https://coord.example/api") is not part of the name.
  std::string host = peer::urlHost(coordURL);
  if (host.empty()) return "";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return host;
  net::Addr a = net::SockAddrToAddr(res->ai_addr, "ip");
  ::freeaddrinfo(res);
  auto hp = net::SplitHostPort(a.address);
  return hp ? hp->first : host;
}

ManagedRoutesTask::ManagedRoutesTask(std::unique_ptr<routes::Manager> mgr, std::string coordIP,
                                     platform::CommandRunner& runner,
                                     std::function<std::string()> fullTunnelDev)
    : mgr_(std::move(mgr)),
      snapshot_(mgr_->Snapshot()),
      coordIP_(std::move(coordIP)),
      runner_(runner),
      fullTunnelDev_(std::move(fullTunnelDev)) {}

Error ManagedRoutesTask::admissibleLocked(const std::vector<routes::ManagedRoute>& set) {
  std::string dev = fullTunnelDev_ ? fullTunnelDev_() : "";
  if (dev.empty()) return {};
  for (const auto& r : set) {
    // Onto the tunnel's own device, or only towards private and local networks: nothing that
    // the full tunnel would otherwise carry leaves past it.
    if (r.Via.empty() || routes::PrivateOnly(r.Dest)) continue;
    auto via = routes::InterfaceFor(r.Via, runner_);
    if (via.ok() && *via == dev) continue;
    return Errorf("refused: {} via {} would carry traffic past the full tunnel ({})", r.Dest, r.Via,
                  via.ok() ? "gateway on " + *via : via.error().Message());
  }
  return {};
}

void ManagedRoutesTask::removeActiveLocked() {
  if (!active_.empty()) (void)mgr_->Remove(active_);
  active_.clear();
  if (bypass_ && !coordIP_.empty()) routes::RemoveBypassRoute(coordIP_, runner_);
  bypass_ = false;
}

void ManagedRoutesTask::Deliver(const std::vector<routes::ManagedRoute>& set) {
  std::lock_guard<std::mutex> g(mu_);
  // A set with an entry that could never be installed is refused whole, before any command:
  // half of a server's route set is worse than the one already in place.
  for (const auto& r : set) {
    if (Error e = routes::validateRoute(r)) {
      log::Printf("managed-routes: apply: {}",
                  Error::Wrap(fmt::format("routes apply {}", r.Dest), e).Message());
      return;
    }
  }
  if (Error e = admissibleLocked(set)) {
    log::Printf("managed-routes: apply: {}", e.Message());
    return;
  }
  removeActiveLocked();
  if (set.empty()) {
    if (snapshot_.ok() && !snapshot_->empty()) (void)mgr_->Apply(*snapshot_);
    active_.clear();
    log::Print("managed-routes: cleared, original routes restored");
    return;
  }
  if (routes::HasDefaultRoute(set) && !coordIP_.empty()) {
    if (auto gw = routes::DefaultGateway(runner_); gw.ok()) {
      if (Error e = routes::AddBypassRoute(coordIP_, gw->gateway, gw->iface, runner_)) {
        log::Printf("managed-routes: bypass route: {}", e.Message());
      } else {
        bypass_ = true;
      }
    }
  }
  // One route at a time, so that a set failing half-way can be taken back whole: half of a
  // server's set is worse than none, and routes nobody tracks would outlive the run.
  for (const auto& r : set) {
    if (Error e = mgr_->Apply({r})) {
      log::Printf("managed-routes: apply: {} (rolled back)", e.Message());
      removeActiveLocked();
      return;
    }
    active_.push_back(r);
  }
  log::Printf("managed-routes: applied {} routes", set.size());
}

void ManagedRoutesTask::Recheck() {
  std::lock_guard<std::mutex> g(mu_);
  if (active_.empty()) return;
  Error e = admissibleLocked(active_);
  if (!e) return;
  log::Printf("managed-routes: {} — routes removed", e.Message());
  bool hadDefault = routes::HasDefaultRoute(active_);
  removeActiveLocked();
  // A default route of the set replaced the system's: that one comes back.
  if (hadDefault && snapshot_.ok() && !snapshot_->empty()) (void)mgr_->Apply(*snapshot_);
}

void ManagedRoutesTask::Run(rt::Chan<std::vector<routes::ManagedRoute>>& ch) {
  while (auto set = ch.Recv()) Deliver(*set);
}

void ManagedRoutesTask::Undo() {
  std::lock_guard<std::mutex> g(mu_);
  removeActiveLocked();
}

Error StartManagedRoutes(StartupState& st) {
  auto m = PeerManagerOf(st);
  if (!m) return {};
  auto& runner = platform::DefaultRunner();
  auto task = std::make_shared<ManagedRoutesTask>(routes::New(st.opts->tunDev, runner),
                                                  ResolveCoordIP(st.opts->coordURL), runner);
  std::thread([task, ch = m->ManagedRoutesCh()] {
    rt::NameThisThread("nv-peer-routes");
    task->Run(*ch);
  }).detach();
  OnFullTunnelChange([task] { task->Recheck(); });
  // Routes a coordinator pushed belong to this run only.
  st.onModeExit.push_back([task] { task->Undo(); });
  return {};
}

Error StartExitNodeRoutes(StartupState& st) {
  auto m = PeerManagerOf(st);
  if (!m) return {};
  std::thread([ch = m->ExitNodeCh()] {
    rt::NameThisThread("nv-exit-node");
    while (auto ip = ch->Recv()) {
      if (ip->empty()) {
        log::Print("exit-node: peer gone, routes restored");
      } else {
        log::Printf("exit-node: install routes for {}: {}", EscapeForLog(*ip), kExitNodeRefusal);
      }
    }
  }).detach();
  return {};
}

}  // namespace nv::clientapp
