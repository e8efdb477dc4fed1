/*
 * Serves the hostnet::Tun interface by forwarding to the tun package and converting types where
 * the two meet: assignments, uplinks, devices and the reason a relay ended. A device passes
 * through in layers: Create wraps a tun handle, NewRelayDevice takes the handle out and wraps the
 * relay built on it, and RelayWithPeers unwraps that again. These steps therefore accept only
 * objects that this same adapter handed out. Calls for DNS takeover, split DNS and the network
 * service change nothing and return an error where the interface lets them.
 */
#include "client/clientapp/tunmode/tun_hostnet.h"

#include "client/clientapp/mesh/peers.h"

#include "client/tun/assignment.h"
#include "client/tun/device.h"
#include "client/tun/host.h"
#include "client/tun/relay.h"
#include "client/tun/relay_device.h"
#include "client/tunnel/conn.h"

namespace nv::clientapp {

namespace {

const Error& DNSUnavailable() {
  // Built on the first call and then shared, so SetDNS and SetDNSAfterFailure return the same
  // sentinel.
  static const Error& e = Error::Sentinel("DNS takeover is not available in this build");
  return e;
}

// Copies field by field. A field not named here keeps its default in the result, so one added to
// both structs must be added here as well.
hostnet::Assignment FromTun(const tun::Assignment& a) {
  hostnet::Assignment out;
  out.CIDR = a.CIDR;
  out.Gateway = a.Gateway;
  out.SplitRoutes = a.SplitRoutes;
  out.DNSAddr = a.DNSAddr;
  out.OverlayDNSAddr = a.OverlayDNSAddr;
  out.OverlayDNSDomains = a.OverlayDNSDomains;
  out.CIDR6 = a.CIDR6;
  out.Gateway6 = a.Gateway6;
  out.Network = a.Network;
  out.NetworkKnown = a.NetworkKnown;
  return out;
}

// The handle is public because NewRelayDevice has to reach through the wrapper for it.
class UtunDevice : public hostnet::Device {
 public:
  explicit UtunDevice(tun::DevicePtr d) : d_(std::move(d)) {}
  std::string Name() const override { return d_->Name(); }
  Result<size_t> Read(std::span<uint8_t> packet) override {
    auto r = d_->Read(packet);
    // The error is tested first: a read that reports both a count and an error loses the count.
    if (r.err) return r.err;
    return r.n;
  }
  Error Write(std::span<const uint8_t> packet) override { return d_->Write(packet).err; }
  Error Close() override { return d_->Close(); }
  tun::DevicePtr d_;
};

class UtunRelay : public hostnet::RelayDevice {
 public:
  explicit UtunRelay(std::shared_ptr<tun::RelayDevice> r) : r_(std::move(r)) {}
  Result<hostnet::Packet> ReadPacket(const rt::ContextPtr& ctx) override {
    return r_->ReadPacket(ctx);
  }
  Error WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> p) override {
    return r_->WritePacket(ctx, p);
  }
  Error Close() override { return r_->Close(); }
  std::shared_ptr<tun::RelayDevice> r_;
};

class TunAdapter : public hostnet::Tun {
 public:
  explicit TunAdapter(tun::Host& h) : h_(h) {}

  // An empty Error means success. It matters here because Run ends at once on an error from this
  // call.
  Error RecoverDNS(bool) override { return {}; }
  Result<std::unique_ptr<hostnet::Device>> Create(const std::string& name) override {
    auto d = tun::Create(name);
    if (!d.ok()) return d.error();
    return std::unique_ptr<hostnet::Device>(new UtunDevice(*d));
  }
  std::unique_ptr<hostnet::RelayDevice> NewRelayDevice(
      std::unique_ptr<hostnet::Device> dev) override {
    // The cast is unchecked, so dev must be non-null and come from Create. The wrapper goes away
    // with this call; the relay is built on the handle inside it, not on the wrapper.
    auto* u = static_cast<UtunDevice*>(dev.get());
    return std::make_unique<UtunRelay>(tun::NewRelayDevice(u->d_));
  }
  hostnet::RelayEnd RelayWithPeers(hostnet::RelayDevice& dev, tunnel::Conn& conn,
                                   hostnet::PeerRouter* router, tunnel::ByteCounters* counters,
                                   hostnet::UsageTracker* tracker) override {
    // Also unchecked: dev must come from NewRelayDevice.
    auto& r = static_cast<UtunRelay&>(dev);
    // Gives null both for a null router, as in a run without peers, and for a router of another
    // class; the relay then gets no peer router.
    auto* mesh = dynamic_cast<peerRouterAdapter*>(router);
    // shared_from_this requires conn to be owned by a shared_ptr already; on a plain object it
    // throws. The tracker is cast across to an unrelated interface, so an object that does not
    // implement tun::PacketTracker too is passed on as null.
    auto end = tun::RelayWithPeers(*r.r_, conn.shared_from_this(),
                                   mesh ? &mesh->relayRouter() : nullptr, counters,
                                   dynamic_cast<tun::PacketTracker*>(tracker));
    // Converts by number, not by name. Both enums must give equal values to equal reasons: if
    // kMigrate were 1 on one side and 2 on the other, the session loop would act on the wrong
    // ending.
    return static_cast<hostnet::RelayEnd>(static_cast<int>(end));
  }
  Result<hostnet::Assignment> Handshake(tunnel::Conn& conn) override {
    auto a = tun::Handshake(conn);
    if (!a.ok()) return a.error();
    return FromTun(*a);
  }
  bool IsOverlayAnnounce(std::span<const uint8_t> p) override {
    // Pointer and length are passed together, so a zero byte inside the packet does not cut it
    // short.
    return tun::IsOverlayAnnounce({reinterpret_cast<const char*>(p.data()), p.size()});
  }
  std::pair<hostnet::Assignment, bool> ParseOverlayAnnounce(std::span<const uint8_t> p) override {
    auto [a, ok] = tun::ParseOverlayAnnounce({reinterpret_cast<const char*>(p.data()), p.size()});
    // The assignment is converted even when ok is false, so callers must test the flag before
    // using it.
    return {FromTun(a), ok};
  }
  Error RemoveClientIPv6(const std::string& name, const std::string& cidr) override {
    return h_.RemoveClientIPv6(name, cidr);
  }
  Error ConfigureInterface(const std::string& name, const std::string& cidr, const std::string& gw,
                           const std::string& cidr6, const std::string& gw6) override {
    return h_.ConfigureInterface(name, cidr, gw, cidr6, gw6);
  }
  Result<hostnet::Uplink> DefaultGateway() override {
    auto u = h_.DefaultGateway();
    if (!u.ok()) return u.error();
    return hostnet::Uplink{u->gateway, u->iface};
  }
  Result<hostnet::Uplink> DefaultGateway6() override {
    auto u = h_.DefaultGateway6();
    if (!u.ok()) return u.error();
    return hostnet::Uplink{u->gateway, u->iface};
  }
  // All six arguments are strings, so swapping two still compiles. Keep the order the same here,
  // in RemoveRoutes and in the host's own methods.
  Error AddRoutes(const std::string& t, const std::string& s, const std::string& gw,
                  const std::string& ifc, const std::string& gw6,
                  const std::string& sgw6) override {
    return h_.AddRoutes(t, s, gw, ifc, gw6, sgw6);
  }
  Error AddSplitRoutes(const std::string& t, const std::vector<std::string>& c) override {
    return h_.AddSplitRoutes(t, c);
  }
  void RemoveRoutes(const std::string& t, const std::string& s, const std::string& gw,
                    const std::string& ifc, const std::string& gw6,
                    const std::string& sgw6) override {
    h_.RemoveRoutes(t, s, gw, ifc, gw6, sgw6);
  }
  bool RepairRoutes(const std::string& t, const std::string& s, const std::string& gw,
                    const std::string& ifc) override {
    return h_.RepairRoutes(t, s, gw, ifc);
  }
  Error RefreshBypassGateway(const std::string& s, const std::string& o, const std::string& n,
                             const std::string& ifc) override {
    return h_.RefreshBypassGateway(s, o, n, ifc);
  }
  std::string DescribeRoute(const std::string& ip) override { return h_.DescribeRoute(ip); }
  std::string AlongsideVPN() override { return tun::AlongsideVPN(); }
  Error AddServerRoute(const std::string& s, const std::string& gw) override {
    return h_.AddServerRoute(s, gw);
  }
  Error EnableKillSwitch(const std::string& d, const std::string& s) override {
    return h_.EnableKillSwitch(d, s);
  }
  void DisableKillSwitch() override { h_.DisableKillSwitch(); }
  void SetDirectPass(const std::string& owner, const std::vector<std::string>& addrs) override {
    h_.SetDirectPass(owner, addrs);
  }
  void SetPeerPass(int localPort, const std::vector<std::string>& endpoints) override {
    h_.SetPeerPass(localPort, endpoints);
  }

  Error SetTunnelService(const std::string&, const std::string&, const std::string&,
                         const std::string&) override {
    return Error::New("tunnel network service is not available in this build");
  }
  void RemoveTunnelService(const std::string&) override {}
  Error SetDNS(const std::string&) override { return DNSUnavailable(); }
  Error SetDNSAfterFailure(const std::string&) override { return DNSUnavailable(); }
  Error SetSplitDNS(const std::string&, const std::string&,
                    const std::vector<std::string>&) override {
    return Error::New("split DNS is not available in this build");
  }
  void RestoreDNS() override {}
  void RestoreDNSFor(const std::string&) override {}
  // Unlike its DNS neighbours this call is forwarded: Run passes the uplink's interface through it
  // before the first session.
  void SetDNSPrimaryDevice(const std::string& dev) override { tun::SetDNSPrimaryDevice(dev); }

 private:
  // Not owned: the host must outlive the adapter.
  tun::Host& h_;
};

}  // namespace

hostnet::Tun& TunHostNet() {
  // Built on the first call, which the language makes safe between threads; later calls return the
  // same adapter.
  static TunAdapter adapter(tun::DefaultHost());
  return adapter;
}

}  // namespace nv::clientapp
