// Packet builders for the accounting tests: IPv4 TCP and UDP with the fields the tracker reads
// (checksums are not computed; nothing here checks them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netaddr.h"

namespace nv::usage::testpkt {

using Bytes = std::vector<uint8_t>;

// Prepends a 20-byte header without options. src and dst must be IPv4 text, since the parse
// results are dereferenced directly and four bytes of each are copied.
inline Bytes ipv4(uint8_t proto, const std::string& src, const std::string& dst,
                  const Bytes& l4) {
  Bytes b(20, 0);
  b[0] = 0x45;
  size_t total = 20 + l4.size();
  // Big-endian total length: a 1000-byte TCP payload gives 1040, stored as 0x04 0x10. Totals above
  // 65535 would lose their high bits.
  b[2] = uint8_t(total >> 8);
  b[3] = uint8_t(total);
  b[8] = 64;
  b[9] = proto;
  auto s = platform::ParseIP(src), d = platform::ParseIP(dst);
  std::copy_n(s->b.begin(), 4, b.begin() + 12);
  std::copy_n(d->b.begin(), 4, b.begin() + 16);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes tcp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                 uint32_t seq, uint8_t flags, const Bytes& payload = {}) {
  Bytes t(20, 0);
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  // The data offset sits in the high four bits: 5 words of 4 bytes, so the payload starts at byte
  // 20.
  t[12] = 5 << 4;
  t[13] = flags;
  t.insert(t.end(), payload.begin(), payload.end());
  return ipv4(6, src, dst, t);
}

inline Bytes udp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                 const Bytes& payload) {
  Bytes u(8, 0);
  u[0] = uint8_t(sport >> 8);
  u[1] = uint8_t(sport);
  u[2] = uint8_t(dport >> 8);
  u[3] = uint8_t(dport);
  // The UDP length covers its own 8-byte header, so an empty payload still gives 8.
  u[4] = uint8_t((8 + payload.size()) >> 8);
  u[5] = uint8_t(8 + payload.size());
  u.insert(u.end(), payload.begin(), payload.end());
  return ipv4(17, src, dst, u);
}

inline Bytes fromHex(const std::string& h) {
  Bytes b;
  // The bound drops an unpaired last digit: "0a1" yields the single byte 0x0a.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// A DNS message: id, flags, one question, and A/CNAME answers (name compression not used).
struct rr {
  std::string owner;
  uint16_t type;
  Bytes data;
};
// Writes each label behind its length and ends with a zero: "a.bc" becomes 1 a 2 b c 0, and an
// empty name just the zero. Labels must stay under 64 bytes, because the top two bits of a length
// byte mark a compression pointer.
inline void putName(Bytes& b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
}
inline Bytes dnsMsg(uint16_t id, bool response, const std::string& q, const std::vector<rr>& ans) {
  Bytes b = {uint8_t(id >> 8), uint8_t(id), uint8_t(response ? 0x81 : 0x01), 0x80, 0, 1, 0,
             uint8_t(ans.size()), 0, 0, 0, 0};
  putName(b, q);
  b.insert(b.end(), {0, 1, 0, 1});
  for (const auto& r : ans) {
    putName(b, r.owner);
    // Class 1, a lifetime of 60 seconds and a two-byte data length. The high byte of the type is
    // fixed at zero, so types must be below 256.
    b.insert(b.end(), {0, uint8_t(r.type), 0, 1, 0, 0, 0, 60, uint8_t(r.data.size() >> 8),
                       uint8_t(r.data.size())});
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}
inline rr aRecord(const std::string& owner, const std::string& ip) {
  auto a = platform::ParseIP(ip);
  return {owner, 1, Bytes(a->b.begin(), a->b.begin() + 4)};
}
inline rr cname(const std::string& owner, const std::string& target) {
  Bytes d;
  putName(d, target);
  return {owner, 5, d};
}

}  // namespace nv::usage::testpkt
