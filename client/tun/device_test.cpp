#include "client/tun/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/tun/chan_device_test_util.h"
#include "client/tun/relay_device.h"
#include "common/log.h"
#include "common/rt/chan.h"
#include "platform/runner.h"

namespace nv::tun {
namespace {

using V = std::vector<std::string>;

TEST(Device, Candidates) {
  EXPECT_EQ(deviceCandidates("utun5"), (V{"utun5", "utun6", "utun7", "utun8", "utun9", "utun10",
                                          "utun11", "utun12", "utun13"}));
  EXPECT_EQ(deviceCandidates("utun"), (V{"utun"}));
  EXPECT_EQ(deviceCandidates(""), (V{""}));
  EXPECT_EQ(deviceCandidates("utun99999999999999999999"), (V{"utun99999999999999999999"}));
  EXPECT_TRUE(isBusyErr(Error::FromErrno("create utun5", EBUSY)));
  EXPECT_TRUE(isBusyErr(Error::Wrap("x", Error::New("Resource busy"))));
  EXPECT_FALSE(isBusyErr(Error::FromErrno("create utun5", EPERM)));
}

TEST(RelayDevice, ReadWriteCancelClose) {
  auto dev = std::make_shared<ChanDevice>(Error::New("close result"));
  auto rd = NewRelayDevice(dev);
  auto bg = rt::Background();
  dev->in.Send({0x45, 1, 2});
  auto p = rd->ReadPacket(bg);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (std::vector<uint8_t>{0x45, 1, 2}));

  // A cancelled context returns at once and leaves the queued packet for the next reader.
  dev->in.Send({0x45, 9});
  auto [ctx, cancel] = rt::WithCancel(bg);
  cancel();
  EXPECT_TRUE(rd->ReadPacket(ctx).error().Is(ErrCanceled));
  EXPECT_EQ(rd->ReadPacket(bg).value(), (std::vector<uint8_t>{0x45, 9}));
  EXPECT_TRUE(rd->WritePacket(ctx, std::vector<uint8_t>{0x45}).Is(ErrCanceled));

  std::vector<uint8_t> buf = {0x45, 7};
  EXPECT_FALSE(rd->WritePacket(bg, buf));
  buf[1] = 8;  // the caller may reuse its buffer at once
  EXPECT_EQ(dev->out.Recv().value(), (std::vector<uint8_t>{0x45, 7}));
  EXPECT_EQ(rd->WritePacket(bg, {}).Message(), "tun write: empty packet");
  EXPECT_FALSE(rd->WritePacket(bg, buf));  // still usable

  EXPECT_EQ(rd->Close().Message(), "close result");
  EXPECT_EQ(rd->Close().Message(), "close result");
  EXPECT_TRUE(rd->ReadPacket(bg).error().Is(ErrDeviceClosed));
  EXPECT_TRUE(rd->WritePacket(bg, buf).Is(ErrDeviceClosed));
}

TEST(RelayDevice, ReadErrorIsDeliveredOnceThenEOF) {
  auto dev = std::make_shared<ChanDevice>(Error::New("close result"));
  auto rd = NewRelayDevice(dev);
  dev->in.Close();  // the device read fails with ErrClosed
  auto bg = rt::Background();
  EXPECT_TRUE(rd->ReadPacket(bg).error().Is(ErrClosed));
  EXPECT_TRUE(rd->ReadPacket(bg).error().Is(ErrEOF));
}

// Real utun devices, in a network namespace of the test's own.
class UtunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root";
    log::SetSink([this](std::string_view l) { logs_.emplace_back(l.substr(20)); });
  }
  void TearDown() override { log::SetSink(nullptr); }
  void Ip(V args) {
    platform::ExecRunner r({.map_macos_tools = false});
    platform::Command c{"ip", std::move(args)};
    auto res = r.Run(c);
    ASSERT_FALSE(res.err) << res.output;
  }
  V logs_;
};

TEST_F(UtunDeviceTest, BusyUnitsAreSkipped) {
  auto held = platform::Utun::Open("utun5");
  ASSERT_TRUE(held.ok());
  auto d = Create("utun5");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ((*d)->Name(), "utun6");
  EXPECT_EQ(logs_, (V{"tun: utun5 was busy (orphaned session?) — using utun6 instead\n"}));

  std::vector<std::unique_ptr<platform::Utun>> more;
  for (int i = 7; i <= 13; i++)
    more.push_back(platform::Utun::Open("utun" + std::to_string(i)).value());
  auto none = Create("utun5");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "tun create utun5: create utun13: device or resource busy");
  EXPECT_EQ(Create("tun0").error().Message(), "tun create tun0: Interface name must be utun[0-9]*");
  auto any = Create("");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->Name().rfind("utun", 0), 0u);
}

// A utun5 that another program made persistent is not joined (it would be left with the
// tunnel's address and routes): the next unit is created instead, and utun5 stays as it was.
TEST_F(UtunDeviceTest, AnInterfaceThisRunDidNotMakeIsLeftAlone) {
  Ip({"tuntap", "add", "dev", "utun5", "mode", "tun"});
  auto d = Create("utun5");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ((*d)->Name(), "utun6");
  EXPECT_EQ(logs_, (V{"tun: utun5 was busy (orphaned session?) — using utun6 instead\n"}));
}

// A datagram sent to an address routed through the device comes out of ReadPacket; a packet
// written with WritePacket reaches a local socket.
TEST_F(UtunDeviceTest, PacketsBothWays) {
  auto d = Create("utun60");
  ASSERT_TRUE(d.ok());
  Ip({"addr", "add", "10.60.0.2", "peer", "10.60.0.1", "dev", "utun60"});
  Ip({"link", "set", "utun60", "up"});
  Ip({"link", "set", "lo", "up"});
  Ip({"route", "add", "10.61.0.0/24", "dev", "utun60"});
  auto rd = NewRelayDevice(*d);
  auto bg = rt::Background();

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.61.0.9", &to.sin_addr);
  ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::vector<uint8_t> pkt;
  for (;;) {  // skip any router solicitation or other chatter
    auto p = rd->ReadPacket(bg);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    if ((*p)[0] >> 4 == 4 && (*p)[9] == 17) {
      pkt = *p;
      break;
    }
  }
  EXPECT_EQ(pkt.size(), 20u + 8u + 4u);
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 16, pkt.begin() + 20),
            (std::vector<uint8_t>{10, 61, 0, 9}));

  // Turn it into the answer: swap addresses and ports, send it back in.
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &ml);
  std::vector<uint8_t> reply = pkt;
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  reply[26] = reply[27] = 0;  // no UDP checksum
  reply[10] = reply[11] = 0;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (reply[i] << 8) | reply[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  reply[10] = static_cast<uint8_t>(~sum >> 8);
  reply[11] = static_cast<uint8_t>(~sum);
  ASSERT_FALSE(rd->WritePacket(bg, reply));
  char got[16];
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(s, got, sizeof got, 0), 4);
  ::close(s);
  EXPECT_EQ(rd->WritePacket(bg, std::vector<uint8_t>{0x20, 1}).Message(),
            "tun write: unknown IP version 2");
  EXPECT_FALSE(rd->Close());
}

// Reads on a real device run on the caller's thread: a context cancelled from another thread
// ends the wait, a later reader with another context still gets the next packet, and Close ends
// a wait too.
TEST_F(UtunDeviceTest, CancelAndCloseEndARealWait) {
  auto d = Create("utun61");
  ASSERT_TRUE(d.ok());
  Ip({"addr", "add", "10.62.0.2", "peer", "10.62.0.1", "dev", "utun61"});
  Ip({"link", "set", "utun61", "up"});
  Ip({"link", "set", "lo", "up"});  // later cases in this process use loopback
  Ip({"route", "add", "10.63.0.0/24", "dev", "utun61"});
  auto rd = NewRelayDevice(*d);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread canceller([c = cancel] { c(); });
  Result<std::vector<uint8_t>> r = std::vector<uint8_t>{};
  while (r.ok()) r = rd->ReadPacket(ctx);  // packets before the error: the link's own chatter
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  canceller.join();

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.63.0.9", &to.sin_addr);
  ASSERT_EQ(::sendto(s, "late", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  ::close(s);
  auto [ctx2, cancel2] = rt::WithCancel(rt::Background());
  for (;;) {
    auto p = rd->ReadPacket(ctx2);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    if ((*p)[0] >> 4 == 4 && (*p)[9] == 17) {
      EXPECT_EQ(p->size(), 20u + 8u + 4u);
      break;
    }
  }

  std::thread closer([&] { EXPECT_FALSE(rd->Close()); });
  auto last = rd->ReadPacket(ctx2);
  closer.join();
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().Is(ErrDeviceClosed));
  cancel2();
}

}  // namespace
}  // namespace nv::tun
