/*
 * Reads names and address records out of raw DNS messages. walkAnswers steps over the header and
 * the questions and hands each answer record to a callback; dnsAnswerIPv4 and dnsAddressOwners are
 * filters on top of it, while dnsQuery needs only the header and the first question. All of them
 * rely on decodeDNSName, which follows compression pointers and reports where the next field
 * starts. Nothing is kept between calls.
 */
#include "client/usage/dns.h"

#include <cctype>

#include "platform/netaddr.h"

namespace nv::usage {
namespace {

// Big-endian, with no bounds check: callers make sure that o + 1 lies inside the message.
uint16_t u16(std::span<const uint8_t> m, size_t o) { return uint16_t(m[o] << 8 | m[o + 1]); }

std::string ipText(std::span<const uint8_t> b) {
  platform::IPAddr a;
  a.v6 = b.size() == 16;
  std::copy(b.begin(), b.end(), a.b.begin());
  return a.String();
}

// Offset of the answer section, or 0 when a question does not parse.
size_t skipQuestions(std::span<const uint8_t> m, int qd) {
  // Questions start after the 12-byte header, so a real offset is at least 12 and 0 is free to
  // mean failure. The 4 bytes after each name are its type and class.
  size_t off = 12;
  for (int i = 0; i < qd; ++i) {
    auto n = decodeDNSName(m, off);
    if (!n.ok() || n->second + 4 > m.size()) return 0;
    off = n->second + 4;
  }
  return off;
}

struct record {
  std::string owner;
  uint16_t type, cls;
  // A view into the message, valid only while the message's bytes are.
  std::span<const uint8_t> data;
};

// Calls fn for each answer record until the section ends or a record overruns the message.
template <typename F>
void walkAnswers(std::span<const uint8_t> m, F fn) {
  if (m.size() < 12) return;
  int qd = u16(m, 4), an = u16(m, 6);
  size_t off = skipQuestions(m, qd);
  if (off == 0) return;
  for (int i = 0; i < an; ++i) {
    auto n = decodeDNSName(m, off);
    if (!n.ok()) return;
    off = n->second;
    // Ten fixed bytes follow the owner name: type, class, a 4-byte TTL and the data length at
    // offset 8.
    if (off + 10 > m.size()) return;
    record r{n->first, u16(m, off), u16(m, off + 2), {}};
    size_t len = u16(m, off + 8);
    off += 10;
    if (off + len > m.size()) return;
    r.data = m.subspan(off, len);
    off += len;
    fn(r);
  }
}

}  // namespace

Result<std::pair<std::string, size_t>> decodeDNSName(std::span<const uint8_t> msg, size_t off) {
  std::string name;
  size_t after = 0;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (off >= msg.size()) return Error::New("truncated name");
    uint8_t l = msg[off];
    if (l == 0) {
      // After a jump the name ends somewhere else in the message, so the offset saved at the first
      // pointer is kept.
      if (!jumped) after = off + 1;
      break;
    }
    if (l >= 192) {
      if (off + 1 >= msg.size()) return Error::New("truncated pointer");
      // The low 14 bits are an offset from the message's start: bytes c0 0c give 12, the first
      // question's name.
      size_t target = size_t(l & 0x3f) << 8 | msg[off + 1];
      if (target >= msg.size()) return Error::New("bad pointer");
      // A pointer may aim at itself or form a cycle; the eleventh one ends the walk.
      if (++pointers > 10) return Error::New("pointer loop");
      if (!jumped) after = off + 2;
      jumped = true;
      off = target;
      continue;
    }
    if (l >= 64) return Error::New("bad label");
    // A label may end exactly at the message's end; the next pass then reports a truncated name.
    if (off + 1 + l > msg.size()) return Error::New("truncated label");
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < l; ++i) name += char(std::tolower(msg[off + 1 + i]));
    off += 1 + l;
  }
  return std::pair{std::move(name), after};
}

dnsAnswer dnsAnswerIPv4(std::span<const uint8_t> msg) {
  dnsAnswer out;
  if (msg.size() < 12 || !(msg[2] & 0x80) || u16(msg, 4) == 0 || u16(msg, 6) == 0) return out;
  auto q = decodeDNSName(msg, 12);
  if (!q.ok()) return out;
  std::vector<std::string> ips;
  // Owner names are not compared with the question, so addresses listed under an alias's target
  // count as well.
  walkAnswers(msg, [&](const record& r) {
    if (r.cls == 1 && r.type == 1 && r.data.size() == 4) ips.push_back(ipText(r.data));
  });
  if (!q->first.empty() && !ips.empty()) {
    out.name = q->first;
    out.ips = std::move(ips);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> dnsAddressOwners(std::span<const uint8_t> msg) {
  std::vector<std::pair<std::string, std::string>> out;
  walkAnswers(msg, [&](const record& r) {
    if (r.cls != 1 || r.owner.empty()) return;
    if ((r.type == 1 && r.data.size() == 4) || (r.type == 28 && r.data.size() == 16)) {
      out.emplace_back(ipText(r.data), r.owner);
    }
  });
  return out;
}

// id and name are written only when the result is true.
bool dnsQuery(std::span<const uint8_t> msg, uint16_t* id, std::string* name) {
  if (msg.size() < 12 || (msg[2] & 0x80) || u16(msg, 4) == 0) return false;
  auto q = decodeDNSName(msg, 12);
  if (!q.ok() || q->first.empty()) return false;
  *id = u16(msg, 0);
  *name = q->first;
  return true;
}

}  // namespace nv::usage
