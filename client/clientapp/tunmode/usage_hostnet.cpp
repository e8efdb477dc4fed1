/*
 * Connects the runtime's bypass and usage interfaces to the packages that do the work. Starting a
 * bypass calls the stored factory for host operations, starts a manager with them and hands back
 * an adapter that owns it and forwards each call.
 */
#include "client/clientapp/tunmode/usage_hostnet.h"

namespace nv::clientapp {
namespace {

class managerAdapter : public hostnet::BypassManager {
 public:
  explicit managerAdapter(std::unique_ptr<bypass::Manager> m) : m_(std::move(m)) {}
  void Stop() override { m_->Stop(); }
  void SetGateway(const std::string& gw, const std::string& iface) override {
    m_->SetGateway(gw, iface);
  }
  void Learn(const std::string& name, const std::vector<std::string>& ips) override {
    m_->Learn(name, ips);
  }
  void Protect(const std::vector<std::string>& kept) override { m_->Protect(kept); }

 private:
  std::unique_ptr<bypass::Manager> m_;
};

}  // namespace

std::shared_ptr<hostnet::UsageTracker> NewUsageTracker() {
  return std::make_shared<UsageAdapter>();
}

std::unique_ptr<hostnet::BypassManager> BypassAdapter::Start(const std::vector<std::string>& domains,
                                                             const std::string& origGW,
                                                             const std::string& origIface) {
  auto m = bypass::Manager::Start(domains, origGW, origIface, ops_());
  // Without this test a null manager would be wrapped, and the adapter's first forwarded call
  // would dereference null.
  if (!m) return nullptr;
  return std::make_unique<managerAdapter>(std::move(m));
}

hostnet::Bypass& BypassHostNet() {
  // The factory itself is stored, not its result, so each Start obtains its own operations.
  static BypassAdapter adapter(bypass::DefaultOps);
  return adapter;
}

}  // namespace nv::clientapp
