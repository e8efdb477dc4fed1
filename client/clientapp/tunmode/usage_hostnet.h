// Traffic accounting (client/usage) and domain bypass (client/bypass) as the client runtime
// holds them.
#pragma once

#include <memory>

#include "client/bypass/bypass.h"
#include "client/hostnet/hostnet.h"
#include "client/tun/relay.h"
#include "client/usage/tracker.h"

namespace nv::clientapp {

// One tracker seen three ways: by the runtime (hostnet), by the relay (tun) and by itself.
class UsageAdapter : public hostnet::UsageTracker, public tun::PacketTracker {
 public:
  explicit UsageAdapter(usage::Tracker::Options o = {}) : t_(std::move(o)) {}
  void OnName(std::function<void(const std::string&, const std::vector<std::string>&)> fn)
      override {
    t_.OnName(std::move(fn));
  }
  std::string JSON() override { return t_.JSON(); }
  void SetDNSServers(const std::vector<std::string>& servers) override {
    t_.SetDNSServers(servers);
  }
  void Observe(std::span<const uint8_t> packet, bool outbound) override {
    usage::Observe(&t_, packet, outbound);
  }

 private:
  usage::Tracker t_;
};

std::shared_ptr<hostnet::UsageTracker> NewUsageTracker();

// hostnet::Bypass over the bypass package with the given host operations.
class BypassAdapter : public hostnet::Bypass {
 public:
  explicit BypassAdapter(std::function<bypass::Ops()> ops) : ops_(std::move(ops)) {}
  std::vector<std::string> ParseDomains(const std::string& csv) override {
    return bypass::ParseDomains(csv);
  }
  std::unique_ptr<hostnet::BypassManager> Start(const std::vector<std::string>& domains,
                                                const std::string& origGW,
                                                const std::string& origIface) override;

 private:
  std::function<bypass::Ops()> ops_;
};

// The real routes, resolver and kill switch.
hostnet::Bypass& BypassHostNet();

}  // namespace nv::clientapp
