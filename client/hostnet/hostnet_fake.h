// Recording fakes of the host-network services for tests: every call is appended to calls()
// as one line "Method arg1 arg2 ..." (lists joined by commas), and the answer of a method can
// be scripted with Fail("Method", error) or the public fields. Thread-safe.
#pragma once

#include <map>
#include <mutex>

#include "client/hostnet/hostnet.h"

namespace nv::hostnet {

// Stands in for all six host-network services at once: each recorded call goes through Rec, which
// appends a line to calls_ and looks up a scripted error in fail_. Methods that return Rec's
// result, or test it first, pass that error on; the others drop it and answer from a public field
// or a fixed value. The helper objects handed out for bypass, forwarder, routes and tracker keep a
// raw pointer back here and record into the same list, so one ordered log covers them all. The
// fake must therefore outlive those helpers and any HostNet taken from Set. No method touches the
// host.
class FakeHostNet : public Tun,
                    public Bypass,
                    public Dns,
                    public Netwatch,
                    public Routes,
                    public Usage {
 public:
  // Scripted answers.
  Result<Uplink> gateway = Uplink{"192.168.1.1", "en0"};
  // An error by default, so a test sees an IPv4-only host unless it assigns an uplink here.
  Result<Uplink> gateway6 = Error::New("no default gateway found");
  // Only CIDR and Gateway are filled. The remaining strings stay empty, which for SplitRoutes
  // means a full tunnel, and NetworkKnown stays false.
  Assignment assignment{"10.90.0.2/24", "10.90.0.1"};
  // RelayWithPeers returns this at once without relaying anything, so a session under test ends as
  // soon as it starts to relay.
  RelayEnd relayEnd = RelayEnd::kLost;
  std::string alongside;
  std::string tracker_json = R"({"sites":[],"flows":[],"procs":[]})";

  // The key is the name passed to Rec, which can differ from the C++ method: Start of the bypass
  // is "BypassStart", Start of the forwarder "ForwarderStart". The error stays in force for every
  // later call until replaced, and a default Error makes the method succeed again. It has no
  // effect on methods that ignore Rec's result, such as DefaultGateway; set their public field
  // instead.
  void Fail(const std::string& method, Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_[method] = std::move(e);
  }
  // Returns a copy made under the lock, so a test can walk through it while other tasks go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The same pointer converts to a different base for each member. HostNet owns nothing, so the
  // set is valid only as long as this object.
  HostNet Set() { return HostNet{this, this, this, this, this, this}; }

  // Tun
  Error RecoverDNS(bool keepKillSwitch) override {
    // The vector types are spelled out because a conditional expression cannot choose between two
    // bare braced lists. Without the flag the line is just "RecoverDNS".
    return Rec("RecoverDNS", keepKillSwitch ? std::vector<std::string>{"keep-kill-switch"}
                                            : std::vector<std::string>{});
  }
  Result<std::unique_ptr<Device>> Create(const std::string& name) override {
    // The call is recorded before the error is tested, so a failed Create still shows up in
    // calls(). The device keeps exactly the requested name; there is no moving on to another
    // number.
    if (Error e = Rec("Create", {name})) return e;
    return std::unique_ptr<Device>(new FakeDevice(name));
  }
  std::unique_ptr<RelayDevice> NewRelayDevice(std::unique_ptr<Device> dev) override {
    // The name must be read here: dev is destroyed once the call is over, and the relay device
    // returned keeps no link to it.
    Rec("NewRelayDevice", {dev->Name()});
    return std::make_unique<FakeRelay>();
  }
  RelayEnd RelayWithPeers(RelayDevice&, tunnel::Conn&, PeerRouter* router, tunnel::ByteCounters*,
                          UsageTracker*) override {
    // Only the presence of a router is logged, as "router" or "-", which tells a call through
    // Relay (always null) from one with mesh peers.
    Rec("RelayWithPeers", {router ? "router" : "-"});
    return relayEnd;
  }
  Result<Assignment> Handshake(tunnel::Conn&) override {
    if (Error e = Rec("Handshake", {})) return e;
    return assignment;
  }
  bool IsOverlayAnnounce(std::span<const uint8_t> p) override {
    // The payload bytes go into the log unchanged, so a text announcement can be compared as text.
    Rec("IsOverlayAnnounce", {std::string(p.begin(), p.end())});
    return false;
  }
  std::pair<Assignment, bool> ParseOverlayAnnounce(std::span<const uint8_t> p) override {
    Rec("ParseOverlayAnnounce", {std::string(p.begin(), p.end())});
    return {Assignment{}, false};
  }
  Error RemoveClientIPv6(const std::string& name, const std::string& cidr) override {
    return Rec("RemoveClientIPv6", {name, cidr});
  }
  Error ConfigureInterface(const std::string& name, const std::string& cidr, const std::string& gw,
                           const std::string& cidr6, const std::string& gw6) override {
    return Rec("ConfigureInterface", {name, cidr, gw, cidr6, gw6});
  }
  // This one override serves both Tun and Routes, which declare the same signature. Calls through
  // either interface give the same "DefaultGateway" line and the same answer.
  Result<Uplink> DefaultGateway() override {
    Rec("DefaultGateway", {});
    return gateway;
  }
  Result<Uplink> DefaultGateway6() override {
    Rec("DefaultGateway6", {});
    return gateway6;
  }
  Error AddRoutes(const std::string& tunName, const std::string& serverHost,
                  const std::string& origGW, const std::string& origIface,
                  const std::string& origGW6, const std::string& sessionGW6) override {
    return Rec("AddRoutes", {tunName, serverHost, origGW, origIface, origGW6, sessionGW6});
  }
  Error AddSplitRoutes(const std::string& tunName, const std::vector<std::string>& cidrs) override {
    return Rec("AddSplitRoutes", {tunName, Join(cidrs)});
  }
  void RemoveRoutes(const std::string& tunName, const std::string& serverHost,
                    const std::string& origGW, const std::string& origIface,
                    const std::string& origGW6, const std::string& sessionGW6) override {
    Rec("RemoveRoutes", {tunName, serverHost, origGW, origIface, origGW6, sessionGW6});
  }
  bool RepairRoutes(const std::string& tunName, const std::string& serverHost,
                    const std::string& origGW, const std::string& origIface) override {
    Rec("RepairRoutes", {tunName, serverHost, origGW, origIface});
    // False means nothing had to be re-added.
    return false;
  }
  Error RefreshBypassGateway(const std::string& serverHost, const std::string& oldGW,
                             const std::string& newGW, const std::string& newIface) override {
    return Rec("RefreshBypassGateway", {serverHost, oldGW, newGW, newIface});
  }
  std::string DescribeRoute(const std::string& ip) override {
    Rec("DescribeRoute", {ip});
    return "route to " + ip;
  }
  // Answers without recording, so calls() shows no trace of it.
  std::string AlongsideVPN() override { return alongside; }
  Error AddServerRoute(const std::string& serverHost, const std::string& origGW) override {
    return Rec("AddServerRoute", {serverHost, origGW});
  }
  Error EnableKillSwitch(const std::string& tunDev, const std::string& serverHost) override {
    return Rec("EnableKillSwitch", {tunDev, serverHost});
  }
  void DisableKillSwitch() override { Rec("DisableKillSwitch", {}); }
  void SetDirectPass(const std::string& owner, const std::vector<std::string>& addrs) override {
    Rec("SetDirectPass", {owner, Join(addrs)});
  }
  void SetPeerPass(int localPort, const std::vector<std::string>& endpoints) override {
    Rec("SetPeerPass", {std::to_string(localPort), Join(endpoints)});
  }
  Error SetTunnelService(const std::string& owner, const std::string& cidr,
                         const std::string& gateway, const std::string& dnsAddr) override {
    return Rec("SetTunnelService", {owner, cidr, gateway, dnsAddr});
  }
  void RemoveTunnelService(const std::string& owner) override {
    Rec("RemoveTunnelService", {owner});
  }
  Error SetDNS(const std::string& ip) override { return Rec("SetDNS", {ip}); }
  Error SetDNSAfterFailure(const std::string& ip) override {
    return Rec("SetDNSAfterFailure", {ip});
  }
  Error SetSplitDNS(const std::string& tunName, const std::string& ip,
                    const std::vector<std::string>& domains) override {
    return Rec("SetSplitDNS", {tunName, ip, Join(domains)});
  }
  void RestoreDNS() override { Rec("RestoreDNS", {}); }
  void RestoreDNSFor(const std::string& owner) override { Rec("RestoreDNSFor", {owner}); }
  void SetDNSPrimaryDevice(const std::string& dev) override { Rec("SetDNSPrimaryDevice", {dev}); }

  // Bypass
  std::vector<std::string> ParseDomains(const std::string& csv) override {
    Rec("ParseDomains", {csv});
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes csv.size() so that a trailing comma or an empty string takes one last,
    // harmless pass. For "a.com,,b.com" start goes 0, 6, 7 and the parts are "a.com", "" (dropped)
    // and "b.com". Case, spaces and repeats are left as given.
    while (start <= csv.size()) {
      size_t c = csv.find(',', start);
      std::string part = csv.substr(start, c == std::string::npos ? c : c - start);
      if (!part.empty()) out.push_back(part);
      if (c == std::string::npos) break;
      start = c + 1;
    }
    return out;
  }
  std::unique_ptr<BypassManager> Start(const std::vector<std::string>& domains,
                                       const std::string& gw, const std::string& iface) override {
    // Recorded before the empty check, so a start without domains is logged too, although it
    // yields null as the interface requires.
    Rec("BypassStart", {Join(domains), gw, iface});
    if (domains.empty()) return nullptr;
    return std::make_unique<FakeBypass>(this);
  }

  // Dns
  std::unique_ptr<Forwarder> New(const std::string& listen, const std::string& upstream) override {
    Rec("DnsNew", {listen, upstream});
    return std::make_unique<FakeForwarder>(this);
  }

  // Netwatch: the test drives route changes through this channel.
  std::shared_ptr<rt::Chan<Signal>> changes = std::make_shared<rt::Chan<Signal>>(1);
  // Every call hands out the same channel and ctx is not used, so the channel stays open when ctx
  // ends unless the test closes it.
  std::shared_ptr<rt::Chan<Signal>> Changes(const rt::ContextPtr&) override {
    Rec("Changes", {});
    return changes;
  }

  // Routes
  std::unique_ptr<RoutesManager> New(const std::string& tunName) override {
    Rec("RoutesNew", {tunName});
    return std::make_unique<FakeRoutes>(this);
  }
  Error AddBypassRoute(const std::string& host, const std::string& gw,
                       const std::string& iface) override {
    return Rec("AddBypassRoute", {host, gw, iface});
  }
  void RemoveBypassRoute(const std::string& host) override { Rec("RemoveBypassRoute", {host}); }

  // Usage
  std::shared_ptr<UsageTracker> New() override {
    Rec("UsageNew", {});
    return std::make_shared<FakeTracker>(this);
  }

  // Records a call; returns the scripted error for the method, if any.
  Error Rec(const std::string& method, const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(mu_);
    // Arguments are joined by single spaces without quoting. An empty one still adds its space:
    // SetDirectPass for "mesh" with no addresses gives "SetDirectPass mesh " with a trailing
    // space, which an expected line must include.
    std::string line = method;
    for (const auto& a : args) line += " " + a;
    calls_.push_back(std::move(line));
    auto it = fail_.find(method);
    return it == fail_.end() ? Error() : it->second;
  }

 private:
  // {"a","b"} becomes "a,b" and an empty list the empty string, so a whole list takes one argument
  // place in the recorded line.
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }

  class FakeDevice : public Device {
   public:
    explicit FakeDevice(std::string name) : name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    // Reports end of file at once, so a read loop ends instead of blocking. Writes succeed and are
    // discarded; none of these calls is recorded.
    Result<size_t> Read(std::span<uint8_t>) override { return ErrEOF; }
    Error Write(std::span<const uint8_t>) override { return {}; }
    Error Close() override { return {}; }

   private:
    std::string name_;
  };
  class FakeRelay : public RelayDevice {
   public:
    Result<Packet> ReadPacket(const rt::ContextPtr&) override { return ErrEOF; }
    Error WritePacket(const rt::ContextPtr&, std::span<const uint8_t>) override { return {}; }
    Error Close() override { return {}; }
  };
  class FakeBypass : public BypassManager {
   public:
    // Not owned; the FakeHostNet must still exist when any method here runs.
    explicit FakeBypass(FakeHostNet* h) : h_(h) {}
    void Stop() override { h_->Rec("BypassStop", {}); }
    void SetGateway(const std::string& gw, const std::string& iface) override {
      h_->Rec("BypassSetGateway", {gw, iface});
    }
    void Learn(const std::string& name, const std::vector<std::string>& ips) override {
      h_->Rec("BypassLearn", {name, Join(ips)});
    }
    void Protect(const std::vector<std::string>& kept) override {
      h_->Rec("BypassProtect", {Join(kept)});
    }

   private:
    FakeHostNet* h_;
  };
  class FakeForwarder : public Forwarder {
   public:
    explicit FakeForwarder(FakeHostNet* h) : h_(h) {}
    Error Start() override { return h_->Rec("ForwarderStart", {}); }
    void SetUpstream(const std::string& addr) override { h_->Rec("SetUpstream", {addr}); }

   private:
    FakeHostNet* h_;
  };
  class FakeRoutes : public RoutesManager {
   public:
    explicit FakeRoutes(FakeHostNet* h) : h_(h) {}
    Result<std::vector<ManagedRoute>> Snapshot() override {
      if (Error e = h_->Rec("Snapshot", {})) return e;
      // One default route, so HasDefaultRoute is true for this snapshot.
      return std::vector<ManagedRoute>{{"0.0.0.0/0", "192.168.1.1", 0}};
    }
    Error Apply(const std::vector<ManagedRoute>& rs) override {
      return h_->Rec("Apply", {Dests(rs)});
    }
    Error Remove(const std::vector<ManagedRoute>& rs) override {
      // The result is dropped on purpose: Remove ignores failures by contract, so an error
      // scripted for "Remove" never reaches the caller.
      h_->Rec("Remove", {Dests(rs)});
      return {};
    }

   private:
    // Reduces routes to their destinations; Via and Metric do not appear in the log.
    static std::string Dests(const std::vector<ManagedRoute>& rs) {
      std::vector<std::string> d;
      for (const auto& r : rs) d.push_back(r.Dest);
      return Join(d);
    }
    FakeHostNet* h_;
  };
  class FakeTracker : public UsageTracker {
   public:
    explicit FakeTracker(FakeHostNet* h) : h_(h) {}
    void OnName(
        std::function<void(const std::string&, const std::vector<std::string>&)> fn) override {
      // The callback is not kept or called; only whether one was given is logged. A test that
      // needs name events must call its target directly.
      h_->Rec("OnName", {fn ? "set" : "cleared"});
    }
    std::string JSON() override { return h_->tracker_json; }
    void SetDNSServers(const std::vector<std::string>& servers) override {
      // Each server is passed as its own argument, so they are separated by spaces here, not by
      // commas.
      h_->Rec("SetDNSServers", servers);
    }

   private:
    FakeHostNet* h_;
  };

  // Guards calls_ and fail_ only; mutable so that the const calls() can lock it. The public answer
  // fields are read without it, so set them before other tasks start.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, Error> fail_;
};

}  // namespace nv::hostnet
