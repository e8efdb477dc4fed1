// Two watchers that guard a TUN session against failures the tunnel connection itself does not
// notice:
//  - watchDataPath: the tunnel is "connected" but the prober's reports keep failing, so nothing
//    reaches the service. It asks the session loop for a full reset (routes and DNS rebuilt) and
//    closes the live connection.
//  - watchOtherVPNDNS: another VPN sits beside the tunnel and the session left the system DNS
//    with it. When that VPN's DNS stops answering (paused, reconnecting), the session is told so
//    it can switch the system DNS to the tunnel's.
// Both run in a task of their own, never fail, and wait only on the injected clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/clientapp/api/status.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/dnscache/resolve.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"

namespace nv::clientapp {

using namespace std::chrono_literals;

// tunStallCheck (the data-path check period) lives in tun_run.h with the loop's other periods.
inline constexpr int64_t tunStalledReports = 2;     // report failures in a row that mean "dead"
inline constexpr Duration tunStallCooldown = 300s;  // least time between two forced resets

inline constexpr Duration otherVPNDNSEvery = 20s;   // check period while the DNS answers
inline constexpr Duration otherVPNDNSRetry = 3s;    // re-check delay after a failed check
inline constexpr Duration otherVPNDNSTimeout = 4s;  // limit of one check
inline constexpr int otherVPNDNSFails = 2;          // failed checks in a row that mean "dead"

// Names that always resolve through any working resolver, tried in this order. Spread over
// three operators so one provider's outage does not look like a dead resolver.
inline const std::vector<std::string> dnsCheckNames = {"www.apple.com", "www.google.com",
                                                       "www.cloudflare.com"};

// Runs until quit ends, checking every `check` on `clock`. st may be null (nothing to watch).
// A stall is tunStalledReports or more report failures in a row while the state is
// "connected"; it is acted on at most once per tunStallCooldown for the life of this call, so
// the pause spans reconnects.
void watchDataPath(const rt::ContextPtr& quit, TunnelStatus* st, Duration check,
                   rt::Clock& clock = rt::SystemClock());

// Runs until ctx ends or onDead has been called (at most once, in this task). `other` names the
// VPN beside the tunnel ("" when none: checks pause and the failure count restarts from zero);
// `answers` is one DNS check, given a context limited to otherVPNDNSTimeout (running into the
// limit counts as a failure). Checks come every `every` while they pass and `retry` after a
// failure; otherVPNDNSFails failures in a row call onDead with the VPN's name.
void watchOtherVPNDNS(const rt::ContextPtr& ctx, Duration every, Duration retry,
                      const std::function<std::string()>& other,
                      const std::function<Error(const rt::ContextPtr&)>& answers,
                      const std::function<void(const std::string&)>& onDead,
                      rt::Clock& clock = rt::SystemClock());

// Empty at the first name that lookup resolves to at least one address; otherwise the error of
// the last name tried ("<name>: no addresses" for an empty answer). Stops early when ctx ends.
Error resolvesAny(const rt::ContextPtr& ctx, const dnscache::SystemLookup& lookup,
                  const std::vector<std::string>& names);

// resolvesAny with the system resolver and dnsCheckNames. Returns as soon as ctx ends, with a
// lookup error wrapping ctx's error, even while the system resolver is still busy.
Error systemDNSAnswers(const rt::ContextPtr& ctx);

}  // namespace nv::clientapp
