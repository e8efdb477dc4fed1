// The bypass manager's hold on the host: host routes through the tun package, the system
// resolver, and the kill switch's pass rules for what it routes direct.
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
  return o;
}

}  // namespace nv::bypass
