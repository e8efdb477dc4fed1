// The host-network services that the client runtime calls: the utun device and its packet
// relay, the address assignment, interface, routes, kill switch and DNS (`tun`), domain bypass
// (`bypass`), the DNS forwarder (`dns`), route-change signals (`netwatch`), managed routes
// (`routes`) and traffic accounting (`usage`). The runtime holds them only through these
// interfaces, so the session loop is tested against the recording fakes of hostnet_fake.h and
// each package supplies its real implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/rt/chan.h"
#include "common/rt/context.h"

namespace nv::tunnel {
class Conn;           // a signed-in tunnel connection
struct ByteCounters;  // In (toward the device) and Out (toward the server)
}  // namespace nv::tunnel

namespace nv::hostnet {

using Packet = std::vector<uint8_t>;

// ---- tun: device and packet relay ----

// How a relay ended. Text forms "lost", "migrate", "restart".
enum class RelayEnd { kLost = 0, kMigrate = 1, kRestart = 2 };
inline std::string_view RelayEndText(RelayEnd e) {
  switch (e) {
    case RelayEnd::kMigrate:
      return "migrate";
    case RelayEnd::kRestart:
      return "restart";
    default:
      return "lost";
  }
}

// An opened utun device: whole IP packets in and out.
class Device {
 public:
  virtual ~Device() = default;
  // The interface name the device actually got (e.g. utun5).
  virtual std::string Name() const = 0;
  virtual Result<size_t> Read(std::span<uint8_t> packet) = 0;
  virtual Error Write(std::span<const uint8_t> packet) = 0;
  virtual Error Close() = 0;
};

// Packet access with cancellation.
class DeviceRW {
 public:
  virtual ~DeviceRW() = default;
  virtual Result<Packet> ReadPacket(const rt::ContextPtr& ctx) = 0;
  virtual Error WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) = 0;
};

// The tunnel device as the relay uses it: reads and writes run on the callers' own threads (one
// reader and one writer at a time). Close closes the device, which ends a read in progress;
// every later call returns the first result. The owner closes it.
class RelayDevice : public DeviceRW {
 public:
  virtual Error Close() = 0;
};

// A mesh peer's side of the packet path.
class FrameConn {
 public:
  virtual ~FrameConn() = default;
  virtual Error WriteFrame(std::span<const uint8_t> packet) = 0;
};

// Asked by the relay for a mesh peer for each outgoing IPv4 packet.
class PeerRouter {
 public:
  virtual ~PeerRouter() = default;
  // Packets from mesh peers to the device; closed when the router ends.
  virtual rt::Chan<Packet>& IncomingCh() = 0;
  // The peer for an IPv4 destination in dotted form, when one carries it.
  virtual std::pair<FrameConn*, bool> Route(const std::string& ip) = 0;
};

class UsageTracker;

// The address assignment the server sends after the mode frame.
struct Assignment {
  std::string CIDR;
  std::string Gateway;
  std::string SplitRoutes;  // comma-separated CIDRs; empty for a full tunnel
  std::string DNSAddr;
  std::string OverlayDNSAddr;
  std::string OverlayDNSDomains;
  std::string CIDR6;
  std::string Gateway6;
  std::string Network;
  bool NetworkKnown = false;  // "net=" was present
};

struct Uplink {
  std::string gateway;
  std::string iface;
};

// Package `tun`. Every method may be called from any task unless it says otherwise.
class Tun {
 public:
  virtual ~Tun() = default;

  // Undoes what an earlier run that ended uncleanly left behind. keepKillSwitch: this run loads
  // its own kill switch, which replaces a leftover one in one step, so a leftover one stays
  // until then instead of being released. Fails, touching nothing, only when the session that
  // holds the host's routes still runs for another account: that tunnel is not this run's to
  // stop.
  virtual Error RecoverDNS(bool keepKillSwitch) = 0;
  // Opens the named device, moving up to 8 numbers on when the name is busy;
  // "tun create %s: %w" otherwise.
  virtual Result<std::unique_ptr<Device>> Create(const std::string& name) = 0;
  virtual std::unique_ptr<RelayDevice> NewRelayDevice(std::unique_ptr<Device> dev) = 0;
  // Relays one session over conn until it ends, then closes conn. router, counters and tracker
  // may be null.
  virtual RelayEnd RelayWithPeers(RelayDevice& dev, tunnel::Conn& conn, PeerRouter* router,
                                  tunnel::ByteCounters* counters, UsageTracker* tracker) = 0;
  RelayEnd Relay(RelayDevice& dev, tunnel::Conn& conn, tunnel::ByteCounters* counters,
                 UsageTracker* tracker) {
    return RelayWithPeers(dev, conn, nullptr, counters, tracker);
  }

  // Reads one frame as the address assignment ("tun handshake: %w" on failure); leaves conn
  // otherwise untouched.
  virtual Result<Assignment> Handshake(tunnel::Conn& conn) = 0;
  virtual bool IsOverlayAnnounce(std::span<const uint8_t> payload) = 0;
  // The flag is false (and the assignment empty) on a missing prefix or a parse failure.
  virtual std::pair<Assignment, bool> ParseOverlayAnnounce(std::span<const uint8_t> payload) = 0;

  virtual Error RemoveClientIPv6(const std::string& name, const std::string& cidr) = 0;
  virtual Error ConfigureInterface(const std::string& name, const std::string& cidr,
                                   const std::string& gw, const std::string& cidr6,
                                   const std::string& gw6) = 0;
  // The physical uplink; an error means "no uplink", never an empty gateway without one.
  virtual Result<Uplink> DefaultGateway() = 0;
  virtual Result<Uplink> DefaultGateway6() = 0;
  virtual Error AddRoutes(const std::string& tunName, const std::string& serverHost,
                          const std::string& origGW, const std::string& origIface,
                          const std::string& origGW6, const std::string& sessionGW6) = 0;
  virtual Error AddSplitRoutes(const std::string& tunName,
                               const std::vector<std::string>& cidrs) = 0;
  virtual void RemoveRoutes(const std::string& tunName, const std::string& serverHost,
                            const std::string& origGW, const std::string& origIface,
                            const std::string& origGW6, const std::string& sessionGW6) = 0;
  // A host route for one more server (another of the list than the one AddRoutes was given)
  // via the uplink gateway, kept with the others: repaired, moved, let through the kill switch
  // and removed with them.
  virtual Error AddServerRoute(const std::string& serverHost, const std::string& origGW) = 0;
  // True when something was re-added; false at once for an empty tunName or origGW.
  virtual bool RepairRoutes(const std::string& tunName, const std::string& serverHost,
                            const std::string& origGW, const std::string& origIface) = 0;
  virtual Error RefreshBypassGateway(const std::string& serverHost, const std::string& oldGW,
                                     const std::string& newGW, const std::string& newIface) = 0;
  virtual std::string DescribeRoute(const std::string& ip) = 0;
  // Another VPN's interface beside the tunnel as the last AddRoutes found it; lock-free read.
  virtual std::string AlongsideVPN() = 0;
  virtual Error EnableKillSwitch(const std::string& tunDev, const std::string& serverHost) = 0;
  virtual void DisableKillSwitch() = 0;
  // The addresses one owner ("bypass", "mesh") reaches outside the tunnel on purpose: they pass
  // the kill switch, now and whenever it is loaded later. An empty list withdraws the owner's.
  virtual void SetDirectPass(const std::string& owner, const std::vector<std::string>& addrs) = 0;
  // The mesh peers' direct paths through the kill switch, now and whenever it is loaded later:
  // UDP from this host's `localPort` to each endpoint ("ip:port", a peer's live endpoint) and
  // UDP coming in to `localPort` (a member's first hello), nothing else. 0 withdraws them.
  virtual void SetPeerPass(int localPort, const std::vector<std::string>& endpoints) = 0;

  virtual Error SetTunnelService(const std::string& owner, const std::string& cidr,
                                 const std::string& gateway, const std::string& dnsAddr) = 0;
  virtual void RemoveTunnelService(const std::string& owner) = 0;
  virtual Error SetDNS(const std::string& dnsIP) = 0;
  virtual Error SetDNSAfterFailure(const std::string& dnsIP) = 0;
  virtual Error SetSplitDNS(const std::string& tunName, const std::string& dnsIP,
                            const std::vector<std::string>& domains) = 0;
  virtual void RestoreDNS() = 0;
  virtual void RestoreDNSFor(const std::string& owner) = 0;
  virtual void SetDNSPrimaryDevice(const std::string& dev) = 0;
};

// ---- bypass ----

// Keeps direct host routes for the addresses of a domain list.
class BypassManager {
 public:
  virtual ~BypassManager() = default;
  // Cancels the task, waits for it and so removes all its routes.
  virtual void Stop() = 0;
  virtual void SetGateway(const std::string& gw, const std::string& iface) = 0;
  // Adds direct routes for a matching name's addresses (the usage tracker's name callback).
  virtual void Learn(const std::string& name, const std::vector<std::string>& ips) = 0;
  // What the tunnel depends on (its resolvers, servers, tunnel and overlay networks, as
  // addresses, host:port or CIDRs; names are ignored): never routed direct, and a direct route
  // already made for one is taken back. Each call replaces the previous list.
  virtual void Protect(const std::vector<std::string>& kept) = 0;
};

class Bypass {
 public:
  virtual ~Bypass() = default;
  // Comma-separated domains, normalised; empties and repeats dropped, first occurrence kept.
  virtual std::vector<std::string> ParseDomains(const std::string& csv) = 0;
  // Null when domains is empty.
  virtual std::unique_ptr<BypassManager> Start(const std::vector<std::string>& domains,
                                               const std::string& origGW,
                                               const std::string& origIface) = 0;
};

// ---- dns ----

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // Listens on UDP and TCP and serves until the process ends; nothing stays open on failure.
  virtual Error Start() = 0;
  virtual void SetUpstream(const std::string& addr) = 0;
};

class Dns {
 public:
  virtual ~Dns() = default;
  // Nothing runs until Start. An empty upstream means a public resolver on port 53.
  virtual std::unique_ptr<Forwarder> New(const std::string& listenAddr,
                                         const std::string& upstream) = 0;
};

// ---- netwatch ----

struct Signal {};

class Netwatch {
 public:
  virtual ~Netwatch() = default;
  // One signal per burst of routing or address changes (capacity 1) until ctx ends, when the
  // channel closes. Delivers nothing when the route socket cannot be opened.
  virtual std::shared_ptr<rt::Chan<Signal>> Changes(const rt::ContextPtr& ctx) = 0;
};

// ---- routes ----

struct ManagedRoute {
  std::string Dest;
  std::string Via;
  int64_t Metric = 0;
};

class RoutesManager {
 public:
  virtual ~RoutesManager() = default;
  virtual Result<std::vector<ManagedRoute>> Snapshot() = 0;
  // Stops at the first failing command; routes added before stay.
  virtual Error Apply(const std::vector<ManagedRoute>& routes) = 0;
  // Reverse order, failures ignored.
  virtual Error Remove(const std::vector<ManagedRoute>& routes) = 0;
};

class Routes {
 public:
  virtual ~Routes() = default;
  virtual std::unique_ptr<RoutesManager> New(const std::string& tunName) = 0;
  virtual Error AddBypassRoute(const std::string& host, const std::string& gateway,
                               const std::string& iface) = 0;
  virtual void RemoveBypassRoute(const std::string& host) = 0;
  virtual Result<Uplink> DefaultGateway() = 0;
};

// True when some route's Dest is exactly "0.0.0.0/0" or "default".
inline bool HasDefaultRoute(const std::vector<ManagedRoute>& routes) {
  for (const auto& r : routes) {
    if (r.Dest == "0.0.0.0/0" || r.Dest == "default") return true;
  }
  return false;
}

// ---- usage ----

// Per-site and per-process traffic, fed by the packet relay; safe from any task.
class UsageTracker {
 public:
  virtual ~UsageTracker() = default;
  // Called with a host name and its addresses whenever one is learnt.
  virtual void OnName(
      std::function<void(const std::string&, const std::vector<std::string>&)> fn) = 0;
  // Compact JSON {"sites":[...],"flows":[...],"procs":[...]}; never fails.
  virtual std::string JSON() = 0;
  // The tunnel's resolvers (addresses): only their answers to this host's queries raise name
  // events, so no local program can steer the bypass with forged packets.
  virtual void SetDNSServers(const std::vector<std::string>& servers) { (void)servers; }
};

class Usage {
 public:
  virtual ~Usage() = default;
  virtual std::shared_ptr<UsageTracker> New() = 0;
};

// The whole set, as the start-up hands it to the modes.
struct HostNet {
  Tun* tun = nullptr;
  Bypass* bypass = nullptr;
  Dns* dns = nullptr;
  Netwatch* netwatch = nullptr;
  Routes* routes = nullptr;
  Usage* usage = nullptr;
};

}  // namespace nv::hostnet
