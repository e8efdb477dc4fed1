/*
 * Moves UDP datagrams in batches, with segmentation and coalescing by the kernel where it offers
 * them. A send goes out as one segmented message, or as a batch of single-packet messages once the
 * kernel has refused that. A receive fills a fixed set of slots and cuts each coalesced message
 * back into packets, which point into the slots and are overwritten by the next receive. Neither
 * class has a lock, so each object belongs to one thread at a time.
 */
#include "client/transport/quic_udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace nv::transport::quic {

namespace {
constexpr size_t kMsgBuf = 65536;  // a coalesced message is at most 64 KiB
constexpr int kSocketBuffer = 4 << 20;
// Room for one int, the segment size the kernel attaches to a coalesced message.
constexpr size_t kCtrl = CMSG_SPACE(sizeof(int));

void SetBuffer(int fd, int force_opt, int opt) {
  // The forcing variant passes the system limit where the process may (CAP_NET_ADMIN).
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  }
}
}  // namespace

void TuneSocket(int fd) {
  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  int probe = IP_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  // Both address families are set without asking which one the socket has; the option that does
  // not apply just fails.
  int probe6 = IPV6_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
}

void UdpSender::Send(std::span<const uint8_t> data, size_t seg, const sockaddr* to,
                     socklen_t tolen) {
  if (data.empty()) return;
  // Data that fits in one packet gains nothing from segmentation, so 300 bytes with seg 300 take
  // the plain path.
  if (!gso_ || data.size() <= seg) {
    SendEach(data, seg, to, tolen);
    return;
  }
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // Aligned because the kernel's macros treat these bytes as a cmsghdr.
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> ctrl{};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to);
  m.msg_namelen = to ? tolen : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl.data();
  m.msg_controllen = ctrl.size();
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel reads exactly 16 bits here, so seg must stay below 65536; kMaxPathPkt, at 16384,
  // does.
  const auto s16 = static_cast<uint16_t>(seg);
  std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
  if (::sendmsg(fd_, &m, 0) >= 0) return;
  // EIO: the route's device cannot segment; EINVAL/ENOPROTOOPT: the kernel has no UDP_SEGMENT.
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    // A refused sendmsg has sent nothing, so sending the whole burst again duplicates no packet.
    // The flag stays off, which spares later bursts the failing call. Other errors drop the burst.
    gso_ = false;
    SendEach(data, seg, to, tolen);
  }
}

void UdpSender::SendEach(std::span<const uint8_t> data, size_t seg, const sockaddr* to,
                         socklen_t tolen) {
  std::array<iovec, kBurstPackets> iov;
  std::array<mmsghdr, kBurstPackets> msgs;
  size_t off = 0;
  while (off < data.size()) {
    unsigned n = 0;
    for (; n < kBurstPackets && off < data.size(); n++) {
      // With 4117 bytes and seg 1200 the packets are 1200, 1200, 1200 and 517 bytes.
      size_t len = std::min(seg, data.size() - off);
      iov[n] = {const_cast<uint8_t*>(data.data() + off), len};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[n].msg_hdr.msg_namelen = to ? tolen : 0;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      off += len;
    }
    unsigned sent = 0;
    while (sent < n) {
      // sendmmsg may take only part of the batch, so the loop goes on from the first unsent
      // message.
      int r = ::sendmmsg(fd_, msgs.data() + sent, n - sent, 0);
      if (r <= 0) {
        // A full buffer or a transient error: the rest of this batch counts as lost.
        if (r < 0 && errno == EINTR) continue;
        // Leaves only this batch; the outer loop still tries the packets after it.
        break;
      }
      sent += static_cast<unsigned>(r);
    }
  }
}

UdpReceiver::UdpReceiver(int fd)
    : fd_(fd),
      bufs_(std::make_unique_for_overwrite<uint8_t[]>(kMessages * kMsgBuf)),
      from_(kMessages),
      ctrl_(kMessages * kCtrl) {}

int UdpReceiver::Recv(std::vector<Datagram>& out) {
  out.clear();
  full_ = false;
  std::array<iovec, kMessages> iov;
  std::array<mmsghdr, kMessages> msgs;
  // Rebuilt on every call because the kernel overwrites the name length, control length and flags
  // with what it received.
  for (size_t i = 0; i < kMessages; i++) {
    iov[i] = {bufs_.get() + i * kMsgBuf, kMsgBuf};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &from_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl_.data() + i * kCtrl;
    msgs[i].msg_hdr.msg_controllen = kCtrl;
  }
  int n;
  do {
    n = ::recvmmsg(fd_, msgs.data(), kMessages, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // Exactly kMessages also counts as full, so the next Recv may find nothing and return -1 with
  // EAGAIN.
  full_ = static_cast<size_t>(n) == kMessages;
  for (int i = 0; i < n; i++) {
    const msghdr& h = msgs[i].msg_hdr;
    // A dropped message still counts in the return value, so a positive result can come with an
    // empty out.
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take: drop it
    size_t len = msgs[i].msg_len;
    // Without a UDP_GRO note the message is a single packet, so the segment is its whole length.
    size_t seg = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        // Ignoring zero matters: the split loop below steps by seg and would never end.
        if (v > 0) seg = static_cast<size_t>(v);
      }
    }
    const uint8_t* base = bufs_.get() + static_cast<size_t>(i) * kMsgBuf;
    // With len 4117 and seg 1200 the offsets are 0, 1200, 2400 and 3600, the last packet holding
    // 517 bytes. An empty datagram yields no entry.
    for (size_t off = 0; off < len; off += seg) {
      out.push_back({{base + off, std::min(seg, len - off)}, &from_[i], h.msg_namelen});
    }
  }
  return n;
}

}  // namespace nv::transport::quic
