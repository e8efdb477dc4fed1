// Host resolution for dialing tunnel servers. The system resolver is the least trusted source:
// while a TUN session owns the host's DNS, or its routes outlive a dropped tunnel, or the
// network filters DNS, its answer may be missing or wrong. So ResolveHost asks public
// DNS-over-HTTPS resolvers first (at fixed addresses, so finding them needs no DNS), then the
// system resolver, then the last-known-good cache; when all fail it returns the name itself
// and lets the dial report the failure.
//
// Transports call ResolveHost/resolveAddr of the process-wide resolver; tests build their own
// Resolver with injected providers, system lookup, cache and limits.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/dnscache/cache.h"
#include "common/error.h"
#include "common/rt/context.h"

namespace nv::dnscache {

using namespace std::chrono_literals;

struct dohProvider {
  std::string endpoint;          // https URL of the JSON API
  std::vector<std::string> ips;  // addresses to connect to, in order; the URL's host is not
                                 // looked up
};

// The providers this build was configured with (NV_CLIENT_DOH_PROVIDERS; by default Cloudflare's
// then Google's public resolver). An empty setting leaves DNS-over-HTTPS out.
const std::vector<dohProvider>& dohProviders();
// "URL=address,address URL=address" as the build setting writes it; an entry without an https
// URL or without an address is left out.
std::vector<dohProvider> parseDohProviders(std::string_view setting);

// The system resolver: the addresses of host (IPv4 and IPv6), or an error. Must give up when
// ctx is done.
using SystemLookup =
    std::function<Result<std::vector<std::string>>(const rt::ContextPtr& ctx, const std::string&)>;
SystemLookup systemLookup();

inline constexpr Duration dohBudget = 6s;  // all DNS-over-HTTPS attempts of one resolution
inline constexpr Duration dohRequestTimeout = 5s;
inline constexpr Duration systemResolverTimeout = 5s;

struct ResolverOptions {
  std::vector<dohProvider> providers = dohProviders();
  SystemLookup system_lookup = systemLookup();
  Cache* cache = &Default();
  Duration doh_budget = dohBudget;
  Duration doh_request_timeout = dohRequestTimeout;
  Duration system_timeout = systemResolverTimeout;
  // Trust anchors (PEM) for the DoH endpoints; empty means the system's trust store.
  std::string ca_pem;
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions opts) : opts_(std::move(opts)) {}

  // An address for host, or host unchanged. Never fails; safe to call from many threads.
  std::string ResolveHost(const rt::ContextPtr& ctx, const std::string& host);
  // "host:port" with the host resolved (IPv6 results bracketed); addr unchanged when it has no
  // port.
  std::string resolveAddr(const std::string& addr);
  // One DNS-over-HTTPS question for host's A record, sent to `pinned` (at the URL's port)
  // while the URL, TLS server name and certificate check keep the endpoint's host name.
  Result<std::string> dohLookup(const rt::ContextPtr& ctx, const std::string& pinned,
                                const std::string& endpoint, const std::string& host);
  // While set, a cached answer is used before any network lookup (the tunnel is down but its
  // routes are still in place, so lookups would go into a dead tunnel).
  void SetCacheFirst(bool on) { cache_first_.store(on); }
  // While the kill switch lets only the server's address through, no lookup can leave: host
  // resolves to addr, the address the rules were loaded with, before any other source. An empty
  // addr ends that.
  void Pin(const std::string& host, const std::string& addr);
  std::string Pinned(const std::string& host);

 private:
  ResolverOptions opts_;
  std::atomic<bool> cache_first_{false};
  std::mutex pin_mu_;
  std::map<std::string, std::string> pinned_;
};

// The process-wide resolver (default providers, system resolver, cache file).
Resolver& DefaultResolver();
inline std::string ResolveHost(const rt::ContextPtr& ctx, const std::string& host) {
  return DefaultResolver().ResolveHost(ctx, host);
}
inline std::string resolveAddr(const std::string& addr) {
  return DefaultResolver().resolveAddr(addr);
}
inline void SetCacheFirst(bool on) { DefaultResolver().SetCacheFirst(on); }

}  // namespace nv::dnscache
