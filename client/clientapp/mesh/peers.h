// Mesh peers in the start-up: the peer key and the manager with its tasks, the adapter through
// which the TUN relay reaches the manager's links, and the two tasks that turn what the
// coordination server publishes into host routes (managed routes, exit-node routes).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/clientapp/api/api.h"
#include "client/clientapp/startup/services.h"
#include "client/clientapp/tunmode/full_tunnel.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/hostnet/hostnet.h"
#include "client/peer/manager.h"
#include "client/routes/routes.h"
#include "client/tun/relay.h"
#include "platform/runner.h"

namespace nv::clientapp {

struct WiredPeers : PeerManagerHandle {
  explicit WiredPeers(std::shared_ptr<peer::Manager> mgr) : m(std::move(mgr)) {}
  std::shared_ptr<peer::Manager> m;
};

// The manager the start-up made; null without one.
std::shared_ptr<peer::Manager> PeerManagerOf(const StartupState& st);

// The manager's links as /peers shows them.
std::vector<PeerStatSnapshot> PeerStats(peer::Manager& m);

// -peer-key and -coord-url (see Mesh::StartPeers).
Error StartPeers(StartupState& st);

// The coordination server's address for a bypass route: the first address of the URL's host,
// the host text itself when it does not resolve, "" without a host.
std::string ResolveCoordIP(const std::string& coordURL);

class LinkConn;
class LinkConns {
 public:
  std::shared_ptr<LinkConn> For(const std::shared_ptr<peer::link>& l);

 private:
  std::mutex mu_;
  std::unordered_map<const peer::link*, std::shared_ptr<LinkConn>> conns_;
};

// What the TUN session needs of the manager: the relay's router, and the overlay network and
// address after each connection.
class peerRouterAdapter : public MeshRouter {
 public:
  explicit peerRouterAdapter(std::shared_ptr<peer::Manager> m);
  rt::Chan<hostnet::Packet>& IncomingCh() override { return *mgr_->IncomingCh(); }
  std::pair<hostnet::FrameConn*, bool> Route(const std::string& ip) override;
  // The same links for the packet relay, held for as long as it sends on them.
  tun::PeerRouter& relayRouter() { return *relay_; }
  // After every successful connection: the assignment's CIDR and address.
  void Assigned(const std::string& cidr) override;
  void OnDirect(std::function<void(const std::vector<std::string>&)> fn) override {
    mgr_->OnDirect(std::move(fn));
  }
  int LocalPort() override { return mgr_->localPort(); }

 private:
  std::shared_ptr<peer::Manager> mgr_;
  LinkConns conns_;
  std::unique_ptr<tun::PeerRouter> relay_;
};

// The managed-routes task's state and one delivery; Run loops over the manager's channel.
//
// A coordinator is outside input: while the full tunnel is up, a set with a route that would
// carry traffic past it (a gateway not reached through the tunnel, for anything beyond private
// and local networks) is refused whole, and a set in place is taken back when the full tunnel
// comes up under it. A set that fails half-way is rolled back.
class ManagedRoutesTask {
 public:
  // fullTunnelDev: the device of the full tunnel whose routes are in place, "" when none.
  ManagedRoutesTask(std::unique_ptr<routes::Manager> mgr, std::string coordIP,
                    platform::CommandRunner& runner,
                    std::function<std::string()> fullTunnelDev = FullTunnelDev);
  void Deliver(const std::vector<routes::ManagedRoute>& set);
  void Run(rt::Chan<std::vector<routes::ManagedRoute>>& ch);
  // The full tunnel came or went: the set in place is checked again.
  void Recheck();
  // Takes the applied routes and the bypass route off again (the run is ending).
  void Undo();

 private:
  // Why the set may not be applied now; empty when it may.
  Error admissibleLocked(const std::vector<routes::ManagedRoute>& set);
  void removeActiveLocked();

  std::mutex mu_;
  std::unique_ptr<routes::Manager> mgr_;
  Result<std::vector<routes::ManagedRoute>> snapshot_;
  std::string coordIP_;
  platform::CommandRunner& runner_;
  std::function<std::string()> fullTunnelDev_;
  std::vector<routes::ManagedRoute> active_;
  bool bypass_ = false;
};

Error StartManagedRoutes(StartupState& st);
Error StartExitNodeRoutes(StartupState& st);

}  // namespace nv::clientapp
