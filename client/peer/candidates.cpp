/*
 * Collects the addresses under which this host may be reached, and takes the host and port out of
 * a coordination URL. hostCandidates walks the interfaces, drops the unsuitable ones by flag, name
 * and address, and joins each remaining IP with the caller's port. IPs travel as raw bytes in
 * network order, and their length alone, 4 or 16, tells the family. The URL functions both start
 * from authority, so scheme, path and user part are gone before a port is looked for.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "client/peer/discover.h"
#include "common/net/socket.h"

namespace nv::peer {
namespace {

// Tunnel and virtual interfaces never give a candidate.
constexpr std::string_view kTunnelIface[] = {"utun",   "tun",    "tap",  "wg",   "zt",   "feth",
                                             "ipsec",  "ppp",    "gif",  "stf",  "awdl", "llw",
                                             "bridge", "docker", "veth", "vmnet"};

// Compares by prefix, so "utun3" and "docker0" match. A name shorter than a prefix is compared
// whole and does not match.
bool tunnelIface(std::string_view name) {
  return std::any_of(std::begin(kTunnelIface), std::end(kTunnelIface),
                     [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

// The caller must have checked the family: whatever is not AF_INET is read as an IPv6 address.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {a, a + 4};
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  return {a, a + 16};
}

std::string ipText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(s);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 4);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    // An IPv4-mapped address is the IPv4 address.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return std::vector<uint8_t>(buf + 12, buf + 16);
    return std::vector<uint8_t>(buf, buf + 16);
  }
  return std::nullopt;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  auto bits = s.substr(slash + 1);
  // Digits alone rule out a sign or blanks, and at most three of them keep stoi below from
  // throwing.
  if (!ip || bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(bits));
  if (n > int(ip->size() * 8)) return std::nullopt;
  IPNet net{*ip, n};
  for (size_t i = 0; i < net.addr.size(); ++i) {
    // keep is how many of this byte's bits belong to the prefix. For /20 the third byte has 20 -
    // 16 = 4, and 0xff00 >> 4 cut to 8 bits is 0xf0; 8 gives 0xff and 0 gives 0x00.
    int keep = std::clamp(n - int(i * 8), 0, 8);
    net.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return net;
}

bool IPNet::Contains(const std::vector<uint8_t>& ip) const {
  if (ip.size() != addr.size()) return false;
  for (size_t i = 0; i < addr.size(); ++i) {
    int keep = std::clamp(bits - int(i * 8), 0, 8);
    auto mask = static_cast<uint8_t>(0xff00 >> keep);
    if ((ip[i] & mask) != addr[i]) return false;
  }
  return true;
}

bool usableIP(const std::vector<uint8_t>& ip, const std::optional<IPNet>& overlay) {
  if (ip.size() == 4) {
    if (ip[0] == 127 || (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0)) return false;
    // The top four bits 1110 cover first bytes 224 to 239.
    if ((ip[0] & 0xf0) == 224) return false;         // multicast
    if (ip[0] == 169 && ip[1] == 254) return false;  // link-local
  } else if (ip.size() == 16) {
    static constexpr uint8_t kZero[16] = {};
    if (std::memcmp(ip.data(), kZero, 16) == 0) return false;
    if (std::memcmp(ip.data(), kZero, 15) == 0 && ip[15] == 1) return false;
    if (ip[0] == 0xff) return false;                            // multicast, link-local ones too
    // Ten bits are fixed, fe80::/10, so the second byte runs from 0x80 to 0xbf.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local unicast
  } else {
    return false;
  }
  return !(overlay && overlay->Contains(ip));
}

std::vector<std::string> orderCandidates(std::vector<std::string> list) {
  std::stable_partition(list.begin(), list.end(),
                        [](const std::string& s) { return !s.empty() && s[0] == '['; });
  return list;
}

std::vector<std::string> hostCandidates(int port, const std::optional<IPNet>& overlay) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure looks the same to the caller as a host without usable addresses: an empty list.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so this test must come before the
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (tunnelIface(i->ifa_name)) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto ip = bytesOf(i->ifa_addr);
    if (!usableIP(ip, overlay)) continue;
    out.push_back(net::JoinHostPort(ipText(ip), std::to_string(port)));
  }
  ::freeifaddrs(list);
  return out;
}

std::string stripScheme(std::string_view url) {
  if (url.substr(0, 8) == "https://") return std::string(url.substr(8));
  if (url.substr(0, 7) == "http://") return std::string(url.substr(7));
  return std::string(url);
}

namespace {
// "host:port" of a URL: the part after the scheme up to the first "/", "?" or "#", without a
// user part.
std::string authority(std::string_view url) {
  std::string rest = stripScheme(url);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}
}  // namespace

// The port is read from the authority alone, so a path after it (".../api") never hides it.
std::string udpPort(std::string_view coordURL) {
  auto hp = net::SplitHostPort(authority(coordURL));
  if (!hp || hp->second.empty()) return "9998";
  return hp->second;
}

std::string urlHost(std::string_view coordURL) {
  std::string a = authority(coordURL);
  if (auto hp = net::SplitHostPort(a)) return hp->first;
  // An IPv6 host without a port, "[2001:db8::1]", loses its brackets here when the split above
  // yields nothing.
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') return a.substr(1, a.size() - 2);
  return a;
}

}  // namespace nv::peer
