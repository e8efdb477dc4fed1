/*
 * Builds and splits the datagrams of a direct path at fixed offsets, along with the rekey message
 * carried as a data payload. Nothing is encrypted or opened here: sealed bytes pass through as
 * they are. The sealed part of a decoded Hello or Data is a view into the input, so that buffer
 * must outlive it.
 */
#include "client/peer/wire.h"

#include <algorithm>

namespace nv::peer {

const Error& errShort = Error::Sentinel("peer: datagram too short");

Tag tagOf(const Key32& pub) {
  Tag t;
  std::copy_n(pub.begin(), t.size(), t.begin());
  return t;
}

std::vector<uint8_t> encodeHello(uint8_t kind, const Key32& pub, std::span<const uint8_t> sealed) {
  std::vector<uint8_t> d;
  d.reserve(1 + pub.size() + sealed.size());
  d.push_back(kind);
  d.insert(d.end(), pub.begin(), pub.end());
  d.insert(d.end(), sealed.begin(), sealed.end());
  return d;
}

Result<Hello> decodeHello(std::span<const uint8_t> d) {
  // Kind and key take 33 bytes, so 34 demands at least one sealed byte. The kind itself is not
  // checked.
  if (d.size() < 34) return errShort;
  Hello h{d[0], {}, d.subspan(33)};
  std::copy_n(d.begin() + 1, 32, h.pub.begin());
  return h;
}

std::vector<uint8_t> encodeData(const Tag& tag, std::span<const uint8_t> sealed) {
  std::vector<uint8_t> d;
  d.reserve(1 + tag.size() + sealed.size());
  d.push_back(kData);
  d.insert(d.end(), tag.begin(), tag.end());
  d.insert(d.end(), sealed.begin(), sealed.end());
  return d;
}

Result<Data> decodeData(std::span<const uint8_t> d) {
  if (d.size() < 10) return errShort;
  Data out{{}, d.subspan(9)};
  std::copy_n(d.begin() + 1, 8, out.tag.begin());
  return out;
}

std::array<uint8_t, 8> stamp(int64_t unixNano) {
  std::array<uint8_t, 8> b;
  auto u = static_cast<uint64_t>(unixNano);
  // The lowest byte goes last: 258 gives six zeros, then 1 and 2. The unsigned copy lets negative
  // times survive the round trip through unstamp.
  for (int i = 7; i >= 0; --i, u >>= 8) b[i] = static_cast<uint8_t>(u);
  return b;
}

std::optional<int64_t> unstamp(std::span<const uint8_t> b) {
  if (b.size() != 8) return std::nullopt;
  uint64_t u = 0;
  for (uint8_t c : b) u = u << 8 | c;
  return static_cast<int64_t>(u);
}

std::vector<uint8_t> rekeyFrame(uint8_t type, const Key32& ephemeralPub) {
  std::vector<uint8_t> f{0xFE, type};
  f.insert(f.end(), ephemeralPub.begin(), ephemeralPub.end());
  return f;
}

bool isRekeyFrame(std::span<const uint8_t> p) {
  // The size test comes first because a keepalive payload is empty. An IPv4 packet starts with the
  // nibble 4, so it cannot be mistaken for 0xFE.
  return p.size() == kRekeyLen && p[0] == 0xFE && (p[1] == kRekeyInit || p[1] == kRekeyAck);
}

}  // namespace nv::peer
