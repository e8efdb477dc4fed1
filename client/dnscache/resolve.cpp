#include "client/dnscache/resolve.h"

#include "common/log.h"
#include "common/net/socket.h"

namespace nv::dnscache {

const std::vector<dohProvider>& dohProviders() {
  static const std::vector<dohProvider> providers = {
      {"https://cloudflare-dns.com/dns-query", {"1.1.1.1", "1.0.0.1"}},
      {"https://dns.google/resolve", {"8.8.8.8", "8.8.4.4"}},
  };
  return providers;
}

std::string Resolver::ResolveHost(const rt::ContextPtr& ctx, const std::string& host) {
  if (IsIP(host)) return host;
  if (cache_first_.load()) {
    std::string ip = opts_.cache->Lookup(host);
    if (!ip.empty()) {
      log::Printf(
          "norvane-debug: resolve: {} -> {} from last-known-good cache (tunnel down, its routes "
          "still in place)",
          host, ip);
      return ip;
    }
  }
  {
    // One limit for every DoH attempt together: a slow first provider leaves the others less.
    auto [doh_ctx, cancel] = rt::WithTimeout(ctx, opts_.doh_budget);
    for (const auto& p : opts_.providers) {
      for (const auto& pinned : p.ips) {
        auto ip = dohLookup(doh_ctx, pinned, p.endpoint, host);
        if (ip.ok() && !ip->empty()) {
          cancel();
          log::Printf("norvane-debug: resolve: {} -> {} via DoH {}", host, *ip, p.endpoint);
          opts_.cache->Remember(host, *ip);
          return *ip;
        }
      }
    }
    cancel();
  }
  {
    // From ctx itself: an exhausted DoH budget must not starve the system resolver.
    auto [sys_ctx, cancel] = rt::WithTimeout(ctx, opts_.system_timeout);
    auto addrs = opts_.system_lookup ? opts_.system_lookup(sys_ctx, host)
                                     : Result<std::vector<std::string>>(Error::New("no resolver"));
    cancel();
    if (addrs.ok() && !addrs->empty()) {
      const std::string& ip = addrs->front();
      log::Printf("norvane-debug: resolve: {} -> {} via system DNS (DoH unavailable)", host, ip);
      opts_.cache->Remember(host, ip);
      return ip;
    }
  }
  std::string ip = opts_.cache->Lookup(host);
  if (!ip.empty()) {
    log::Printf(
        "norvane-debug: resolve: {} -> {} from last-known-good cache (DoH and system DNS both "
        "failed)",
        host, ip);
    return ip;
  }
  log::Printf("norvane-debug: resolve: {} unresolved (DoH and system DNS both failed)", host);
  return host;
}

std::string Resolver::resolveAddr(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return addr;
  return net::JoinHostPort(ResolveHost(rt::Background(), hp->first), hp->second);
}

Resolver& DefaultResolver() {
  static Resolver resolver{ResolverOptions{}};
  return resolver;
}

}  // namespace nv::dnscache
