#include "client/transport/quic_udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace nv::transport::quic {
namespace {

struct Sock {
  int fd = -1;
  sockaddr_in addr{};
  Sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TuneSocket(fd);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Sock() { ::close(fd); }
};

// Receives until want datagrams arrived (or a second passes with nothing).
std::vector<std::vector<uint8_t>> ReceiveAll(int fd, size_t want, const sockaddr_in& from) {
  UdpReceiver rx(fd);
  std::vector<Datagram> got;
  std::vector<std::vector<uint8_t>> out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    if (rx.Recv(got) < 0) continue;
    for (auto& d : got) {
      EXPECT_EQ(d.fromlen, sizeof from);
      EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port, from.sin_port);
      out.emplace_back(d.data.begin(), d.data.end());
    }
  }
  return out;
}

// Path MTU probes must be dropped when too large, never fragmented, or the probing would
// "find" a size the path only carries in pieces.
TEST(QuicUdpTest, SocketSetsDontFragmentWithoutTheKernelsGuess) {
  Sock s;
  int v = -1;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  EXPECT_EQ(v, IP_PMTUDISC_PROBE);
}

// A burst must reach the peer as the packets it was made of, whether the kernel segments it or
// the sender falls back to one message per packet: the receiver splits coalesced segments back.
TEST(QuicUdpTest, BurstArrivesAsItsPackets) {
  struct Case {
    const char* name;
    bool segment;
    std::vector<size_t> sizes;  // all equal but the last, which may be shorter
  } cases[] = {
      {"segmented", true, {1200, 1200, 1200, 517}},
      {"segmented, equal sizes", true, {1452, 1452, 1452}},
      {"one packet", true, {300}},
      {"sendmmsg", false, {1200, 1200, 1200, 517}},
      {"full burst", true, std::vector<size_t>(kBurstPackets, kMaxPkt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock a, b;
    std::vector<uint8_t> burst;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      for (size_t k = 0; k < c.sizes[i]; k++) burst.push_back(static_cast<uint8_t>(i * 31 + k));
    }
    UdpSender tx(a.fd, c.segment);
    tx.Send(burst, c.sizes[0], reinterpret_cast<const sockaddr*>(&b.addr), sizeof b.addr);
    auto got = ReceiveAll(b.fd, c.sizes.size(), a.addr);
    ASSERT_EQ(got.size(), c.sizes.size());
    size_t off = 0;
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].size(), c.sizes[i]) << "packet " << i;
      EXPECT_EQ(0, std::memcmp(got[i].data(), burst.data() + off, c.sizes[i])) << "packet " << i;
      off += c.sizes[i];
    }
  }
}

// Resident bytes of this process.
size_t Resident() {
  std::ifstream f("/proc/self/statm");
  size_t total = 0, resident = 0;
  f >> total >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// A receiver holds room for a batch of the largest coalesced messages, but a connection that
// carries little (a client's hundred slow streams) fills only the start of each: the room must
// cost memory only as far as packets reach, not all of it from the start.
TEST(QuicUdpTest, ReceiverRoomIsResidentOnlyWhereDatagramsLand) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer makes an eighth of every block resident in its shadow";
#endif
  constexpr int kReceivers = 16;
  constexpr size_t kRoom = UdpReceiver::kMessages * 65536;
  Sock a, b;
  const size_t before = Resident();
  std::vector<std::unique_ptr<UdpReceiver>> rxs;
  for (int i = 0; i < kReceivers; i++) rxs.push_back(std::make_unique<UdpReceiver>(b.fd));
  const size_t grown = Resident() - std::min(before, Resident());
  EXPECT_LT(grown, kReceivers * kRoom / 8) << "resident for " << kReceivers << " receivers";
  // And each still takes what comes.
  std::vector<uint8_t> pkt(700, 7);
  UdpSender tx(a.fd);
  std::vector<Datagram> got;
  for (auto& rx : rxs) {
    tx.Send(pkt, pkt.size(), reinterpret_cast<const sockaddr*>(&b.addr), sizeof b.addr);
    pollfd p{b.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(rx->Recv(got), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), got[0].data.begin(), got[0].data.end()));
  }
}

}  // namespace
}  // namespace nv::transport::quic
