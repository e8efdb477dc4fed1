// The interfaces, addresses and routes nv-macemu reads through `ip -j`, read straight from the
// kernel over rtnetlink instead: the same records, in the kernel's dump order, with the same
// entries left out (other routing tables, local/broadcast/multicast routes, cached clones).
// Each call opens its own socket in the calling thread's network namespace.
#pragma once

#include <vector>

#include "platform/macemu/iproute.h"

namespace nv::macemu {

Result<std::vector<Link>> ReadLinks();
Result<std::vector<RouteEntry>> ReadRoutes(bool v6, const std::vector<Link>& links);

}  // namespace nv::macemu
