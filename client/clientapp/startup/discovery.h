// Server discovery: the fleet's list of tunnel servers, fetched with one GET (at start-up, or
// through the tunnel once a connection is up), filtered to the healthy servers that speak the
// client's transport, remembered in a per-user cache file for the next start and handed to the
// prober. Nothing here fails the client: a failed fetch logs and yields an empty list, which
// leaves the previous list in force; cache failures are silent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/probe/http.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::probe {
class Prober;
}

namespace nv::clientapp {

class TunnelStatus;

inline constexpr Duration discoveryHTTPTimeout = std::chrono::seconds(5);
// A larger answer is cut there and then fails to decode rather than filling memory.
inline constexpr size_t discoveryMaxBody = 4 << 20;
inline constexpr size_t serverListCacheMaxBytes = 1 << 20;
// The first refresh: attempts, and the pause after each one that obtained nothing.
inline constexpr int discoveryFirstAttempts = 90;
inline constexpr Duration discoveryRetryPause = std::chrono::seconds(2);

// What the operations reach outside the process; a default-made value is the production one.
struct DiscoveryEnv {
  // One GET with its time limit; empty: an HTTP client limited to discoveryHTTPTimeout.
  std::function<Result<probe::HTTPResponse>(const std::string& url)> get;
  std::string cachePath;       // empty: ServerListCachePath()
  rt::Clock* clock = nullptr;  // null: the system clock
};

// The healthy servers of the answer at url whose transport is empty or exactly want, in the
// fleet's order; empty (after one log line) when the request or the decoding fails.
std::vector<std::string> FetchServerList(const std::string& url, const std::string& want,
                                         const DiscoveryEnv& env = {});

// Replaces the cache file with the list (mode 0600) by an atomic rename. Does nothing for an
// empty list, and nothing when the path holds anything but a regular file of this user (a
// symbolic link included). Errors are ignored.
void SaveServerList(const std::vector<std::string>& list, const DiscoveryEnv& env = {});

// The cached list without its blank entries (the others unchanged); empty when the file is
// missing, unreadable, not a regular file of this user or not a JSON array of strings.
std::vector<std::string> LoadServerList(const DiscoveryEnv& env = {});

// True for a URL whose host carries the explicit port 7070: an endpoint that answers only
// through the tunnel, at the connection's gateway.
bool IsTunnelOnlyDiscovery(const std::string& raw);

// One refresh: through the current connection's gateway when there is one (a tunnel-only URL
// without one is not tried), then the prober's new list and the cache. True when a non-empty
// list was obtained. st and pr may be null.
bool refreshDiscoveryOnce(const std::shared_ptr<TunnelStatus>& st,
                          const std::shared_ptr<probe::Prober>& pr, const std::string& raw,
                          const std::string& want, const DiscoveryEnv& env = {});

// The refresh task: up to discoveryFirstAttempts tries discoveryRetryPause apart until one
// succeeds, then, with refreshSec > 0, one try every refreshSec seconds. Runs until ctx ends
// (production passes the never-ending background context).
void RefreshDiscovery(const std::shared_ptr<TunnelStatus>& st,
                      const std::shared_ptr<probe::Prober>& pr, const std::string& raw,
                      const std::string& want, int64_t refreshSec, const DiscoveryEnv& env = {},
                      const rt::ContextPtr& ctx = rt::Background());

// Starts RefreshDiscovery in a task of its own for the life of the process.
void StartRefreshDiscovery(std::shared_ptr<TunnelStatus> st, std::shared_ptr<probe::Prober> pr,
                           std::string raw, std::string want, int64_t refreshSec);

}  // namespace nv::clientapp
