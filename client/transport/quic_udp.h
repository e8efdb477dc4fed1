// QUIC datagrams in batches: a system call carries many packets each way instead of one. Sends
// hand the kernel a burst of equal-sized packets in one buffer (UDP segmentation offload,
// UDP_SEGMENT), or several messages per sendmmsg where the kernel refuses that; receives ask for
// coalesced segments (UDP_GRO) and take several messages per recvmmsg. What goes on the wire is
// the same packets either way.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nv::transport::quic {

// QUIC packet sizes: kMaxPkt is what every path takes before path MTU discovery has shown more
// (ngtcp2's default); kMaxPathPkt is the ceiling handed to ngtcp2 and the room each packet is
// written into. ngtcp2 0.12's discovery stops near 1500 bytes whatever the ceiling, but its
// congestion control counts in this size: the initial window (two of these, 32 KiB) and the
// floor under the window after loss (BBR v2: four of these). With the 1452-byte default a
// sender on a fast path that loses packets now and then can sink to that floor (under 2% random
// loss on loopback one run fell to 283 and 22 MB/s; 480-720 in every run with this ceiling).
// A burst holds at most kBurstBytes, under the 64 KiB limit of one UDP send, and at most
// kBurstPackets packets, under the kernel's limit of segments per send.
inline constexpr size_t kMaxPkt = 1452;
inline constexpr size_t kMaxPathPkt = 16384;
inline constexpr size_t kBurstPackets = 44;
inline constexpr size_t kBurstBytes = kMaxPkt * kBurstPackets;

// Larger socket buffers (a burst is 64 KiB; a few of them must fit while the loop is busy),
// coalesced receives, and the don't-fragment bit without the kernel's own MTU guess, so that
// QUIC's path MTU probes find the real limit (a probe too large is lost, never fragmented).
// Each step is best effort: where one is refused the defaults stay.
void TuneSocket(int fd);

// Sends bursts on one socket. Falls back to sendmmsg for good once segmentation is refused.
class UdpSender {
 public:
  // segment = false: sendmmsg only (what the sender falls back to).
  explicit UdpSender(int fd, bool segment = true) : fd_(fd), gso_(segment) {}
  // data holds packets of seg bytes each, the last one possibly shorter. to == nullptr sends to
  // the connected peer. Errors are dropped: QUIC recovers lost packets.
  void Send(std::span<const uint8_t> data, size_t seg, const sockaddr* to, socklen_t tolen);

 private:
  void SendEach(std::span<const uint8_t> data, size_t seg, const sockaddr* to, socklen_t tolen);
  int fd_;
  bool gso_;
};

// One datagram taken off the socket; data points into the receiver's buffers, valid until the
// next Recv.
struct Datagram {
  std::span<const uint8_t> data;
  const sockaddr_storage* from;
  socklen_t fromlen;
};

// Receives batches on one socket.
class UdpReceiver {
 public:
  explicit UdpReceiver(int fd);
  // Takes what is queued, up to kMessages messages, and fills out with their datagrams (a
  // coalesced message split back into its packets). Returns the number of messages, or -1 with
  // errno set when the first read failed (EAGAIN: nothing queued).
  int Recv(std::vector<Datagram>& out);
  // The last Recv filled every slot: more may be waiting.
  bool Full() const { return full_; }

  // Each slot holds a coalesced message of up to 64 KiB, and a connection that carries many
  // streams fills every slot with its bursts, so each slot is 64 KiB resident per connection
  // for good (a client has one per hundred streams). Four carry a full-speed stream's bursts.
  static constexpr size_t kMessages = 4;

 private:
  int fd_;
  bool full_ = false;
  // Left uninitialised: a batch's room is resident only as far as datagrams have reached into
  // it, and a connection whose streams carry little never reaches far (zeroed, it cost every
  // connection its whole room from the start).
  std::unique_ptr<uint8_t[]> bufs_;
  std::vector<sockaddr_storage> from_;
  std::vector<uint8_t> ctrl_;
};

}  // namespace nv::transport::quic
