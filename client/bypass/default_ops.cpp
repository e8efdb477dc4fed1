// The bypass manager's hold on the host: host routes through the tun package, the system
// resolver, the kill switch's pass rules for what it routes direct, and what the guard reads.
#include <netdb.h>
#include <sys/socket.h>

#include "client/bypass/bypass.h"
#include "client/tun/host.h"
#include "platform/netaddr.h"

namespace nv::bypass {
namespace {

Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Error::New("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Ops DefaultOps() {
  Ops o;
  o.addRoute = [](const std::string& ip, const std::string& gw, const std::string& iface) {
    return tun::DefaultHost().AddBypassHostRoute(ip, gw, iface);
  };
  o.removeRoute = [](const std::string& ip, const std::string& gw, const std::string& iface) {
    tun::DefaultHost().RemoveBypassHostRoute(ip, gw, iface);
  };
  o.resolve = systemResolve;
  o.routedChanged = [](const std::vector<std::string>& routed) {
    tun::DefaultHost().SetDirectPass("bypass", routed);
  };
  o.localNets = LocalNetworks;
  // The servers the tunnel routes past itself, as its route state records them (a server given
  // by name is there as the addresses it resolved to).
  o.tunnelRoutes = [] {
    std::vector<std::string> out;
    auto st = tun::DefaultHost().readRouteState();
    if (!st) return out;
    for (const char* key : {"servers", "servers6"}) {
      auto it = st->find(key);
      if (it == st->end() || !it->is_array()) continue;
      for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
    return out;
  };
  return o;
}

}  // namespace nv::bypass
