/*
 * Reads the question of a DNS query and builds replies to it byte by byte. The answer builders
 * decode the name to find where the question ends, then copy the query's id and question bytes
 * behind a fresh header. Names keep their spelling when decoded; case is folded only for
 * comparison.
 */
#include "client/dns/message.h"

#include <algorithm>
#include <cctype>

namespace nv::dns {
namespace {

constexpr size_t kHeader = 12;

// DNS numbers are big-endian. There is no bounds check, so callers must first make sure that off +
// 1 lies inside the message.
uint16_t U16(std::span<const uint8_t> m, size_t off) { return uint16_t(m[off] << 8 | m[off + 1]); }
void Put16(Message& m, uint16_t v) {
  m.push_back(uint8_t(v >> 8));
  m.push_back(uint8_t(v));
}

}  // namespace

Result<DecodedName> decodeDNSName(std::span<const uint8_t> msg, size_t off) {
  std::string name;
  while (off < msg.size()) {
    uint8_t len = msg[off];
    if (len == 0) return DecodedName{name, off + 1};
    // A plain label has at most 63 bytes; pointers start at 0xC0, and the values between are
    // refused here as well.
    if (len >= 64) return Error::New("dns: unexpected compression pointer in question");
    if (off + 1 + len > msg.size()) return Error::New("dns: truncated label");
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(msg.data() + off + 1), len);
    off += 1 + len;
  }
  return Error::New("dns: truncated name");
}

Result<std::string> queryName(std::span<const uint8_t> query) {
  if (query.size() < kHeader) return Error::New("dns: short message");
  if (U16(query, 4) != 1) return Error::New("dns: not exactly one question");
  auto n = decodeDNSName(query, kHeader);
  if (!n.ok()) return n.error();
  return n->name;
}

std::string normalizeName(std::string name) {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool Blocklist::Blocked(const std::string& name) const {
  std::string n = normalizeName(name);
  // Drops one leading label per round: x.tracker.example, then tracker.example, then example.
  // Comparing whole labels keeps notracker.example from matching tracker.example.
  while (!n.empty()) {
    if (domains.count(n)) return true;
    size_t dot = n.find('.');
    if (dot == std::string::npos) break;
    n = n.substr(dot + 1);
  }
  return false;
}

Message nxDomainAnswer(std::span<const uint8_t> query) {
  Message m;
  if (query.size() < kHeader) return m;
  m.insert(m.end(), query.begin(), query.begin() + 2);
  // 0x8003 is the response bit plus code 3. The recursion-desired bit is carried over, giving
  // 0x8103 when it was set.
  Put16(m, uint16_t(0x8003 | (query[2] & 0x01) << 8));
  Put16(m, 1);
  Put16(m, 0);
  Put16(m, 0);
  Put16(m, 0);
  // With a readable question the copy stops after its type and class, since the header announces
  // no further records; otherwise all the remaining bytes are echoed.
  size_t end = query.size();
  if (auto n = decodeDNSName(query, kHeader); n.ok() && n->end + 4 <= query.size()) {
    end = n->end + 4;
  }
  m.insert(m.end(), query.begin() + kHeader, query.begin() + end);
  return m;
}

std::optional<Message> staticAAnswer(std::span<const uint8_t> query, const std::string& name,
                                     std::span<const uint8_t> addr) {
  std::array<uint8_t, 4> ip;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr.size() == 4) {
    std::copy(addr.begin(), addr.end(), ip.begin());
  } else if (addr.size() == 16 && std::equal(kMapped, kMapped + 12, addr.begin())) {
    std::copy(addr.begin() + 12, addr.end(), ip.begin());
  } else {
    return std::nullopt;
  }
  if (query.size() < kHeader || U16(query, 4) != 1) return std::nullopt;
  auto n = decodeDNSName(query, kHeader);
  if (!n.ok() || n->end + 4 > query.size()) return std::nullopt;
  if (U16(query, n->end) != 1 || U16(query, n->end + 2) != 1) return std::nullopt;
  if (normalizeName(n->name) != normalizeName(name)) return std::nullopt;
  Message m(query.begin(), query.begin() + 2);
  Put16(m, uint16_t(0x8400 | (query[2] & 0x01) << 8));
  Put16(m, 1);
  Put16(m, 1);
  Put16(m, 0);
  Put16(m, 0);
  m.insert(m.end(), query.begin() + kHeader, query.begin() + n->end + 4);
  // A compression pointer to offset 12, where the question name was just copied.
  Put16(m, 0xC00C);
  Put16(m, 1);
  Put16(m, 1);
  // The 32-bit TTL goes out as two halves, 0 and 60.
  Put16(m, 0);
  Put16(m, 60);
  Put16(m, 4);
  m.insert(m.end(), ip.begin(), ip.end());
  return m;
}

}  // namespace nv::dns
