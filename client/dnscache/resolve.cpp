/*
 * Turns a host name into an address by trying sources in a fixed order and stopping at the first
 * that answers. A literal or pinned address returns without any lookup; then come the cache if it
 * is preferred, DNS-over-HTTPS, the system resolver and the cache as last resort. Addresses found
 * over the network are remembered, which is what fills the cache for later failures. Pins are
 * guarded by a mutex and the cache preference is atomic, so both can change while other threads
 * resolve.
 */
#include "client/dnscache/resolve.h"

#include "common/log.h"
#include "common/strings.h"
#include "common/net/socket.h"

namespace nv::dnscache {

std::vector<dohProvider> parseDohProviders(std::string_view setting) {
  std::vector<dohProvider> out;
  size_t at = 0;
  while (at < setting.size()) {
    size_t end = setting.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) end = setting.size();
    const std::string entry(setting.substr(at, end - at));
    // For the last entry this lands one past the end of setting, which the loop condition accepts
    // as finished.
    at = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || !entry.starts_with("https://")) continue;
    dohProvider p{entry.substr(0, eq), {}};
    for (const std::string& ip : SplitCSV(std::string_view(entry).substr(eq + 1)))
      if (IsIP(ip)) p.ips.push_back(ip);
    if (!p.ips.empty()) out.push_back(std::move(p));
  }
  return out;
}

const std::vector<dohProvider>& dohProviders() {
  static const std::vector<dohProvider> providers = parseDohProviders(NV_CLIENT_DOH_PROVIDERS);
  return providers;
}

void Resolver::Pin(const std::string& host, const std::string& addr) {
  std::lock_guard<std::mutex> l(pin_mu_);
  if (addr.empty()) {
    pinned_.erase(host);
  } else {
    pinned_[host] = addr;
  }
}

// Returns a copy made under the lock, so a later Pin cannot change it in the caller's hands.
std::string Resolver::Pinned(const std::string& host) {
  std::lock_guard<std::mutex> l(pin_mu_);
  auto it = pinned_.find(host);
  return it == pinned_.end() ? "" : it->second;
}

std::string Resolver::ResolveHost(const rt::ContextPtr& ctx, const std::string& host) {
  if (IsIP(host)) return host;
  if (std::string ip = Pinned(host); !ip.empty()) {
    log::Printf(
        "norvane-debug: resolve: {} -> {} kept from the kill switch (its rules let no lookup out)",
        host, ip);
    return ip;
  }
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
    // A failed attempt is dropped without a log line and the next address is tried. Once the
    // shared budget is spent, dohLookup returns at once for each one left.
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

// There is no caller context here, so only the resolver's own limits bound the wait: by default 6
// s for DNS-over-HTTPS plus 5 s for the system resolver.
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
