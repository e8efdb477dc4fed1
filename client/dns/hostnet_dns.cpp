/*
 * Lets the client runtime use this package through its own interfaces: one adapter drives a DNS
 * forwarder, another stands in front of a Tun and hands name-resolution calls to a System. The
 * adapters pass arguments and results on unchanged and add no lock, log or check of their own. The
 * Tun wrapper borrows both of its targets, while a forwarder adapter owns its forwarder. The
 * shared factory and the default wrapper are function-local statics, so each exists once per
 * process.
 */
#include "client/dns/hostnet_dns.h"

#include "client/dns/forwarder.h"

namespace nv::dns {
namespace {

namespace hn = hostnet;

class ForwarderAdapter : public hn::Forwarder {
 public:
  ForwarderAdapter(const std::string& listen, const std::string& upstream) : f_(listen, upstream) {}
  Error Start() override { return f_.Start(); }
  void SetUpstream(const std::string& addr) override { f_.SetUpstream(addr); }

 private:
  // Written with dns:: because the base class is also called Forwarder: inside this class the bare
  // name would mean hn::Forwarder.
  dns::Forwarder f_;
};

class DnsAdapter : public hn::Dns {
 public:
  std::unique_ptr<hn::Forwarder> New(const std::string& listen,
                                     const std::string& upstream) override {
    // Each call makes a separate forwarder owned by the caller. The return type carries no error;
    // Start is the call that can report one.
    return std::make_unique<ForwarderAdapter>(listen, upstream);
  }
};

// Holds the base instead of deriving from it, so a DNS call that the base makes on itself stays in
// the base and does not come back through here.
class TunDNS : public hn::Tun {
 public:
  TunDNS(hn::Tun& b, System& s) : b_(b), s_(s) {}

  // Reaches further than its name: System::RecoverDNS first stops a recorded session that still
  // runs, then undoes leftover DNS, routes and kill switch. An Error means that another account's
  // tunnel is running and nothing was changed, so it has to reach the caller.
  Error RecoverDNS(bool keepKillSwitch) override { return s_.RecoverDNS(keepKillSwitch); }
  Error SetTunnelService(const std::string& owner, const std::string& cidr,
                         const std::string& gateway, const std::string& dnsAddr) override {
    return s_.SetTunnelService(owner, cidr, gateway, dnsAddr);
  }
  void RemoveTunnelService(const std::string& owner) override { s_.RemoveTunnelService(owner); }
  Error SetDNS(const std::string& ip) override { return s_.SetDNS(ip); }
  Error SetDNSAfterFailure(const std::string& ip) override { return s_.SetDNSAfterFailure(ip); }
  Error SetSplitDNS(const std::string& tunName, const std::string& ip,
                    const std::vector<std::string>& domains) override {
    return s_.SetSplitDNS(tunName, ip, domains);
  }
  void RestoreDNS() override { s_.RestoreDNS(); }
  void RestoreDNSFor(const std::string& owner) override { s_.RestoreDNSFor(owner); }

  // Everything else is the wrapped Tun's.
  Result<std::unique_ptr<hn::Device>> Create(const std::string& name) override {
    return b_.Create(name);
  }
  std::unique_ptr<hn::RelayDevice> NewRelayDevice(std::unique_ptr<hn::Device> dev) override {
    // A unique_ptr cannot be copied, so the named parameter has to be moved on; the wrapper keeps
    // no hold on the device.
    return b_.NewRelayDevice(std::move(dev));
  }
  hn::RelayEnd RelayWithPeers(hn::RelayDevice& dev, tunnel::Conn& conn, hn::PeerRouter* router,
                              tunnel::ByteCounters* counters, hn::UsageTracker* tracker) override {
    return b_.RelayWithPeers(dev, conn, router, counters, tracker);
  }
  Result<hn::Assignment> Handshake(tunnel::Conn& conn) override { return b_.Handshake(conn); }
  bool IsOverlayAnnounce(std::span<const uint8_t> p) override { return b_.IsOverlayAnnounce(p); }
  std::pair<hn::Assignment, bool> ParseOverlayAnnounce(std::span<const uint8_t> p) override {
    return b_.ParseOverlayAnnounce(p);
  }
  Error RemoveClientIPv6(const std::string& name, const std::string& cidr) override {
    return b_.RemoveClientIPv6(name, cidr);
  }
  Error ConfigureInterface(const std::string& name, const std::string& cidr, const std::string& gw,
                           const std::string& cidr6, const std::string& gw6) override {
    return b_.ConfigureInterface(name, cidr, gw, cidr6, gw6);
  }
  Result<hn::Uplink> DefaultGateway() override { return b_.DefaultGateway(); }
  Result<hn::Uplink> DefaultGateway6() override { return b_.DefaultGateway6(); }
  Error AddRoutes(const std::string& t, const std::string& s, const std::string& gw,
                  const std::string& ifc, const std::string& gw6,
                  const std::string& sgw6) override {
    return b_.AddRoutes(t, s, gw, ifc, gw6, sgw6);
  }
  Error AddSplitRoutes(const std::string& t, const std::vector<std::string>& c) override {
    return b_.AddSplitRoutes(t, c);
  }
  void RemoveRoutes(const std::string& t, const std::string& s, const std::string& gw,
                    const std::string& ifc, const std::string& gw6,
                    const std::string& sgw6) override {
    b_.RemoveRoutes(t, s, gw, ifc, gw6, sgw6);
  }
  bool RepairRoutes(const std::string& t, const std::string& s, const std::string& gw,
                    const std::string& ifc) override {
    return b_.RepairRoutes(t, s, gw, ifc);
  }
  Error RefreshBypassGateway(const std::string& s, const std::string& o, const std::string& n,
                             const std::string& ifc) override {
    return b_.RefreshBypassGateway(s, o, n, ifc);
  }
  std::string DescribeRoute(const std::string& ip) override { return b_.DescribeRoute(ip); }
  std::string AlongsideVPN() override { return b_.AlongsideVPN(); }
  Error AddServerRoute(const std::string& s, const std::string& gw) override {
    return b_.AddServerRoute(s, gw);
  }
  // Switching on and off goes to the base, while a kill switch left by an earlier run is dealt
  // with in RecoverDNS, on the System's side.
  Error EnableKillSwitch(const std::string& d, const std::string& s) override {
    return b_.EnableKillSwitch(d, s);
  }
  void DisableKillSwitch() override { b_.DisableKillSwitch(); }
  void SetDirectPass(const std::string& owner, const std::vector<std::string>& addrs) override {
    b_.SetDirectPass(owner, addrs);
  }
  void SetPeerPass(int localPort, const std::vector<std::string>& endpoints) override {
    b_.SetPeerPass(localPort, endpoints);
  }
  // Goes to the base in spite of the DNS in its name; the test of this wrapper expects the call
  // there.
  void SetDNSPrimaryDevice(const std::string& dev) override { b_.SetDNSPrimaryDevice(dev); }

 private:
  hn::Tun& b_;
  System& s_;
};

}  // namespace

hn::Dns& HostNetDns() {
  // DnsAdapter has no data members, so one object can serve every caller.
  static DnsAdapter d;
  return d;
}

std::unique_ptr<hn::Tun> WithSystemDNS(hn::Tun& base, System& sys) {
  return std::make_unique<TunDNS>(base, sys);
}

hn::Tun& TunWithDNS(hn::Tun& base) {
  // The first call fixes the base: the initialiser runs once, and a later call with another Tun
  // still gets the wrapper around the first. That first base must live as long as the result is
  // used.
  static std::unique_ptr<hn::Tun> t = WithSystemDNS(base, DefaultSystem());
  return *t;
}

}  // namespace nv::dns
