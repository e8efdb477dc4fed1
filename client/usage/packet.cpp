/*
 * Reads addresses, protocol and TCP or UDP header fields out of one raw IP packet. The version
 * nibble selects the IPv4 or IPv6 reader, which fills in the addresses first and then hands the
 * bytes behind its headers to parseL4. That step returns early on a short header, which leaves the
 * ports at 0 without losing the packet.
 */
#include "client/usage/packet.h"

#include "platform/netaddr.h"

namespace nv::usage {
namespace {

std::string addrText(std::span<const uint8_t> b) {
  platform::IPAddr a;
  if (b.size() == 4) {
    std::copy(b.begin(), b.end(), a.b.begin());
  } else {
    a.v6 = true;
    std::copy(b.begin(), b.end(), a.b.begin());
  }
  return a.String();
}

void parseL4(packet& p, std::span<const uint8_t> seg) {
  auto u16 = [&](size_t o) { return uint16_t(seg[o] << 8 | seg[o + 1]); };
  if (p.proto == 6) {
    if (seg.size() < 20) return;
    p.srcPort = u16(0);
    p.dstPort = u16(2);
    p.seq = uint32_t(seg[4]) << 24 | uint32_t(seg[5]) << 16 | uint32_t(seg[6]) << 8 | seg[7];
    p.flags = seg[13];
    size_t off = size_t(seg[12] >> 4) * 4;
    // A data offset below 20 or past the segment leaves the payload empty but keeps ports,
    // sequence number and flags.
    if (off >= 20 && off <= seg.size()) p.payload = seg.subspan(off);
  } else if (p.proto == 17) {
    if (seg.size() < 8) return;
    p.srcPort = u16(0);
    p.dstPort = u16(2);
    p.payload = seg.subspan(8);
  }
}

std::optional<packet> parseIPv4(std::span<const uint8_t> b) {
  // The length counts 4-byte words: a first byte of 0x45 gives 5 * 4 = 20.
  size_t ihl = size_t(b[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > b.size()) return std::nullopt;
  packet p;
  p.proto = b[9];
  p.srcIP = addrText(b.subspan(12, 4));
  p.dstIP = addrText(b.subspan(16, 4));
  // The low 13 bits are the fragment offset. A later fragment starts inside the transport data, so
  // its first bytes must not be read as ports.
  if (((b[6] & 0x1f) << 8 | b[7]) != 0) return p;
  parseL4(p, b.subspan(ihl));
  return p;
}

std::optional<packet> parseIPv6(std::span<const uint8_t> b) {
  if (b.size() < 40) return std::nullopt;
  packet p;
  p.srcIP = addrText(b.subspan(8, 16));
  p.dstIP = addrText(b.subspan(24, 16));
  uint8_t next = b[6];
  size_t off = 40;
  for (int ext = 0;; ++ext) {
    if (next == 6 || next == 17 || next == 58) {
      p.proto = next;
      if (off <= b.size()) parseL4(p, b.subspan(off));
      return p;
    }
    // The fragment header, 44, also ends the walk, so even a first IPv6 fragment keeps no ports,
    // unlike in IPv4.
    bool known = next == 0 || next == 43 || next == 60 || next == 51 || next == 44;
    // An eighth extension header, an unknown one, or one that does not fit ends the walk.
    if (!known || next == 44 || ext >= 7 || off + 2 > b.size()) {
      p.proto = next;
      return p;
    }
    uint8_t following = b[off];
    // The authentication header, 51, counts 4-byte words minus 2, the others 8-byte units minus 1:
    // a length byte of 4 means 24 bytes for 51 and 40 for the rest.
    size_t len = next == 51 ? (size_t(b[off + 1]) + 2) * 4 : (size_t(b[off + 1]) + 1) * 8;
    off += len;
    next = following;
    if (off > b.size()) {
      p.proto = next;
      return p;
    }
  }
}

}  // namespace

std::optional<packet> parsePacket(std::span<const uint8_t> b) {
  if (b.size() < 20) return std::nullopt;
  switch (b[0] >> 4) {
    case 4:
      return parseIPv4(b);
    case 6:
      return parseIPv6(b);
    default:
      return std::nullopt;
  }
}

bool isIPv4Text(const std::string& ip) {
  auto a = platform::ParseIP(ip);
  return a && a->Is4Like();
}

}  // namespace nv::usage
