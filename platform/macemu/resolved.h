// Split DNS for real: the dynamic-store entry that routes some domains to an overlay's DNS
// server (State:/Network/Service/norvane-tunnel-<utun>/DNS, with SupplementalMatchDomains) is
// also given to systemd-resolved as per-link DNS servers and routing-only domains ("~corp") on
// that interface, and taken back when the entry is removed. Where systemd-resolved does not run
// the store still records it, and standard error says once per entry that the names will not
// resolve.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/macemu/iproute.h"

namespace nv::macemu {

// After `set key`: hands dict's servers and domains to systemd-resolved when key is a tunnel's
// split entry and its interface exists.
void ApplySplitDNS(Env& env, AppletIO& io, const std::string& key,
                   const nlohmann::ordered_json& dict);
// After `remove key`: the interface's per-link settings go.
void RevertSplitDNS(Env& env, const std::string& key);

}  // namespace nv::macemu
