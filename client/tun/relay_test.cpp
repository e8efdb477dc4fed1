// The packet relay over a real tunnel connection pair (loopback TCP) and a channel-backed
// device; the last case uses a real utun device in a private namespace.
#include "client/tun/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "client/crypto/cipher.h"
#include "client/tun/chan_device_test_util.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "platform/runner.h"

namespace nv::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Tallies packet bytes by direction. Observe takes mu, while the test reads in and out without it,
// so those reads belong after end.get(), when the relay call has returned.
class Tracker : public PacketTracker {
 public:
  void Observe(std::span<const uint8_t> p, bool outbound) override {
    std::lock_guard<std::mutex> l(mu);
    (outbound ? out : in) += p.size();
  }
  std::mutex mu;
  size_t in = 0, out = 0;
};

// Stands in for a mesh peer. TrySend's result is ignored, so WriteFrame reports success whether or
// not the 16-slot queue took the packet, and fail is the one way to get an error from it.
class Peer : public FrameConn {
 public:
  Error WriteFrame(std::span<const uint8_t> p) override {
    if (fail) return Error::New("peer down");
    // The span is only a view of the caller's buffer, so the packet is copied before it is queued
    // for the test thread.
    got.TrySend(Bytes(p.begin(), p.end()));
    return {};
  }
  bool fail = false;
  rt::Chan<Bytes> got{16};
};

// Knows a single mesh address, 10.9.0.5. For other addresses the false in the pair tells the relay
// to use the tunnel. The test feeds incoming to play packets that arrive from peers.
class Router : public PeerRouter {
 public:
  std::shared_ptr<rt::Chan<Bytes>> IncomingCh() override { return incoming; }
  std::pair<std::shared_ptr<FrameConn>, bool> Route(const std::string& ip) override {
    if (ip == "10.9.0.5") return {peer, true};
    return {nullptr, false};
  }
  std::shared_ptr<rt::Chan<Bytes>> incoming = std::make_shared<rt::Chan<Bytes>>(8);
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
};

// A packet shorter than a header carries as much of the destination as fits.
Bytes IPv4(const char* dst, size_t len = 28) {
  // The buffer starts with at least 20 bytes so that inet_pton can write all four address bytes,
  // and is cut to len afterwards. With len 19, bytes 16 to 18 hold 10.9.0 and the final 5 is cut
  // off.
  Bytes p(std::max<size_t>(len, 20), 0);
  // Version 4 with a header of five 32-bit words, that is 20 bytes without options.
  p[0] = 0x45;
  inet_pton(AF_INET, dst, p.data() + 16);
  p.resize(len);
  return p;
}

class RelayTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to get a fresh connection pair and device after a relay
  // has ended. logs_ is not emptied by that, which does no harm to LastLog because it looks at the
  // newest line.
  void SetUp() override {
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    Bytes key(32, 7);
    // Both ends get a cipher from the same 32-byte key, without which neither could decrypt the
    // other's frames.
    auto c = *crypto::Cipher::NewChaCha20(key);
    client_ = tunnel::Conn::NewConn(pair->first, c);
    server_ = tunnel::Conn::NewConn(pair->second, c);
    dev_ = std::make_shared<ChanDevice>();
    rd_ = NewRelayDevice(dev_);
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      // Drops the first 20 characters and the last one, so a 60-character line leaves 39 to
      // compare. A line shorter than 20 characters would make substr throw.
      logs_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  // The sink captures this, so it is taken out before the fixture's members are destroyed.
  void TearDown() override {
    log::SetSink(nullptr);
    server_->Close();
    rd_->Close();
  }
  // Runs the relay on its own thread so that the test body can play both the device and the
  // server. The task uses fixture members, so a test has to end the relay and wait on the future;
  // a future from std::async also blocks in its destructor until the task is done.
  std::future<RelayEnd> Start(PeerRouter* router) {
    return std::async(std::launch::async, [this, router] {
      return RelayWithPeers(*rd_, client_, router, &counters_, &tracker_);
    });
  }
  // A failed read is recorded as a test failure and yields an empty packet, so the caller's
  // comparison fails too instead of dereferencing an error.
  Bytes ServerRead() {
    auto p = server_->ReadFrame();
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p->ToVector() : Bytes{};
  }
  std::string LastLog() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_.empty() ? "" : logs_.back();
  }

  tunnel::ConnPtr client_, server_;
  std::shared_ptr<ChanDevice> dev_;
  std::shared_ptr<RelayDevice> rd_;
  tunnel::ByteCounters counters_;
  Tracker tracker_;
  // Guards logs_, which the log sink may fill from the relay's thread while the test reads it.
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(RelayTest, PacketsBothWaysThenMigrate) {
  auto end = Start(nullptr);
  dev_->in.Send(IPv4("1.1.1.1"));
  EXPECT_EQ(ServerRead(), IPv4("1.1.1.1"));
  EXPECT_FALSE(server_->WriteFrame(IPv4("10.7.0.2", 40)));
  EXPECT_EQ(dev_->out.Recv().value(), IPv4("10.7.0.2", 40));
  // Control frames other than the two exact words are dropped.
  Bytes migrateExtra = {0, 'M', 'I', 'G', 'R', 'A', 'T', 'E', '!'};
  EXPECT_FALSE(server_->WriteFrame(migrateExtra));
  EXPECT_FALSE(server_->WriteFrame(EncodeReportFrame(Bytes{'{', '}'})));
  // Had one of the two control frames above reached the device, the next Recv would return it
  // instead of this packet.
  EXPECT_FALSE(server_->WriteFrame(IPv4("10.7.0.3")));
  EXPECT_EQ(dev_->out.Recv().value(), IPv4("10.7.0.3"));
  EXPECT_FALSE(server_->WriteFrame(Bytes{0, 'M', 'I', 'G', 'R', 'A', 'T', 'E'}));
  EXPECT_EQ(end.get(), RelayEnd::EndMigrate);
  EXPECT_TRUE(client_->Done().Fired());
  EXPECT_EQ(LastLog(), "tun: relay closed (migrate, side=inbound err=<nil>)");
  EXPECT_EQ(counters_.Out.load(), 28);
  // 40 + 28 bytes from the two IP packets; the control frames are not counted.
  EXPECT_EQ(counters_.In.load(), 68);
  EXPECT_EQ(tracker_.out, 28u);
  EXPECT_EQ(tracker_.in, 68u);
  // The device outlives the relay.
  dev_->in.Send(IPv4("2.2.2.2"));
  // Receiving this packet shows that nothing left over from the ended relay took it from the
  // device first.
  EXPECT_EQ(rd_->ReadPacket(rt::Background()).value(), IPv4("2.2.2.2"));
}

TEST_F(RelayTest, EndsAndTheirSides) {
  {
    auto end = Start(nullptr);
    EXPECT_FALSE(server_->WriteFrame(Bytes{0, 'R', 'E', 'S', 'T', 'A', 'R', 'T'}));
    EXPECT_EQ(end.get(), RelayEnd::EndRestart);
  }
  // The relay that just ended was running on the old connection, so the next round needs a new
  // pair.
  SetUp();
  {
    auto end = Start(nullptr);
    EXPECT_FALSE(
        server_->WriteFrame(Bytes{}));  // an empty payload goes to the device, which refuses
    EXPECT_EQ(end.get(), RelayEnd::EndLost);
    EXPECT_EQ(LastLog(), "tun: relay closed (lost, side=tun-write err=tun write: empty packet)");
  }
  SetUp();
  {
    auto end = Start(nullptr);
    server_->Close();
    EXPECT_EQ(end.get(), RelayEnd::EndLost);
    // The read failure closes the connection too; whichever the relay sees first names the side.
    auto l = LastLog();
    EXPECT_TRUE(l == "tun: relay closed (lost, side=inbound err=EOF)" ||
                l == "tun: relay closed (lost, side=closed err=read: EOF)")
        << l;
  }
  // A value outside the enum falls back to the text for a lost connection.
  EXPECT_STREQ(String(static_cast<RelayEnd>(7)), "lost");
}

TEST_F(RelayTest, MeshPeersTakeTheirPackets) {
  Router router;
  auto end = Start(&router);
  dev_->in.Send(IPv4("10.9.0.5"));
  EXPECT_EQ(router.peer->got.Recv().value(), IPv4("10.9.0.5"));
  Bytes short19 = IPv4("10.9.0.5", 19);
  dev_->in.Send(short19);  // too short to route: through the tunnel
  EXPECT_EQ(ServerRead(), short19);
  router.peer->fail = true;  // a failed peer write falls back to the tunnel
  dev_->in.Send(IPv4("10.9.0.5"));
  EXPECT_EQ(ServerRead(), IPv4("10.9.0.5"));
  router.incoming->Send(IPv4("10.7.0.2", 30));
  EXPECT_EQ(dev_->out.Recv().value(), IPv4("10.7.0.2", 30));
  router.incoming->Close();  // the relay carries on without peers
  EXPECT_FALSE(server_->WriteFrame(IPv4("10.7.0.4")));
  EXPECT_EQ(dev_->out.Recv().value(), IPv4("10.7.0.4"));
  EXPECT_FALSE(server_->WriteFrame(Bytes{0, 'M', 'I', 'G', 'R', 'A', 'T', 'E'}));
  EXPECT_EQ(end.get(), RelayEnd::EndMigrate);
}

// A real utun: a datagram the system sends through the device comes out of the relay as a
// tunnel frame, and the server's answer comes back in through the device to the socket.
TEST(RelayRealDevice, DatagramRoundTrip) {
  // A new network namespace applies to the calling thread and to threads it starts later, so this
  // comes before the device is created and the relay thread starts. The addresses and routes below
  // then stay out of the host's own network.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root";
  auto d = Create("utun70");
  ASSERT_TRUE(d.ok());
  platform::ExecRunner ip({.map_macos_tools = false});
  // The link has to be up before the last command, since Linux refuses a route through a device
  // that is down.
  for (std::vector<std::string> a :
       {std::vector<std::string>{"addr", "add", "10.70.0.2", "peer", "10.70.0.1", "dev", "utun70"},
        {"link", "set", "utun70", "up"},
        {"link", "set", "lo", "up"},
        {"route", "add", "10.71.0.0/24", "dev", "utun70"}}) {
    ASSERT_FALSE(ip.Run(platform::Command{"ip", a}).err);
  }
  auto rd = NewRelayDevice(*d);
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto c = *crypto::Cipher::NewChaCha20(Bytes(32, 9));
  auto client = tunnel::Conn::NewConn(pair->first, c);
  auto server = tunnel::Conn::NewConn(pair->second, c);
  auto end = std::async(std::launch::async, [&] { return Relay(*rd, client, nullptr, nullptr); });

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "10.71.0.9", &to.sin_addr);
  ASSERT_EQ(::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  Bytes pkt;
  while (pkt.empty()) {
    auto f = server->ReadFrame();
    ASSERT_TRUE(f.ok());
    // The system may send other packets through a new interface, so the loop waits for the right
    // one: 20 bytes of IP header, 8 of UDP and 5 of "hello" make 33, and protocol 17 is UDP.
    if (f->size() == 33 && f->span()[9] == 17) pkt = f->ToVector();
  }
  Bytes reply = pkt;
  // Turns the datagram into its own answer: source and destination addresses change places here,
  // the two ports on the next line.
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  // In IPv4 a zero UDP checksum means that none was computed, so only the IP header's needs work.
  reply[26] = reply[27] = 0;
  // The checksum field counts as zero while the header is being summed.
  reply[10] = reply[11] = 0;
  uint32_t sum = 0;
  // Adds the header's ten big-endian 16-bit words; the carries are then folded back in and the
  // result is complemented. A sum of 0x2479c folds to 0x479e and is stored as 0xb861.
  for (int i = 0; i < 20; i += 2) sum += (reply[i] << 8) | reply[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  reply[10] = static_cast<uint8_t>(~sum >> 8);
  reply[11] = static_cast<uint8_t>(~sum);
  ASSERT_FALSE(server->WriteFrame(reply));
  char got[16] = {};
  // A lost answer fails the test after five seconds instead of blocking recv for good.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(s, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");
  ::close(s);
  // Closing the server's end is what makes the relay return, so it has to come before end.get().
  server->Close();
  EXPECT_EQ(end.get(), RelayEnd::EndLost);
  rd->Close();
}

}  // namespace
}  // namespace nv::tun
