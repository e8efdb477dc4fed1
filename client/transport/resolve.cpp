/*
 * Swaps the host of a dial address for what the process-wide resolver returns, falling back to
 * dnscache when none is installed.
 */
#include "client/transport/resolve.h"

#include <memory>
#include <mutex>

#include "client/dnscache/resolve.h"
#include "common/net/socket.h"

namespace nv::transport {

namespace {
std::mutex g_mu;
std::shared_ptr<const HostResolver> g_resolver;
}  // namespace

void SetHostResolver(HostResolver r) {
  auto p = r ? std::make_shared<const HostResolver>(std::move(r)) : nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  g_resolver = std::move(p);
}

std::string resolveAddr(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return addr;
  std::shared_ptr<const HostResolver> r;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The copied pointer keeps the resolver alive through its call, made without the lock, even if
    // SetHostResolver replaces it meanwhile.
    r = g_resolver;
  }
  if (!r) return dnscache::resolveAddr(addr);
  if (hp->first.empty() || net::IsIPLiteral(hp->first)) return addr;
  return net::JoinHostPort((*r)(hp->first), hp->second);
}

}  // namespace nv::transport
