/*
 * Builds IPv4 and IPv6 packets byte by byte, runs them through Sum, Segment and Coalescer, and
 * checks what comes out with its own slow checksum, so that an error in the fast code cannot hide
 * itself. Make produces a complete packet from a Flow, and Train strings several into one TCP
 * send. The segmentation tests pair a large packet with a VnetHdr and inspect the pieces. The
 * coalescing tests feed packets to Add, read the result with Finish, and in the round trip hand it
 * back to Segment. Tests share no state; those that alter a covered field usually have to
 * recompute its checksum.
 */
#include "platform/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace nv::platform::offload {
namespace {

using Bytes = std::vector<uint8_t>;
// Bits of the TCP flags byte, which sits 13 bytes into the TCP header.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// RFC 1071 the slow way, over big-endian words: the reference the fast sum is checked against.
uint16_t RefSum(const Bytes& b) {
  // 32 bits are enough to postpone the carries: even 64 KiB is 32768 words of at most 0xffff,
  // which stays below 2^31.
  uint32_t s = 0;
  // An odd last byte counts as the high half of a word padded with zero: {1, 2, 3} sums to 0x0102
  // + 0x0300 = 0x0402.
  for (size_t i = 0; i < b.size(); i += 2) s += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}
// Reads a big-endian field without a bounds check, so the caller must know that the packet reaches
// at + 1.
uint16_t G16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t G32(const Bytes& p, size_t at) { return uint32_t(G16(p, at)) << 16 | G16(p, at + 2); }
// Keeps the low 16 bits of v and drops the rest, so 32-bit fields are written as two halves.
void P16(Bytes& p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// The IPv4 header length is the low nibble in 4-byte units: 0x45 gives 5 * 4 = 20. For IPv6 the
// transport is taken to follow the fixed 40-byte header directly, with no extension headers.
size_t L4Off(const Bytes& p) { return (p[0] >> 4) == 6 ? 40 : size_t(p[0] & 0x0f) * 4; }

// Pseudo-header and transport bytes, checksum field as it stands.
Bytes PseudoAndL4(const Bytes& p, uint8_t proto) {
  // The length comes from the buffer and not from the header's length field, so p must hold
  // exactly one packet with nothing behind it.
  size_t off = L4Off(p), len = p.size() - off;
  Bytes out;
  if ((p[0] >> 4) == 6) {
    // Source and destination address lie side by side, at bytes 8 to 39 in IPv6 and 12 to 19 in
    // IPv4, so one range copies both.
    out.assign(p.begin() + 8, p.begin() + 40);
    out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len),
                           0, 0, 0, proto});
  } else {
    out.assign(p.begin() + 12, p.begin() + 20);
    out.insert(out.end(), {0, proto, uint8_t(len >> 8), uint8_t(len)});
  }
  out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(off), p.end());
  return out;
}
// The stored checksum is the complement of the sum of everything else, so a sum that includes it
// folds to 0xffff when the packet is intact.
bool TransportValid(const Bytes& p, uint8_t proto) { return RefSum(PseudoAndL4(p, proto)) == 0xffff; }
// Covers the fixed 20 bytes, so it holds for headers without IP options.
bool Ipv4HeaderValid(const Bytes& p) { return RefSum(Bytes(p.begin(), p.begin() + 20)) == 0xffff; }

struct Flow {
  bool v6 = false;
  bool udp = false;
  size_t options = 0;  // TCP option bytes (a multiple of 4)
};

// One packet of the flow; checksums correct unless the caller spoils them.
Bytes Make(const Flow& f, uint32_t seq, uint8_t flags, const Bytes& payload, uint16_t id = 7) {
  size_t ip = f.v6 ? 40 : 20, l4 = f.udp ? 8 : 20 + f.options;
  // The buffer starts as zeros, and the checksum code below depends on it: both checksum fields
  // must read as zero while their sums are taken.
  Bytes p(ip + l4 + payload.size());
  if (f.v6) {
    p[0] = 0x60;
    P16(p, 4, static_cast<uint32_t>(l4 + payload.size()));
    p[6] = f.udp ? 17 : 6;
    p[7] = 64;
    for (int i = 0; i < 16; i++) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0x40 + i);
  } else {
    p[0] = 0x45;
    P16(p, 2, static_cast<uint32_t>(p.size()));
    P16(p, 4, id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = f.udp ? 17 : 6;
    const uint8_t a[8] = {10, 93, 0, 2, 10, 93, 0, 1};
    std::memcpy(&p[12], a, 8);
    // Needs the length, id, flags, protocol and addresses in place. A caller that changes the IP
    // header afterwards has to zero this field and compute it again.
    P16(p, 10, static_cast<uint16_t>(~RefSum(Bytes(p.begin(), p.begin() + 20))));
  }
  P16(p, ip, 40000);
  P16(p, ip + 2, 5201);
  if (f.udp) {
    P16(p, ip + 4, static_cast<uint32_t>(l4 + payload.size()));
  } else {
    P16(p, ip + 4, seq >> 16);
    P16(p, ip + 6, seq & 0xffff);
    P16(p, ip + 8, 0x1234);
    P16(p, ip + 10, 0x5678);
    // The header length in 4-byte units goes into the high nibble: with 12 option bytes, 32 / 4 =
    // 8 gives 0x80. Options that are not a multiple of 4 could not be expressed.
    p[ip + 12] = static_cast<uint8_t>((l4 / 4) << 4);
    p[ip + 13] = flags;
    P16(p, ip + 14, 501);
    for (size_t i = 0; i < f.options; i++) p[ip + 20 + i] = i < 2 ? 1 : static_cast<uint8_t>(i);  // NOPs, then anything
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<ptrdiff_t>(ip + l4));
  size_t csum = ip + (f.udp ? 6 : 16);
  // Comes after the payload copy because the sum covers the payload as well as the header.
  P16(p, csum, static_cast<uint16_t>(~RefSum(PseudoAndL4(p, f.udp ? 17 : 6))));
  return p;
}

Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  // The step of 7 is odd, so the pattern repeats only after 256 bytes; lost, swapped or shifted
  // bytes therefore show when payloads are compared.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(OffloadSum, MatchesTheReferenceForEveryLengthAndAlignment) {
  std::mt19937 rng(1);
  Bytes data(3000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t start : {0, 1, 2, 3}) {
    // The largest length is 2996, which together with the largest start, 3, ends at 2999 and stays
    // inside the 3000 bytes.
    for (size_t len : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 1499, 1500, 2999 - 3}) {
      Bytes part(data.begin() + start, data.begin() + start + len);
      uint16_t fast = Sum(part);
      uint16_t asStored;  // the fast sum is in memory order; the reference is big-endian
      uint8_t be[2];
      // Going through the bytes gives the same value on little-endian and big-endian hosts, which
      // reading fast as a number would not.
      std::memcpy(be, &fast, 2);
      asStored = static_cast<uint16_t>(be[0] << 8 | be[1]);
      EXPECT_EQ(asStored, RefSum(part)) << "start " << start << " len " << len;
    }
  }
}

struct SegmentCase {
  std::string name;
  Flow flow;
  uint8_t flags;
  size_t payload, mss;
};

TEST(OffloadSegment, CutsJobsIntoPacketsWithCorrectHeaders) {
  const SegmentCase cases[] = {
      {"tcp4 remainder psh", {}, kAck | kPsh, 5000, 1448},
      {"tcp4 exact multiple", {}, kAck, 4 * 1460, 1460},
      {"tcp4 options fin", {false, false, 12}, kAck | kPsh | kFin, 3000, 1448},
      {"tcp4 cwr", {}, kAck | kCwr, 3000, 1000},
      {"tcp4 one segment", {}, kAck | kPsh, 500, 1448},
      {"tcp6", {true}, kAck | kPsh, 65000, 1428},
      {"tcp6 options", {true, false, 12}, kAck | kPsh | kFin, 4000, 1416},
      {"udp4", {false, true}, 0, 4000, 1472},
      {"udp6", {true, true}, 0, 2900, 1452},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t proto = c.flow.udp ? 17 : 6;
    Bytes payload = Payload(c.payload, 3);
    // Sequence number 1000000 and IP id 100 are the bases from which the expected fields of later
    // packets are counted.
    Bytes job = Make(c.flow, 1000000, c.flags, payload, 100);
    size_t l4 = L4Off(job);
    size_t hdrLen = l4 + (c.flow.udp ? 8 : 20 + c.flow.options);
    // The kernel leaves the pseudo-header's sum in the field and the rest to us.
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.gso_type = c.flow.udp ? kGsoUdpL4 : (c.flow.v6 ? kGsoTcpV6 : kGsoTcpV4);
    h.gso_size = static_cast<uint16_t>(c.mss);
    h.hdr_len = static_cast<uint16_t>(hdrLen);
    h.csum_start = static_cast<uint16_t>(l4);
    h.csum_offset = c.flow.udp ? 6 : 16;
    PacketList out;
    // Segment returns an Error that tests true on failure, so false here means that the job was
    // cut.
    ASSERT_FALSE(Segment(h, job, out));
    // Rounds up: 5000 bytes at 1448 give 6447 / 1448 = 4 packets, the last with 656 bytes, while 4
    // * 1460 at 1460 gives exactly 4 and no empty fifth.
    size_t want = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(out.Count(), want);
    Bytes joined;
    for (size_t i = 0; i < out.Count(); i++) {
      SCOPED_TRACE(i);
      Bytes p = ToBytes(out.At(i));
      ASSERT_LE(p.size(), hdrLen + c.mss);
      ASSERT_GT(p.size(), hdrLen);
      joined.insert(joined.end(), p.begin() + static_cast<ptrdiff_t>(hdrLen), p.end());
      if (c.flow.v6) {
        EXPECT_EQ(G16(p, 4), p.size() - 40);
      } else {
        EXPECT_EQ(G16(p, 2), p.size());
        // IPv4 ids count up by one per packet from the job's own id.
        EXPECT_EQ(G16(p, 4), 100 + i);
        EXPECT_TRUE(Ipv4HeaderValid(p));
      }
      EXPECT_TRUE(TransportValid(p, proto));
      bool last = i + 1 == out.Count();
      if (c.flow.udp) {
        EXPECT_EQ(G16(p, l4 + 4), p.size() - l4);
        continue;
      }
      // Sequence numbers advance by payload bytes: at a segment size of 1448 the third packet
      // starts at 1000000 + 2 * 1448 = 1002896.
      EXPECT_EQ(G32(p, l4 + 4), 1000000 + i * c.mss);
      uint8_t f = p[l4 + 13];
      // PSH and FIN belong to the end of the data and may appear on the last packet alone, whereas
      // CWR stays on the first. A job that yields one packet is both first and last and keeps them
      // all.
      EXPECT_EQ(f & (kPsh | kFin), last ? c.flags & (kPsh | kFin) : 0);
      EXPECT_EQ(f & kCwr, i == 0 ? c.flags & kCwr : 0);
      EXPECT_TRUE(f & kAck);
      // TCP options must be repeated byte for byte in every packet.
      EXPECT_TRUE(std::equal(p.begin() + static_cast<ptrdiff_t>(l4 + 20),
                             p.begin() + static_cast<ptrdiff_t>(hdrLen),
                             job.begin() + static_cast<ptrdiff_t>(l4 + 20)));
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(OffloadSegment, CompletesAPartialChecksum) {
  for (Flow f : {Flow{}, Flow{true}, Flow{false, true}}) {
    Bytes good = Make(f, 1, kAck | kPsh, Payload(333, 9));
    Bytes partial = good;
    size_t l4 = L4Off(good), at = l4 + (f.udp ? 6 : 16);
    partial[at] = partial[at + 1] = 0;
    // What the kernel leaves: the pseudo-header's sum, not inverted.
    Bytes pseudo = PseudoAndL4(partial, f.udp ? 17 : 6);
    // Cuts the transport bytes off again and leaves the pseudo-header alone: 12 bytes for IPv4, 40
    // for IPv6.
    pseudo.resize(pseudo.size() - (partial.size() - l4));
    P16(partial, at, RefSum(pseudo));
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.csum_start = static_cast<uint16_t>(l4);
    h.csum_offset = static_cast<uint16_t>(at - l4);
    PacketList out;
    ASSERT_FALSE(Segment(h, partial, out));
    ASSERT_EQ(out.Count(), 1u);
    // The finished packet must equal the one Make summed itself. The 333-byte payload makes the
    // length odd, so the padded last byte is exercised too.
    EXPECT_EQ(ToBytes(out.At(0)), good);
  }
}

TEST(OffloadSegment, RefusesHeadersThatDoNotDescribeThePacket) {
  Bytes tcp4 = Make({}, 1, kAck, Payload(3000, 1));
  Bytes tcp6 = Make({true}, 1, kAck, Payload(3000, 1));
  struct Case {
    std::string name;
    Bytes pkt;
    VnetHdr h;
  };
  // The initialisers give flags, type, header length, segment size, checksum start and checksum
  // offset, in that order. The well-formed header for tcp4 would be 40, 1000, 20, 16; the TCP jobs
  // on it depart from that in one respect each. The packet is 3040 bytes long, so a checksum at 20
  // + 4000 or a start of 5000 lies beyond its end.
  const Case cases[] = {
      {"unknown type", tcp4, {kNeedsCsum, 2, 40, 1000, 20, 16}},
      {"tcp4 job on ipv6", tcp6, {kNeedsCsum, kGsoTcpV4, 60, 1000, 40, 16}},
      {"tcp6 job on ipv4", tcp4, {kNeedsCsum, kGsoTcpV6, 40, 1000, 20, 16}},
      {"transport not after ip header", tcp4, {kNeedsCsum, kGsoTcpV4, 40, 1000, 24, 16}},
      {"udp job on tcp packet", tcp4, {kNeedsCsum, kGsoUdpL4, 28, 1000, 20, 6}},
      {"zero segment size", tcp4, {kNeedsCsum, kGsoTcpV4, 40, 0, 20, 16}},
      {"short tcp header", Bytes(tcp4.begin(), tcp4.begin() + 30), {kNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16}},
      {"checksum outside", tcp4, {kNeedsCsum, kGsoNone, 0, 0, 20, 4000}},
      {"checksum start outside", tcp4, {kNeedsCsum, kGsoNone, 0, 0, 5000, 0}},
      {"empty", Bytes{}, {}},
  };
  for (const auto& c : cases) {
    PacketList out;
    EXPECT_TRUE(Segment(c.h, c.pkt, out)) << c.name;
    // A refusal must also leave the list empty, so that no part of a bad job can be sent on.
    EXPECT_EQ(out.Count(), 0u) << c.name;
  }
}

// The packets of one TCP send, as a sender's stack cuts them.
std::vector<Bytes> Train(const Flow& f, size_t n, size_t mss, uint8_t lastFlags = kAck | kPsh,
                         size_t lastLen = 0) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) {
    bool last = i + 1 == n;
    // Sequence numbers run on without a gap and ids rise by one, which is what lets a train join
    // and later be cut back into identical packets. A lastLen of 0 means a full-sized last packet.
    out.push_back(Make(f, static_cast<uint32_t>(5000 + i * mss), last ? lastFlags : kAck,
                       Payload(last && lastLen ? lastLen : mss, static_cast<uint8_t>(i)),
                       static_cast<uint16_t>(40 + i)));
  }
  return out;
}

TEST(OffloadCoalesce, JoinsATrainThatSegmentsBackIntoTheSamePackets) {
  for (Flow f : {Flow{}, Flow{false, false, 12}, Flow{true}, Flow{true, false, 12}}) {
    SCOPED_TRACE(std::to_string(f.v6) + "/" + std::to_string(f.options));
    // Five packets of 1400 bytes and a last one of 700 with PSH: a shorter packet and PSH are both
    // acceptable at the end of a run.
    auto train = Train(f, 6, 1400, kAck | kPsh, 700);
    Coalescer c;
    for (const auto& p : train) ASSERT_TRUE(c.Add(p));
    EXPECT_EQ(c.Count(), 6u);
    VnetHdr h;
    Bytes joined = ToBytes(c.Finish(h));
    EXPECT_EQ(h.gso_type, f.v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(h.gso_size, 1400);
    EXPECT_EQ(h.flags, kNeedsCsum);
    size_t l4 = L4Off(joined);
    EXPECT_EQ(h.csum_start, l4);
    EXPECT_EQ(h.hdr_len, l4 + 20 + f.options);
    if (!f.v6) {
      EXPECT_TRUE(Ipv4HeaderValid(joined));
    }
    PacketList back;
    ASSERT_FALSE(Segment(h, joined, back));
    ASSERT_EQ(back.Count(), train.size());
    // Comparing whole packets covers ids, sequence numbers, flags, options and both checksums at
    // once.
    for (size_t i = 0; i < train.size(); i++) EXPECT_EQ(ToBytes(back.At(i)), train[i]) << i;
  }
}

TEST(OffloadCoalesce, ASinglePacketGoesOutAsItCame) {
  Bytes p = Make({}, 1, kAck, Payload(100, 1));
  Coalescer c;
  ASSERT_TRUE(c.Add(p));
  VnetHdr h;
  // With nothing to join, the packet keeps its finished checksum, and the header asks for neither
  // segmentation nor checksumming.
  EXPECT_EQ(ToBytes(c.Finish(h)), p);
  EXPECT_EQ(h.gso_type, kGsoNone);
  EXPECT_EQ(h.flags, 0);
  c.Reset();
  EXPECT_TRUE(c.Empty());
}

TEST(OffloadCoalesce, KeepsTheLatestWindow) {
  auto train = Train({}, 2, 1000);
  // With a 20-byte IPv4 header, the TCP window is at byte 34 and the checksum at 36. The checksum
  // is zeroed before it is summed anew; otherwise Add would see a corrupt packet.
  P16(train[1], 34, 777);
  P16(train[1], 36, 0);
  P16(train[1], 36, static_cast<uint16_t>(~RefSum(PseudoAndL4(train[1], 6))));
  Coalescer c;
  ASSERT_TRUE(c.Add(train[0]));
  ASSERT_TRUE(c.Add(train[1]));
  VnetHdr h;
  Bytes joined = ToBytes(c.Finish(h));
  EXPECT_EQ(G16(joined, 34), 777);
}

TEST(OffloadCoalesce, RefusesWhatMustNotJoin) {
  const Flow f;
  auto base = [&] { return Train(f, 2, 1000, kAck); };
  // Makes the altered packet valid again, so that Add has to refuse it for the changed field and
  // not for a stale checksum. Each field is zeroed first because its sum covers it.
  auto resum = [](Bytes& p) {
    size_t l4 = L4Off(p);
    P16(p, l4 + 16, 0);
    P16(p, l4 + 16, static_cast<uint16_t>(~RefSum(PseudoAndL4(p, 6))));
    if ((p[0] >> 4) == 4) {
      P16(p, 10, 0);
      P16(p, 10, static_cast<uint16_t>(~RefSum(Bytes(p.begin(), p.begin() + 20))));
    }
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<Bytes>&)> spoil;
  };
  // Offsets assume 20-byte IPv4 and TCP headers: ports from 20, sequence number at 24,
  // acknowledgement at 28, flags at 33, payload from 40. The base packets start at 5000 and 6000,
  // so replacements made with 6000 continue the stream and differ only in what the case names. The
  // bad checksum case skips resum on purpose.
  const Case cases[] = {
      {"out of order", [&](auto& t) { P16(t[1], 24, 1), resum(t[1]); }},
      {"other port", [&](auto& t) { P16(t[1], 20, 40001), resum(t[1]); }},
      {"other address", [&](auto& t) { t[1][19] = 9, resum(t[1]); }},
      {"other ack", [&](auto& t) { P16(t[1], 30, 1), resum(t[1]); }},
      {"other ttl", [&](auto& t) { t[1][8] = 63, resum(t[1]); }},
      {"other tos", [&](auto& t) { t[1][1] = 4, resum(t[1]); }},
      {"syn", [&](auto& t) { t[1][33] |= kSyn, resum(t[1]); }},
      {"fin", [&](auto& t) { t[1][33] |= kFin, resum(t[1]); }},
      {"cwr", [&](auto& t) { t[1][33] |= kCwr, resum(t[1]); }},
      {"bad checksum", [&](auto& t) { t[1][60] ^= 1; }},
      {"no payload", [&](auto& t) { t[1] = Make(f, 6000, kAck, {}); }},
      {"longer than the first", [&](auto& t) { t[1] = Make(f, 6000, kAck, Payload(1001, 0)); }},
      {"after a short one", [&](auto& t) {
         // The 500-byte packet is still accepted, but it closes the run: the third is refused
         // although its sequence number, 6500, follows on.
         t[1] = Make(f, 6000, kAck, Payload(500, 0));
         t.push_back(Make(f, 6500, kAck, Payload(500, 0)));
       }},
      {"after psh", [&](auto& t) { t[0][33] |= kPsh, resum(t[0]); }},
      {"other options", [&](auto& t) {
         Flow o{false, false, 4};
         t[0] = Make(o, 5000, kAck, Payload(1000, 0));
         t[1] = Make(o, 6000, kAck, Payload(1000, 0));
         // Byte 43 is the last of the four option bytes; both packets have equally long options
         // and differ in this one's value.
         t[1][43] ^= 1;
         resum(t[1]);
       }},
      {"ipv6 after ipv4", [&](auto& t) { t[1] = Make({true}, 6000, kAck, Payload(1000, 0)); }},
  };
  for (const auto& c : cases) {
    auto t = base();
    c.spoil(t);
    Coalescer co;
    // All packets but the last must be accepted, which shows that the refusal below is due to the
    // last one.
    for (size_t i = 0; i + 1 < t.size(); i++) ASSERT_TRUE(co.Add(t[i])) << c.name;
    EXPECT_FALSE(co.Add(t.back())) << c.name;
    // A refused packet must leave the held ones untouched, since WriteHeld flushes them and then
    // offers the same packet again.
    EXPECT_EQ(co.Count(), t.size() - 1) << c.name;
  }
}

TEST(OffloadCoalesce, TakesNothingButTcpDataToStartWith) {
  Bytes frag = Make({}, 1, kAck, Payload(100, 1));
  // Replaces DF with the more-fragments bit. Only the IP header sum needs redoing, because the
  // pseudo-header does not include the flags.
  frag[6] = 0x20;  // more fragments
  P16(frag, 10, 0);
  P16(frag, 10, static_cast<uint16_t>(~RefSum(Bytes(frag.begin(), frag.begin() + 20))));
  Bytes opts = Make({}, 1, kAck, Payload(100, 1));
  opts[0] = 0x46;  // an IP option the coalescer does not look past
  const std::pair<std::string, Bytes> cases[] = {
      {"udp", Make({false, true}, 0, 0, Payload(100, 1))},
      {"pure ack", Make({}, 1, kAck, {})},
      {"syn", Make({}, 1, kSyn, {})},
      {"fragment", frag},
      {"ip options", opts},
      {"short", Bytes(10, 0x45)},
  };
  for (const auto& [name, p] : cases) {
    Coalescer c;
    EXPECT_FALSE(c.Add(p)) << name;
    EXPECT_TRUE(c.Empty()) << name;
  }
}

TEST(OffloadCoalesce, StopsBelow64KiB) {
  // Plain ACK flags throughout, because a PSH would end the run before the size limit does.
  auto train = Train({}, 60, 1400, kAck);
  Coalescer c;
  size_t n = 0;
  while (n < train.size() && c.Add(train[n])) n++;
  ASSERT_LT(n, train.size());
  // (65535 - 40) / 1400 = 46 packets, 64440 bytes with headers; a 47th would make 65840 and
  // overflow the 16-bit IPv4 total length.
  EXPECT_EQ(n, (65535 - 40) / 1400);
  VnetHdr h;
  EXPECT_LE(c.Finish(h).size(), 65535u);
}

}  // namespace
}  // namespace nv::platform::offload
