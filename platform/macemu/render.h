// The macOS text layouts that the client parses: `netstat -rn` tables and `route -n get`.
// Pure functions over the kernel's state, so the layouts are pinned by golden tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/macemu/iproute.h"

namespace nv::macemu {

// macOS's netstat spelling of an IPv4 network: class-trimmed octets plus "/bits" when the
// mask is not the class mask ("0/1", "128.0/1", "192.168.1", "10.8/24").
std::string NetName4(uint32_t addr, int bits);
// Destination column of one route ("default", a host address, a network).
std::string DestColumn(const RouteEntry& r);
std::string GatewayColumn(const RouteEntry& r);
std::string FlagsColumn(const RouteEntry& r);

// One family's section of `netstat -rn` ("Internet:" or "Internet6:" and its rows), without
// the "Routing tables" heading.
std::string RenderNetstatSection(bool v6, const std::vector<RouteEntry>& routes);
std::string RenderNetstat(const std::vector<RouteEntry>* v4, const std::vector<RouteEntry>* v6);

// The route a destination takes (longest prefix in the main table, lowest metric first), or
// nullopt. dest "default" asks for the default route itself.
std::optional<RouteEntry> LookupRoute(const std::vector<RouteEntry>& routes,
                                      const std::string& dest);
// `route -n get` output for the route r that `dest` matched.
std::string RenderRouteGet(const std::string& dest, const RouteEntry& r, int mtu);

}  // namespace nv::macemu
