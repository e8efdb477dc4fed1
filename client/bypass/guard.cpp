/*
 * Decides whether an address may be routed directly past the tunnel, and builds the network lists
 * that decision reads. Prefixes turns mixed texts into prefixes for a Guard, and LocalNetworks
 * supplies such texts from the host's interfaces. Refusal then tests one address against the fixed
 * special ranges, the tunnel's networks and the host's own, in that order, and the first match
 * gives the reason. IPv4 written as mapped IPv6 is brought to plain IPv4 on both sides before
 * comparing.
 */
#include "client/bypass/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "common/net/socket.h"

namespace nv::bypass {
namespace {

using platform::IPAddr;
using platform::IPPrefix;

std::optional<IPAddr> unmapped(std::string_view s) {
  auto a = platform::ParseIP(s);
  if (!a) return std::nullopt;
  return a->Is4Like() ? a->Unmap() : *a;
}

IPPrefix prefix(std::string_view cidr) { return *platform::ParsePrefix(cidr); }

// Ranges that are never a host on the far side of the uplink, with what the log calls them.
struct Special {
  IPPrefix net;
  const char* what;
};
const std::vector<Special>& specials() {
  static const std::vector<Special> s = {
      {prefix("0.0.0.0/8"), "unspecified"},
      {prefix("127.0.0.0/8"), "loopback"},
      {prefix("169.254.0.0/16"), "link-local"},
      {prefix("224.0.0.0/4"), "multicast"},
      {prefix("240.0.0.0/4"), "broadcast or reserved"},
      {prefix("::/128"), "unspecified"},
      {prefix("::1/128"), "loopback"},
      {prefix("fe80::/10"), "link-local"},
      {prefix("ff00::/8"), "multicast"},
  };
  return s;
}

bool within(const std::vector<IPPrefix>& nets, const IPAddr& a) {
  for (const auto& n : nets) {
    IPPrefix p = n;
    if (p.addr.Is4Like()) p = IPPrefix{p.addr.Unmap(), p.addr.v6 ? std::max(0, p.bits - 96) : p.bits};
    if (platform::PrefixContains(p, a)) return true;
  }
  return false;
}

}  // namespace

std::string Refusal(const std::string& ip, const Guard& g) {
  auto a = unmapped(ip);
  if (!a || !a->zone.empty()) return "not an address";
  for (const auto& s : specials()) {
    if (platform::PrefixContains(s.net, *a)) return s.what;
  }
  if (within(g.tunnel, *a)) return "the tunnel depends on it";
  if (within(g.local, *a)) return "on a network of this host";
  return "";
}

std::vector<IPPrefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<IPPrefix> out;
  for (const auto& t : texts) {
    if (auto p = platform::ParsePrefix(t)) {
      out.push_back(p->Masked());
      continue;
    }
    std::string host = t;
    if (auto hp = net::SplitHostPort(t); hp.ok()) host = hp->first;
    if (auto a = platform::ParseIP(host); a && a->zone.empty()) {
      out.push_back(IPPrefix{*a, a->v6 ? 128 : 32});
    }
  }
  return out;
}

std::vector<std::string> LocalNetworks() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (fam == AF_INET) {
      ::inet_ntop(fam, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      bits = __builtin_popcount(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    } else {
      ::inet_ntop(fam, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
      for (uint8_t b : reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr) {
        bits += __builtin_popcount(b);
      }
    }
    out.push_back(std::string(buf) + "/" + std::to_string(bits));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace nv::bypass
