// IP address and prefix text handling with Go's net/netip rules: canonical forms, IPv4-mapped
// IPv6 addresses count as IPv4 where Go's To4() would say so, no leading zeros in IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv::platform {

struct IPAddr {
  bool v6 = false;  // false: the first 4 bytes hold an IPv4 address
  std::array<uint8_t, 16> b{};
  std::string zone;  // IPv6 scope ("fe80::1%en0"), rarely set

  bool Is4() const { return !v6; }
  // IPv4, or an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4Like() const;
  IPAddr Unmap() const;
  // Dotted IPv4, RFC 5952 IPv6 (with %zone when set).
  std::string String() const;
  uint32_t V4() const { return (uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]; }
  bool operator==(const IPAddr& o) const { return v6 == o.v6 && b == o.b && zone == o.zone; }
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
  // The network address (host bits cleared).
  IPPrefix Masked() const;
  std::string String() const;
};

std::optional<IPAddr> ParseIP(std::string_view s);
std::optional<IPPrefix> ParsePrefix(std::string_view s);
// "255.255.255.0" for 24. bits outside 0..32 give an empty text.
std::string DottedMask(int bits);
// Prefix length of a contiguous dotted IPv4 mask, or -1.
int MaskBits(std::string_view dotted);
bool PrefixContains(const IPPrefix& p, const IPAddr& a);

}  // namespace nv::platform
