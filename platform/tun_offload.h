// Packet work for a TUN device opened with the kernel's offloads (IFF_VNET_HDR): every packet
// crosses the device behind a virtio-net header. Reads may hand over one large TCP or UDP
// segment (up to 64 KiB) with its checksum left to us; Segment cuts it into the packets the wire
// would have carried, each with complete headers and checksums. On the way in, Coalescer joins
// consecutive in-order TCP segments of one flow into one large segment, so the kernel's stack
// sees one packet where the peer sent dozens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace nv::platform::offload {

// struct virtio_net_hdr in the device's (native) byte order.
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHdr) == 10);

inline constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdp = 3, kGsoTcpV6 = 4, kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

// Ones' complement sum (not yet inverted) of data added to sum, over 16-bit words in memory
// order; a final odd byte counts as its word's first byte.
uint32_t Sum(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t Fold(uint64_t sum);
// The complemented ones' complement sum of the IPv4/IPv6 pseudo-header and l4 (the transport
// header with its checksum field zero, and payload), ready to store as it sits in memory.
// pkt is the whole IP packet; l4off where the transport header starts.
uint16_t TransportChecksum(std::span<const uint8_t> pkt, size_t l4off, uint8_t proto);

// Packets laid end to end in one buffer, reused from read to read.
class PacketList {
 public:
  void Clear() {
    buf_.clear();
    ends_.clear();
  }
  size_t Count() const { return ends_.size(); }
  std::span<const uint8_t> At(size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {buf_.data() + begin, ends_[i] - begin};
  }
  // Room for one more packet of n bytes, written by the caller.
  std::span<uint8_t> Append(size_t n) {
    size_t begin = buf_.size();
    buf_.resize(begin + n);
    ends_.push_back(buf_.size());
    return {buf_.data() + begin, n};
  }

 private:
  std::vector<uint8_t> buf_;
  std::vector<size_t> ends_;
};

// The packets pkt stands for, as the device handed it over behind h, appended to out: one
// packet for a plain one (its checksum completed when h asks for that), or the segments of a
// TCP or UDP segmentation job, none over h.gso_size bytes of payload. A header that does not
// describe pkt is an error and appends nothing.
Error Segment(const VnetHdr& h, std::span<const uint8_t> pkt, PacketList& out);

// Joins packets written to the device. Add either takes the packet into the segment being built
// (true) or refuses it (false); a refused packet is written on its own, after what was built so
// far. Rules: TCP over IPv4 (no IP options, not fragmented) or IPv6 (no extension headers),
// same addresses, ports, TTL/hop limit, TOS/traffic class, acknowledgement number, header length
// and options; each segment starts where the last one ended, carries as much payload as the
// first (the last one may carry less, and nothing joins after it), carries no flag but ACK and
// PSH (nothing joins after PSH), and has a correct checksum; at most 64 KiB in all.
class Coalescer {
 public:
  bool Add(std::span<const uint8_t> pkt);
  // What was built: the first packet's headers with the total length and the latest window
  // and PSH, and its virtio-net header (a segmentation job when more than one packet joined,
  // else a plain packet). Empty when nothing is held.
  bool Empty() const { return count_ == 0; }
  size_t Count() const { return count_; }
  // Finishes the headers; valid until the next Add or Reset.
  std::span<const uint8_t> Finish(VnetHdr& h);
  void Reset() {
    count_ = 0;
    buf_.clear();
  }

 private:
  bool Start(std::span<const uint8_t> pkt);
  std::vector<uint8_t> buf_;
  size_t count_ = 0;
  size_t l4off_ = 0, hdrLen_ = 0, segSize_ = 0;
  uint32_t nextSeq_ = 0;
  bool closed_ = false;  // the last segment was short or had PSH
  bool v6_ = false;
};

}  // namespace nv::platform::offload
