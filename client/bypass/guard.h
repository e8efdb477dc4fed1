// Which addresses may get a direct route past the tunnel. The addresses come from DNS answers
// of a zone the user does not control (anything under a bypassed domain), so one answer must not
// be able to take the tunnel's own traffic out of it: its resolver, its servers, its own and its
// overlay networks, or anything that is not an ordinary unicast host somewhere beyond the uplink.
#pragma once

#include <string>
#include <vector>

#include "platform/netaddr.h"

namespace nv::bypass {

struct Guard {
  // What the tunnel depends on: its resolvers, servers, tunnel and overlay networks.
  std::vector<platform::IPPrefix> tunnel;
  // The networks of this host's own interfaces (the uplink's among them).
  std::vector<platform::IPPrefix> local;
};

// Why ip must not be routed past the tunnel, or "" when it may: only a global unicast address
// outside every network of the guard qualifies. Text that is not an address is refused too.
std::string Refusal(const std::string& ip, const Guard& g);

// Addresses ("1.2.3.4", "1.2.3.4:53", "[::1]:53") as host prefixes and CIDRs as networks;
// anything else (a host name) is skipped.
std::vector<platform::IPPrefix> Prefixes(const std::vector<std::string>& texts);

// The networks of every address configured on this host's interfaces, as CIDRs.
std::vector<std::string> LocalNetworks();

}  // namespace nv::bypass
