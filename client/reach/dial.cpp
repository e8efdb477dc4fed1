/*
 * Supplies two ways to open a TCP connection, one bound to a named interface and one that follows
 * the routing table, plus an IPv4 lookup through the system resolver. Both dials go through
 * DialWith, which sets the time limit; they differ only in the socket options passed to it.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "client/reach/reach.h"
#include "common/gofmt.h"
#include "common/net/socket.h"

namespace nv::reach {
namespace {
constexpr auto kConnectLimit = std::chrono::seconds(12);

nv::Result<std::shared_ptr<net::FdConn>> DialWith(const rt::ContextPtr& ctx,
                                                  const std::string& address,
                                                  const net::DialOptions& opts) {
  // The dial ends at 12 seconds or with the caller's context, whichever comes first.
  auto [dctx, cancel] = rt::WithTimeout(ctx, kConnectLimit);
  auto c = net::DialTCP(address, dctx, opts);
  cancel();
  return c;
}
}  // namespace

nv::Result<Dial> PastTunnel(const std::string& iface) {
  // The interface must exist now; its name (not its index) is what the socket is bound to.
  if (if_nametoindex(iface.c_str()) == 0) {
    return Errorf("uplink {}: route ip+net: no such network interface", GoQuote(iface));
  }
  return Dial([iface](const rt::ContextPtr& ctx, const std::string&, const std::string& address) {
    net::DialOptions opts;
    // The name is captured by copy, so the returned Dial does not depend on the caller's string.
    opts.control = [iface](int fd) -> Error {
      if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                     static_cast<socklen_t>(iface.size())) != 0) {
        return Error::FromErrno("setsockopt", errno);
      }
      return {};
    };
    return DialWith(ctx, address, opts);
  });
}

Dial RoutedDial() {
  return [](const rt::ContextPtr& ctx, const std::string&, const std::string& address) {
    return DialWith(ctx, address, {});
  };
}

nv::Result<std::vector<std::string>> LookupIPv4(const rt::ContextPtr&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // An unknown name and a name without IPv4 addresses give the same message.
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Errorf("lookup {}: {}", host, why);
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  // The addresses are already copied out as text, so the list can go.
  freeaddrinfo(res);
  return out;
}

}  // namespace nv::reach
