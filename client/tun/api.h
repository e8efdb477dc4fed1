// The package-level operations the client runtime calls, on the process-wide Host (real tools,
// system resolver, /run/norvane-tunnel/route-state.json). Code that wants another runner or
// state file builds its own Host and calls the same-named methods.
#pragma once

#include <string>
#include <vector>

#include "client/tun/host.h"

namespace nv::tun {

// A bad cidr comes back as an Error, for example "parse cidr: invalid CIDR address: bad". All five
// parameters are strings, so swapped arguments still compile; the IPv6 pair follows the IPv4 pair.
inline Error ConfigureInterface(const std::string& name, const std::string& cidr,
                                const std::string& gw, const std::string& cidr6,
                                const std::string& gw6) {
  return DefaultHost().ConfigureInterface(name, cidr, gw, cidr6, gw6);
}
inline Error RemoveClientIPv6(const std::string& name, const std::string& cidr) {
  return DefaultHost().RemoveClientIPv6(name, cidr);
}
// The lookup can fail, so check the Result with ok() before reading the Uplink.
inline Result<Host::Uplink> DefaultGateway() { return DefaultHost().DefaultGateway(); }
inline Result<Host::Uplink> DefaultGateway6() { return DefaultHost().DefaultGateway6(); }
// The parameters are the same six, in the same order, as in RemoveRoutes, and the first four match
// RepairRoutes, so one saved set of values serves all three calls.
inline Error AddRoutes(const std::string& tunName, const std::string& serverHost,
                       const std::string& origGW, const std::string& origIface,
                       const std::string& origGW6, const std::string& sessionGW6) {
  return DefaultHost().AddRoutes(tunName, serverHost, origGW, origIface, origGW6, sessionGW6);
}
inline Error AddSplitRoutes(const std::string& tunName, const std::vector<std::string>& cidrs) {
  return DefaultHost().AddSplitRoutes(tunName, cidrs);
}
// Returns nothing, so a caller cannot learn from this call whether a route was left behind.
inline void RemoveRoutes(const std::string& tunName, const std::string& serverHost,
                         const std::string& origGW, const std::string& origIface,
                         const std::string& origGW6, const std::string& sessionGW6) {
  DefaultHost().RemoveRoutes(tunName, serverHost, origGW, origIface, origGW6, sessionGW6);
}
// False for an empty tunName. The result is a bare bool, so a false carries no reason.
inline bool RepairRoutes(const std::string& tunName, const std::string& serverHost,
                         const std::string& origGW, const std::string& origIface) {
  return DefaultHost().RepairRoutes(tunName, serverHost, origGW, origIface);
}
// Wants the old gateway before the new one, but only the new interface; the two gateways swapped
// would still compile.
inline Error RefreshBypassGateway(const std::string& serverHost, const std::string& oldGW,
                                  const std::string& newGW, const std::string& newIface) {
  return DefaultHost().RefreshBypassGateway(serverHost, oldGW, newGW, newIface);
}
inline Error AddBypassHostRoute(const std::string& ip, const std::string& gw,
                                const std::string& iface) {
  return DefaultHost().AddBypassHostRoute(ip, gw, iface);
}
inline void RemoveBypassHostRoute(const std::string& ip, const std::string& gw,
                                  const std::string& iface) {
  DefaultHost().RemoveBypassHostRoute(ip, gw, iface);
}
inline std::string DescribeRoute(const std::string& ip) { return DefaultHost().DescribeRoute(ip); }
inline Error EnableKillSwitch(const std::string& tunDev, const std::string& serverHost) {
  return DefaultHost().EnableKillSwitch(tunDev, serverHost);
}
// Unlike EnableKillSwitch it takes no device or server, so the caller has nothing to keep for the
// undo.
inline void DisableKillSwitch() { DefaultHost().DisableKillSwitch(); }

}  // namespace nv::tun
