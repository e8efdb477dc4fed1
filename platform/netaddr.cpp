/*
 * Parses, prints and compares IP addresses, prefixes and dotted masks. ParsePrefix builds on
 * ParseIP, and PrefixContains on Masked, which clears host bits so that networks compare byte by
 * byte. Parsers report bad text through an empty optional, or -1 from MaskBits.
 */
#include "platform/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace nv::platform {

bool IPAddr::Is4Like() const {
  if (!v6) return true;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kMapped, 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!v6 || !Is4Like()) return *this;
  IPAddr r;
  // The IPv4 address is the last four bytes of the mapped form; r starts as IPv4 with no zone, so
  // the zone is dropped.
  std::memcpy(r.b.data(), b.data() + 12, 4);
  return r;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 100) return std::nullopt;
  IPAddr a;
  std::string str(s);
  // A colon decides the family, so a zone on an IPv4 address is never split off and inet_pton
  // rejects it.
  if (str.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, str.c_str(), a.b.data()) != 1) return std::nullopt;
    return a;
  }
  auto pct = str.find('%');
  if (pct != std::string::npos) {
    a.zone = str.substr(pct + 1);
    if (a.zone.empty()) return std::nullopt;
    str.resize(pct);
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, str.c_str(), a.b.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IPPrefix> ParsePrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIP(s.substr(0, slash));
  if (!addr || !addr->zone.empty()) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // Leading zeros are refused, so "/024" fails while "/0" passes.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || p != bits.data() + bits.size()) return std::nullopt;
  if (n < 0 || n > (addr->v6 ? 128 : 32)) return std::nullopt;
  return IPPrefix{*addr, n};
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix r = *this;
  int total = addr.v6 ? 16 : 4;
  for (int i = 0; i < total; i++) {
    // Counts the prefix bits left for byte i. For /17, byte 2 has 17 - 16 = 1 and keeps only its
    // top bit; byte 3 has -7 and becomes 0.
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    r.addr.b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(r.addr.b[i] & (0xff << (8 - keep)));
  }
  return r;
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::string DottedMask(int bits) {
  if (bits < 0 || bits > 32) return {};
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t m = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 0xff) + "." +
         std::to_string((m >> 8) & 0xff) + "." + std::to_string(m & 0xff);
}

int MaskBits(std::string_view dotted) {
  auto a = ParseIP(dotted);
  if (!a || a->v6) return -1;
  uint32_t m = a->V4();
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) bits++;
  uint32_t want = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  return m == want ? bits : -1;
}

bool PrefixContains(const IPPrefix& p, const IPAddr& a) {
  if (p.addr.v6 != a.v6) return false;
  IPPrefix q{a, p.bits};
  return q.Masked().addr.b == p.Masked().addr.b;
}

}  // namespace nv::platform
