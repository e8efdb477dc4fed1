/*
 * Opens listeners for the local entry points and logs when one can be reached from other machines.
 * ListenEntryPoint refuses a bare port before it listens, then judges the address really bound,
 * not the one asked for. RunSOCKS uses the same two helpers around a listen of its own.
 */
#include "client/clientapp/localproxy/listen.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/gofmt.h"
#include "common/log.h"

namespace nv::clientapp {
namespace {

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::string MissingHostHint(std::string_view what, std::string_view addr) {
  bool digits = !addr.empty() &&
                std::all_of(addr.begin(), addr.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return "";
  return fmt::format(
      "{}: {} names a port but no host: write 127.0.0.1:{} to listen on this machine only", what,
      GoQuote(addr), addr);
}

void WarnIfNetworkReachable(std::string_view what, const net::Addr& bound) {
  auto hp = net::SplitHostPort(bound.address);
  // An address that can't be split is warned about too, and so is an empty host, which parses as
  // neither IPv4 nor IPv6.
  if (hp.ok() && IsLoopbackHost(hp->first)) return;
  log::Printf(
      "{}: {} is reachable from the network without authentication — bind 127.0.0.1 to keep it "
      "to this machine",
      what, bound.address);
}

Result<std::shared_ptr<net::TcpListener>> ListenEntryPoint(std::string_view what,
                                                           const std::string& addr) {
  if (std::string hint = MissingHostHint(what, addr); !hint.empty()) return Error::New(hint);
  auto ln = net::TcpListener::Listen(addr, net::ListenFor::kRelays);
  if (!ln.ok()) return Error::Wrap(std::string(what), ln.error());
  std::shared_ptr<net::TcpListener> listener = std::move(*ln);
  WarnIfNetworkReachable(what, listener->LocalAddr());
  return listener;
}

}  // namespace nv::clientapp
