/*
 * Cuts large segmentation jobs into wire-sized packets and, in the other direction, joins in-order
 * TCP segments into one job. Segment checks the virtio header against the packet before it appends
 * anything, then copies the headers in front of each slice of payload and patches lengths,
 * sequence and checksums. Coalescer parses each packet, appends its payload if it continues the
 * held flow, and leaves the header repair to Finish. Header fields are read and written
 * big-endian, but checksums are summed and stored in native order; the two must not be mixed, or
 * the sums come out wrong on little-endian hosts.
 */
#include "platform/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace nv::platform::offload {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr size_t kMaxIpPacket = 65535;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
// A checksum as Sum computes it goes back to memory as it was read: in native order.
void StoreSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The pseudo-header's share of a transport checksum, for l4len bytes from l4off.
uint32_t PseudoSum(std::span<const uint8_t> pkt, uint8_t proto, size_t l4len) {
  bool v6 = (pkt[0] >> 4) == 6;
  // Only the addresses: bytes 8 to 39 in IPv6, 12 to 19 in IPv4.
  uint32_t sum = v6 ? Sum(pkt.subspan(8, 32)) : Sum(pkt.subspan(12, 8));
  // Four length bytes serve IPv4 too: its length fits in 16 bits, so the upper word is zero and
  // adds nothing.
  const uint8_t tail[4] = {static_cast<uint8_t>(l4len >> 24), static_cast<uint8_t>(l4len >> 16),
                           static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)};
  const uint8_t pr[2] = {0, proto};
  return Sum(pr, Sum(tail, sum));
}

void FixIpHeader(std::span<uint8_t> pkt, size_t l4off, uint16_t idDelta) {
  if ((pkt[0] >> 4) == 6) {
    // The IPv6 length leaves out the fixed 40-byte header, and there is no identification or
    // header checksum to update.
    Put16(&pkt[4], static_cast<uint16_t>(pkt.size() - 40));
    return;
  }
  Put16(&pkt[2], static_cast<uint16_t>(pkt.size()));
  Put16(&pkt[4], static_cast<uint16_t>(Get16(&pkt[4]) + idDelta));
  // The checksum field must be zero while the header is summed.
  pkt[10] = pkt[11] = 0;
  StoreSum(&pkt[10], static_cast<uint16_t>(~Fold(Sum(pkt.first(l4off)))));
}

}  // namespace

uint32_t Sum(std::span<const uint8_t> data, uint32_t sum) {
  uint64_t acc = sum;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    // A 32-bit word counts as the sum of its two halves once folded, since 65536 leaves remainder
    // 1 modulo 65535; the 64-bit total keeps the carries.
    acc += uint64_t(a) + b;
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
  }
  if (n) {
    // The zero goes after the byte in memory, which is right in either byte order. When sums are
    // chained, only the last piece may have an odd length.
    const uint8_t last[2] = {*p, 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return Fold(acc);
}

// One round can carry again: 0x1ffff becomes 0x10000, then 1.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t TransportChecksum(std::span<const uint8_t> pkt, size_t l4off, uint8_t proto) {
  auto l4 = pkt.subspan(l4off);
  return static_cast<uint16_t>(~Fold(Sum(l4, PseudoSum(pkt, proto, l4.size()))));
}

Error Segment(const VnetHdr& h, std::span<const uint8_t> pkt, PacketList& out) {
  uint8_t gso = h.gso_type & ~kGsoEcn;
  if (pkt.empty()) return Error::New("offload: empty packet");
  if (gso == kGsoNone) {
    size_t at = size_t(h.csum_start) + h.csum_offset;
    bool csum = h.flags & kNeedsCsum;
    if (csum && (h.csum_start >= pkt.size() || at + 2 > pkt.size())) {
      return Error::New("offload: checksum place outside the packet");
    }
    auto o = out.Append(pkt.size());
    std::memcpy(o.data(), pkt.data(), pkt.size());
    // The field holds the pseudo-header's sum already: the sum from csum_start covers it.
    if (csum) StoreSum(&o[at], static_cast<uint16_t>(~Fold(Sum(o.subspan(h.csum_start)))));
    return {};
  }
  bool tcp = gso == kGsoTcpV4 || gso == kGsoTcpV6;
  // kGsoUdp is refused here as well; kGsoUdpL4 is the one UDP type handled.
  if (!tcp && gso != kGsoUdpL4) return Errorf("offload: segmentation type {}", gso);
  int ver = pkt[0] >> 4;
  bool v6 = ver == 6;
  size_t ipLen = v6 ? 40 : size_t(pkt[0] & 0x0f) * 4;
  if ((ver != 4 && ver != 6) || (gso == kGsoTcpV4 && v6) || (gso == kGsoTcpV6 && !v6) ||
      ipLen < 20 || pkt.size() < ipLen) {
    return Error::New("offload: segmentation job without a matching IP header");
  }
  uint8_t proto = tcp ? kProtoTcp : kProtoUdp;
  size_t l4off = h.csum_start;
  // IPv6 may have extension headers before the transport header, so only a start inside the fixed
  // header is refused; IPv4 must match exactly.
  if (l4off < ipLen || (!v6 && (l4off != ipLen || pkt[9] != proto))) {
    return Error::New("offload: transport header not where the IP header says");
  }
  size_t l4hdr = 8;
  if (tcp) {
    if (pkt.size() < l4off + 20) return Error::New("offload: short TCP header");
    l4hdr = size_t(pkt[l4off + 12] >> 4) * 4;
    if (l4hdr < 20) return Error::New("offload: bad TCP header length");
  }
  size_t hdrLen = l4off + l4hdr;
  // Guards the subtraction and the division below. The header length comes from the packet itself,
  // not from h.hdr_len.
  if (pkt.size() < hdrLen || h.gso_size == 0) return Error::New("offload: bad segment sizes");
  size_t payload = pkt.size() - hdrLen;
  size_t mss = h.gso_size;
  // Rounds up: 3000 bytes at 1400 give 4399 / 1400 = 3 packets of 1400, 1400 and 200. An empty
  // payload still yields one packet.
  size_t count = std::max<size_t>(1, (payload + mss - 1) / mss);
  uint32_t seq = tcp ? Get32(&pkt[l4off + 4]) : 0;
  for (size_t i = 0; i < count; i++) {
    size_t off = i * mss, chunk = std::min(mss, payload - off);
    // Good only until the next Append, which may move the buffer.
    auto o = out.Append(hdrLen + chunk);
    std::memcpy(o.data(), pkt.data(), hdrLen);
    std::memcpy(o.data() + hdrLen, pkt.data() + hdrLen + off, chunk);
    FixIpHeader(o, l4off, static_cast<uint16_t>(i));
    uint8_t* l4 = &o[l4off];
    if (tcp) {
      Put32(l4 + 4, seq + static_cast<uint32_t>(off));
      // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays
      // on the first alone.
      if (i + 1 < count) l4[13] &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) l4[13] &= static_cast<uint8_t>(~kCwr);
      l4[16] = l4[17] = 0;
      StoreSum(l4 + 16, TransportChecksum(o, l4off, proto));
    } else {
      Put16(l4 + 4, static_cast<uint16_t>(o.size() - l4off));
      l4[6] = l4[7] = 0;
      uint16_t c = TransportChecksum(o, l4off, proto);
      // In UDP a zero field means no checksum; 0xffff is the same value in ones' complement.
      StoreSum(l4 + 6, c == 0 ? 0xffff : c);
    }
  }
  return {};
}

namespace {

struct TcpView {
  bool v6 = false;
  size_t l4off = 0, hdrLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// A TCP segment the coalescer may take, with a correct checksum.
bool ParseTcp(std::span<const uint8_t> p, TcpView& v) {
  if (p.size() < 40) return false;
  int ver = p[0] >> 4;
  if (ver == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != kProtoTcp || Get16(&p[2]) != p.size()) return false;
    // Tests the more-fragments bit and the offset; don't-fragment (0x4000) passes.
    if (Get16(&p[6]) & 0x3fff) return false;  // a fragment
    v.v6 = false;
    v.l4off = 20;
  } else if (ver == 6) {
    if (p.size() < 60 || p[6] != kProtoTcp || Get16(&p[4]) + 40u != p.size()) return false;
    v.v6 = true;
    v.l4off = 40;
  } else {
    return false;
  }
  size_t thl = size_t(p[v.l4off + 12] >> 4) * 4;
  if (thl < 20 || v.l4off + thl > p.size()) return false;
  v.hdrLen = v.l4off + thl;
  v.payload = p.size() - v.hdrLen;
  v.seq = Get32(&p[v.l4off + 4]);
  v.flags = p[v.l4off + 13];
  if ((v.flags & ~(kAck | kPsh)) || !(v.flags & kAck) || v.payload == 0) return false;
  auto l4 = p.subspan(v.l4off);
  // Summed with its checksum in place, an intact segment gives 0xffff. A damaged one must not
  // join, because Finish replaces the checksum and would hide the damage.
  return Fold(Sum(l4, PseudoSum(p, kProtoTcp, l4.size()))) == 0xffff;
}

}  // namespace

bool Coalescer::Start(std::span<const uint8_t> pkt) {
  TcpView v;
  if (!ParseTcp(pkt, v)) return false;
  buf_.assign(pkt.begin(), pkt.end());
  count_ = 1;
  v6_ = v.v6;
  l4off_ = v.l4off;
  hdrLen_ = v.hdrLen;
  // The first payload sets the size that later segments may not exceed.
  segSize_ = v.payload;
  nextSeq_ = v.seq + static_cast<uint32_t>(v.payload);
  closed_ = v.flags & kPsh;
  return true;
}

bool Coalescer::Add(std::span<const uint8_t> pkt) {
  if (count_ == 0) return Start(pkt);
  TcpView v;
  if (closed_ || !ParseTcp(pkt, v) || v.v6 != v6_ || v.hdrLen != hdrLen_ ||
      v.seq != nextSeq_ || v.payload > segSize_ || buf_.size() + v.payload > kMaxIpPacket) {
    return false;
  }
  const uint8_t* a = buf_.data();
  const uint8_t* b = pkt.data();
  // For IPv6 the first four bytes also cover the flow label. Lengths and the IPv4 identification
  // may differ, as they do between segments.
  bool same = v6_ ? std::memcmp(a, b, 4) == 0 && a[7] == b[7] && std::memcmp(a + 8, b + 8, 32) == 0
                  : a[1] == b[1] && a[8] == b[8] && std::memcmp(a + 12, b + 12, 8) == 0;
  // Ports, acknowledgement and options must match; sequence, flags, window and checksum may not.
  same = same && std::memcmp(a + l4off_, b + l4off_, 4) == 0 &&
         std::memcmp(a + l4off_ + 8, b + l4off_ + 8, 4) == 0 &&
         std::memcmp(a + l4off_ + 20, b + l4off_ + 20, hdrLen_ - l4off_ - 20) == 0;
  if (!same) return false;
  buf_.insert(buf_.end(), pkt.begin() + static_cast<ptrdiff_t>(hdrLen_), pkt.end());
  count_++;
  nextSeq_ += static_cast<uint32_t>(v.payload);
  std::memcpy(&buf_[l4off_ + 14], b + l4off_ + 14, 2);  // the latest window
  if (v.flags & kPsh) {
    buf_[l4off_ + 13] |= kPsh;
    closed_ = true;
  }
  // Segment boundaries are multiples of segSize_, so only the last may be short: 1400, 1400, 600
  // joins, then the next packet is refused.
  if (v.payload < segSize_) closed_ = true;
  return true;
}

std::span<const uint8_t> Coalescer::Finish(VnetHdr& h) {
  h = VnetHdr{};
  // A lone packet goes out untouched, with its own checksum and a zeroed virtio header.
  if (count_ <= 1) return buf_;
  std::span<uint8_t> p(buf_);
  FixIpHeader(p, l4off_, 0);
  // A segmentation job carries the pseudo-header's sum, not inverted; the kernel finishes it.
  p[l4off_ + 16] = p[l4off_ + 17] = 0;
  StoreSum(&p[l4off_ + 16], Fold(PseudoSum(p, kProtoTcp, p.size() - l4off_)));
  h.flags = kNeedsCsum;
  h.gso_type = v6_ ? kGsoTcpV6 : kGsoTcpV4;
  h.hdr_len = static_cast<uint16_t>(hdrLen_);
  h.gso_size = static_cast<uint16_t>(segSize_);
  h.csum_start = static_cast<uint16_t>(l4off_);
  h.csum_offset = 16;
  return buf_;
}

}  // namespace nv::platform::offload
