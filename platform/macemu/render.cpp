/*
 * Formats route entries as netstat and route text, and picks the route for a destination.
 * DestPrefix is the common base: the destination column, the host flag, the lookup and the mask
 * output all read a route's destination through it. A destination it cannot parse is printed
 * unchanged in the table and skipped by the lookup. LookupRoute yields the entry that
 * RenderRouteGet prints.
 */
#include "platform/macemu/render.h"

#include <fmt/format.h>

#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

using platform::IPAddr;
using platform::IPPrefix;
using platform::ParseIP;
using platform::ParsePrefix;

// The class comes from the top bits: 0 gives /8, 10 gives /16, and the rest, multicast included,
// gives /24.
uint32_t ClassMask(uint32_t a) {
  if ((a & 0x80000000u) == 0) return 0xff000000u;
  if ((a & 0xc0000000u) == 0x80000000u) return 0xffff0000u;
  return 0xffffff00u;
}

// The destination as a prefix ("default" is /0).
std::optional<IPPrefix> DestPrefix(const RouteEntry& r) {
  if (r.dst == "default") {
    IPPrefix p;
    // The word "default" carries no family, so it is taken from the route.
    p.addr.v6 = r.v6;
    return p;
  }
  if (auto p = ParsePrefix(r.dst)) return p;
  // A bare address is a host route, so it gets the full length.
  if (auto a = ParseIP(r.dst)) return IPPrefix{*a, a->v6 ? 128 : 32};
  return std::nullopt;
}

bool IsHost(const RouteEntry& r) {
  auto p = DestPrefix(r);
  return p && p->bits == (p->addr.v6 ? 128 : 32);
}

}  // namespace

std::string NetName4(uint32_t i, int bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits.
  uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  uint32_t dmask = ClassMask(i);
  auto c = [](uint32_t x) { return x & 0xff; };
  std::string line;
  if (dmask == 0xff000000u && (i & 0x00ffffffu) == 0) {
    line = fmt::format("{}", c(i >> 24));
  } else if ((dmask == 0xff000000u || dmask == 0xffff0000u) && (i & 0x0000ffffu) == 0) {
    line = fmt::format("{}.{}", c(i >> 24), c(i >> 16));
  } else if ((i & 0xffu) == 0) {
    line = fmt::format("{}.{}.{}", c(i >> 24), c(i >> 16), c(i >> 8));
  } else {
    line = fmt::format("{}.{}.{}.{}", c(i >> 24), c(i >> 16), c(i >> 8), c(i));
  }
  if (mask != 0 && mask != dmask) line += fmt::format("/{}", bits);
  return line;
}

std::string DestColumn(const RouteEntry& r) {
  auto p = DestPrefix(r);
  if (!p) return r.dst;
  if (p->bits == 0) return "default";
  if (!p->addr.v6) {
    // Hosts bypass NetName4, which would trim trailing zero octets from an address such as
    // 10.0.0.0.
    if (p->bits == 32) return p->addr.String();
    return NetName4(p->Masked().addr.V4(), p->bits);
  }
  if (p->bits == 128) return p->addr.String();
  return p->Masked().String();
}

std::string GatewayColumn(const RouteEntry& r) {
  if (r.gateway.empty()) return fmt::format("link#{}", r.ifindex);
  auto a = ParseIP(r.gateway);
  // Tests for fe80::/10: the first byte is fe and the top two bits of the second are 10.
  // Link-local gateways get their interface, as in "fe80::1%wlan0".
  if (a && a->v6 && a->b[0] == 0xfe && (a->b[1] & 0xc0) == 0x80 && !r.dev.empty()) {
    return r.gateway + "%" + r.dev;
  }
  return r.gateway;
}

std::string FlagsColumn(const RouteEntry& r) {
  std::string f = "U";
  if (!r.gateway.empty()) f += "G";
  if (IsHost(r)) f += "H";
  if (r.type == "unreachable" || r.type == "prohibit") f += "R";
  // An empty protocol counts as static too.
  if (r.protocol != "kernel") f += "S";
  if (r.type == "blackhole") f += "B";
  if (r.ifscope) f += "I";
  return f;
}

std::string RenderNetstatSection(bool v6, const std::vector<RouteEntry>& routes) {
  // 39 is the length of a fully written IPv6 address: 32 digits and 7 colons.
  int w = v6 ? 39 : 18;
  std::string out = v6 ? "Internet6:\n" : "Internet:\n";
  out += fmt::format("{:<{}} {:<{}} {:<10} {:>8} {}\n", "Destination", w, "Gateway", w, "Flags",
                     "Netif", "Expire");
  for (const auto& r : routes) {
    out += fmt::format("{:<{}} {:<{}} {:<10} {:>8}\n", DestColumn(r), w, GatewayColumn(r), w,
                       FlagsColumn(r), r.dev);
  }
  return out;
}

std::string RenderNetstat(const std::vector<RouteEntry>* v4, const std::vector<RouteEntry>* v6) {
  std::string out = "Routing tables\n";
  // A null pointer leaves the family out, while an empty list still prints its headings.
  if (v4) out += "\n" + RenderNetstatSection(false, *v4);
  if (v6) out += "\n" + RenderNetstatSection(true, *v6);
  return out;
}

std::optional<RouteEntry> LookupRoute(const std::vector<RouteEntry>& routes,
                                      const std::string& dest) {
  const RouteEntry* best = nullptr;
  // Starting at -1 lets a /0 route win and ensures best is set before its metric is read. On equal
  // length and metric the earlier route stays.
  int best_bits = -1;
  std::optional<IPAddr> addr;
  if (dest != "default") {
    addr = ParseIP(dest);
    if (!addr) return std::nullopt;
  }
  for (const auto& r : routes) {
    if (r.ifscope || !r.type.empty()) continue;
    auto p = DestPrefix(r);
    if (!p) continue;
    if (dest == "default") {
      if (p->bits != 0) continue;
    } else if (!platform::PrefixContains(*p, *addr)) {
      continue;
    }
    if (p->bits > best_bits || (p->bits == best_bits && r.metric < best->metric)) {
      best = &r;
      best_bits = p->bits;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string RenderRouteGet(const std::string& dest, const RouteEntry& r, int mtu) {
  auto p = DestPrefix(r);
  std::string out;
  out += fmt::format("   route to: {}\n", dest);
  if (p && p->bits == 0) {
    out += "destination: default\n";
    out += "       mask: default\n";
  } else if (p) {
    out += fmt::format("destination: {}\n", p->Masked().addr.String());
    if (!IsHost(r)) {
      std::string mask = platform::DottedMask(p->bits);
      if (p->addr.v6) {
        IPAddr m;
        m.v6 = true;
        for (int i = 0; i < 16; i++) {
          int keep = p->bits - i * 8;
          // For /20 the bytes keep 20, 12, 4 and -4 bits, giving ff, ff, f0 and 00. The cast drops
          // the bits shifted above the byte.
          m.b[i] = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
        }
        mask = m.String();
      }
      out += fmt::format("       mask: {}\n", mask);
    }
  }
  if (!r.gateway.empty()) out += fmt::format("    gateway: {}\n", GatewayColumn(r));
  out += fmt::format("  interface: {}\n", r.dev);
  std::string flags = "<UP";
  if (!r.gateway.empty()) flags += ",GATEWAY";
  if (IsHost(r)) flags += ",HOST";
  flags += ",DONE";
  if (r.protocol != "kernel") flags += ",STATIC";
  flags += ">";
  out += fmt::format("      flags: {}\n", flags);
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  out +=
      fmt::format("{:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8} {:>10}\n", 0, 0, 0, 0, 0, 0, mtu, 0);
  return out;
}

}  // namespace nv::macemu
