// The offloaded device against the real kernel: a TCP connection to a socket of this process,
// with the test playing the far end through the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/tun_offload.h"
#include "platform/utun.h"

namespace nv::platform {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;
constexpr uint32_t kLocal = 0x0a4d0001, kPeer = 0x0a4d0002;  // 10.77.0.1 (kernel), .2 (us)

void Put16(Bytes& p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& p, size_t at, uint32_t v) {
  Put16(p, at, v >> 16);
  Put16(p, at + 2, v & 0xffff);
}
uint32_t Get32(const Bytes& p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// A TCP segment from the peer to the kernel's socket, checksums complete.
Bytes Segment(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data = {},
              const Bytes& opts = {}) {
  const size_t hl = 40 + opts.size();
  Bytes p(hl + data.size());
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint32_t>(p.size()));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  Put32(p, 12, kPeer);
  Put32(p, 16, kLocal);
  uint16_t ipsum = static_cast<uint16_t>(~offload::Fold(offload::Sum({p.data(), 20})));
  std::memcpy(&p[10], &ipsum, 2);
  Put16(p, 20, 40000);
  Put16(p, 22, dport);
  Put32(p, 24, seq);
  Put32(p, 28, ack);
  p[32] = static_cast<uint8_t>((hl - 20) / 4 << 4);
  p[33] = flags;
  Put16(p, 34, 65535);
  std::copy(opts.begin(), opts.end(), p.begin() + 40);
  std::copy(data.begin(), data.end(), p.begin() + static_cast<ptrdiff_t>(hl));
  uint16_t sum = offload::TransportChecksum(p, 20, 6);
  std::memcpy(&p[36], &sum, 2);
  return p;
}

bool ChecksumsValid(const Bytes& p) {
  if (offload::Fold(offload::Sum({p.data(), 20})) != 0xffff) return false;
  Bytes copy = p;
  copy[36] = copy[37] = 0;
  uint16_t want = offload::TransportChecksum(copy, 20, 6);
  return std::memcmp(&want, &p[36], 2) == 0;
}

class UtunOffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root";
    auto u = Utun::Open("utun60");
    ASSERT_TRUE(u.ok()) << u.error().Message();
    dev_ = std::move(*u);
    if (!dev_->Offloads()) GTEST_SKIP() << "the kernel offers no TUN offloads";
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "utun60");
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(kLocal);
    ASSERT_EQ(::ioctl(s, SIOCSIFADDR, &ifr), 0);
    sin->sin_addr.s_addr = htonl(0xffffff00);
    ASSERT_EQ(::ioctl(s, SIOCSIFNETMASK, &ifr), 0);
    ifr.ifr_flags = IFF_UP | IFF_RUNNING;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);
    // A read that finds nothing within the bound ends instead of hanging the test.
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec its{};
    its.it_value.tv_sec = 10;
    ::timerfd_settime(timer_, 0, &its, nullptr);
  }
  void TearDown() override {
    if (timer_ >= 0) ::close(timer_);
  }
  // The next TCP packet the kernel sends to the peer (others, like router solicitations, are
  // skipped); empty once the bound has passed.
  Bytes Next() {
    for (;;) {
      uint8_t hdr[4];
      Bytes p(65536);
      auto r = dev_->ReadV(hdr, p, timer_);
      if (r.err) return {};
      p.resize(r.n - 4);
      if (p.size() >= 40 && (p[0] >> 4) == 4 && p[9] == 6) return p;
    }
  }
  void Send(const Bytes& p) {
    const uint8_t af[4] = {0, 0, 0, kUtunAFInet};
    ASSERT_FALSE(dev_->WriteV(af, p).err);
  }

  std::unique_ptr<Utun> dev_;
  int timer_ = -1;
};

TEST_F(UtunOffloadTest, LargeSendsArriveAsPacketsAndJoinedWritesAsTheSameBytes) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLocal);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  uint16_t port = ntohs(a.sin_port);

  // Handshake, the peer's side by hand: the kernel's answers carry checksums it left to us.
  uint32_t mySeq = 1000;
  Send(Segment(port, mySeq, 0, kSyn, {}, {2, 4, 0x05, 0xb4}));  // MSS 1460
  Bytes synAck = Next();
  ASSERT_FALSE(synAck.empty());
  EXPECT_TRUE(ChecksumsValid(synAck));
  uint32_t theirSeq = Get32(synAck, 24) + 1;
  mySeq++;
  Send(Segment(port, mySeq, theirSeq, kAck));
  pollfd pfd{ls, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);

  // A large send: what the device hands over is packets of at most the MTU, in order.
  Bytes big(12000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(::send(s, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  Bytes got;
  while (got.size() < big.size()) {
    Bytes p = Next();
    ASSERT_FALSE(p.empty()) << "only " << got.size() << " bytes arrived";
    ASSERT_LE(p.size(), 1500u);
    ASSERT_TRUE(ChecksumsValid(p));
    size_t hl = 20 + size_t(p[32] >> 4) * 4;
    uint32_t seq = Get32(p, 24);
    if (p.size() == hl || seq != theirSeq + got.size()) continue;  // a retransmission
    got.insert(got.end(), p.begin() + static_cast<ptrdiff_t>(hl), p.end());
    Send(Segment(port, mySeq, theirSeq + static_cast<uint32_t>(got.size()), kAck));
  }
  EXPECT_EQ(got, big);
  theirSeq += static_cast<uint32_t>(got.size());

  // Back to back segments from the peer, joined into one write, reach the socket intact.
  const uint8_t af[4] = {0, 0, 0, kUtunAFInet};
  Bytes sent;
  for (int i = 0; i < 8; i++) {
    Bytes data(1000, static_cast<uint8_t>('a' + i));
    Bytes p = Segment(port, mySeq, theirSeq, i == 7 ? kAck | kPsh : kAck, data);
    ASSERT_FALSE(dev_->WriteHeld(af, p).err);
    mySeq += 1000;
    sent.insert(sent.end(), data.begin(), data.end());
  }
  ASSERT_FALSE(dev_->Flush());
  Bytes recvd;
  while (recvd.size() < sent.size()) {
    pollfd sp{s, POLLIN, 0};
    ASSERT_EQ(::poll(&sp, 1, 10000), 1) << "only " << recvd.size() << " bytes arrived";
    uint8_t buf[16384];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    recvd.insert(recvd.end(), buf, buf + n);
  }
  EXPECT_EQ(recvd, sent);

  // Read in batches, a large send arrives as the same packets, in order.
  ASSERT_EQ(::send(s, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  got.clear();
  while (got.size() < big.size()) {
    ASSERT_FALSE(dev_->WaitReadable(timer_)) << "only " << got.size() << " bytes arrived";
    std::vector<Bytes> batch;
    auto r = dev_->TryReadMany(64, [&](std::span<const uint8_t> p) {
      batch.emplace_back(p.begin(), p.end());
    });
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, batch.size());
    for (const Bytes& p : batch) {
      if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) continue;
      ASSERT_LE(p.size(), 1500u);
      ASSERT_TRUE(ChecksumsValid(p));
      size_t hl = 20 + size_t(p[32] >> 4) * 4;
      uint32_t seq = Get32(p, 24);
      if (p.size() == hl || seq != theirSeq + got.size()) continue;
      got.insert(got.end(), p.begin() + static_cast<ptrdiff_t>(hl), p.end());
    }
    Send(Segment(port, mySeq, theirSeq + static_cast<uint32_t>(got.size()), kAck));
  }
  EXPECT_EQ(got, big);
  ::close(s);
  ::close(ls);
}

}  // namespace
}  // namespace nv::platform
