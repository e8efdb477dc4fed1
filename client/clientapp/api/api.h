// The loopback HTTP API the application polls: /status, /bandwidth, /usage, /reach and, when
// the mesh peer manager runs, /peers. Every answer is computed from the shared records at the
// time of the request; the API keeps no state of its own. Handlers only read (atomic loads and
// snapshots their owners build under their own locks), so they run concurrently with each other
// and with the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/clientapp/api/api_server.h"
#include "client/clientapp/api/status.h"
#include "client/reach/reach.h"
#include "common/rt/time.h"

namespace nv::tunnel {
struct ByteCounters;
}
namespace nv::hostnet {
class UsageTracker;
}

namespace nv::clientapp {

// One mesh peer link as /peers shows it. LastSeen is the zero Time when nothing was received.
struct PeerStatSnapshot {
  std::string PeerIP;
  std::string Via;       // "direct" when alive, else "server"
  std::string Endpoint;  // "ip:port", only when alive
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  Time LastSeen{};
  bool Alive = false;
};

// Process-wide values the TUN session sets when it starts and clears when it ends: the
// interface that carried the default route before the tunnel, and the -kill-switch setting.
void SetUplinkIface(std::string iface);
std::string UplinkIface();
void SetKillSwitchOn(bool on);
bool KillSwitchOn();
// The resolvers the host used before the session took its DNS over (set with the uplink, empty
// outside a session): the direct path of /reach asks them, since during an outage the system
// resolver is the tunnel's and answers nothing.
void SetUplinkResolvers(std::vector<std::string> servers);
std::vector<std::string> UplinkResolvers();

// What /reach depends on; DefaultReachEnv gives the process-wide values and real network.
// /reach calls that may run at once; one more is answered 429 with an error object.
inline constexpr int kMaxReachCalls = 2;

struct ReachEnv {
  std::function<std::string()> uplinkIface;
  std::function<bool()> killSwitchOn;
  std::function<nv::Result<reach::Dial>(const std::string& iface)> pastTunnel;
  reach::Dial tunnel;
  reach::Lookup lookup;
  // The direct path's lookup for the uplink interface; empty: `lookup`.
  std::function<reach::Lookup(const std::string& iface)> directLookup;
  // False in SOCKS mode, which never has a session to check past: the refusal says so.
  bool tunMode = true;
};
ReachEnv DefaultReachEnv();

APIHandler StatusHandler(std::shared_ptr<TunnelStatus> status);
APIHandler BandwidthHandler(std::shared_ptr<tunnel::ByteCounters> counters);
// A null tracker serves the empty document (it exists in every mode but is fed only by TUN).
APIHandler UsageHandler(std::shared_ptr<hostnet::UsageTracker> tracker);
APIHandler PeersHandler(std::function<std::vector<PeerStatSnapshot>()> snapshot);
APIHandler handleReach(ReachEnv env);

// The documents, exposed for tests.
std::string ReachResultsJSON(const std::vector<reach::Result>& results);
std::string ErrorJSON(const std::string& text);
std::string PeersJSON(std::vector<PeerStatSnapshot> peers);
// RFC 3339 in UTC to the second ("2024-05-01T10:00:00Z").
std::string FormatUTCSeconds(int64_t unixNs);
// RFC 3339 with up to nine fraction digits in local time; the zero Time is 0001-01-01T00:00:00Z.
std::string FormatLocalNano(Time t);

struct APIDeps {
  std::shared_ptr<TunnelStatus> status;
  std::shared_ptr<tunnel::ByteCounters> counters;
  std::shared_ptr<hostnet::UsageTracker> tracker;
  // Set only when the peer manager runs; /peers is registered only then.
  std::function<std::vector<PeerStatSnapshot>()> peers;
  ReachEnv reach = DefaultReachEnv();
};

void RegisterHandlers(APIServer& srv, const APIDeps& deps);

// Listens on addr and serves the API in a task of its own for the life of the process,
// logging "stats: listening on %s" with the bound address. A failure to listen is logged
// ("stats: listen %s: %v") and gives null: the client runs on without the API.
std::shared_ptr<APIServer> StartStatusAPI(const std::string& addr, APIDeps deps);

// The start-up's form, under the rule of the other listeners: an address that cannot be bound
// is an error that ends the start ("<option>: listen <addr>: <reason>"), and one reachable from
// other machines is logged once, since nothing on the API asks for a password. option names
// the option the address came from ("stats-addr" or "status-addr").
Result<std::shared_ptr<APIServer>> ListenStatusAPI(std::string_view option,
                                                   const std::string& addr, APIDeps deps);

}  // namespace nv::clientapp
