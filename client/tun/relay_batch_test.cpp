// Batching in the packet relay: what the device has queued leaves in one go and in order, and
// packets a device holds back to join them are written before the relay waits for more.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "client/crypto/cipher.h"
#include "client/tun/chan_device_test_util.h"
#include "client/tun/relay.h"
#include "common/net/socket.h"

namespace nv::tun {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes Packet(uint8_t n, size_t len = 60) {
  Bytes p(len, n);
  p[0] = 0x45;
  return p;
}

// Holds what WriteHeld gets until Flush, as the offloaded TUN device may.
class HoldingDevice : public ChanDevice {
 public:
  net::IoResult WriteHeld(std::span<const uint8_t> p) override {
    std::lock_guard<std::mutex> l(mu);
    held.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Flush() override {
    std::lock_guard<std::mutex> l(mu);
    for (auto& p : held) out.TrySend(std::move(p));
    held.clear();
    return {};
  }
  std::mutex mu;
  std::vector<Bytes> held;
};

TEST(RelayDeviceBatch, ReadPacketsTakesWhatIsQueuedUpToMax) {
  auto dev = std::make_shared<ChanDevice>();
  auto rd = NewRelayDevice(dev);
  for (uint8_t i = 1; i <= 5; i++) dev->in.Send(Packet(i, 40 + i));
  std::vector<Bytes> out;
  auto n = rd->ReadPackets(rt::Background(), out, 3);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 3u);
  for (uint8_t i = 0; i < 3; i++) EXPECT_EQ(out[i], Packet(i + 1, 41 + i));
  n = rd->ReadPackets(rt::Background(), out, 3);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(out[0], Packet(4, 44));
  EXPECT_EQ(out[1], Packet(5, 45));
  EXPECT_EQ(out.size(), 3u);  // kept for the next call
  // A cancelled wait with nothing queued reads nothing and leaves the device for the next one.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  EXPECT_FALSE(rd->ReadPackets(ctx, out, 3).ok());
  dev->in.Send(Packet(6));
  EXPECT_EQ(rd->ReadPacket(rt::Background()).value(), Packet(6));
}

class RelayBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    auto c = *crypto::Cipher::NewChaCha20(Bytes(32, 7));
    client_ = tunnel::Conn::NewConn(pair->first, c);
    server_ = tunnel::Conn::NewConn(pair->second, c);
    rd_ = NewRelayDevice(dev_);
  }
  void TearDown() override {
    server_->Close();
    rd_->Close();
    if (end_.valid()) end_.wait();
  }
  void Start() {
    end_ = std::async(std::launch::async, [this] { return Relay(*rd_, client_, nullptr, nullptr); });
  }
  std::optional<Bytes> Written() {
    return dev_->out.RecvDeadline(std::chrono::system_clock::now() + 10s);
  }

  std::shared_ptr<HoldingDevice> dev_ = std::make_shared<HoldingDevice>();
  std::shared_ptr<RelayDevice> rd_;
  tunnel::ConnPtr client_, server_;
  std::future<RelayEnd> end_;
};

TEST_F(RelayBatchTest, QueuedPacketsLeaveInOrder) {
  for (uint8_t i = 1; i <= 10; i++) dev_->in.Send(Packet(i, 30 + i));
  Start();
  for (uint8_t i = 1; i <= 10; i++) {
    auto p = server_->ReadFrame();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->ToVector(), Packet(i, 30 + i));
  }
}

TEST_F(RelayBatchTest, HeldPacketsAreWrittenBeforeTheRelayWaits) {
  Start();
  // Back to back, then nothing: every packet must reach the device although none follows.
  for (uint8_t i = 1; i <= 5; i++) ASSERT_FALSE(server_->WriteFrame(Packet(i)));
  for (uint8_t i = 1; i <= 5; i++) EXPECT_EQ(Written(), Packet(i));
  // A ping after the last packet is answered inside the frame reader: the packet before it
  // must not wait behind it.
  ASSERT_FALSE(server_->WriteFrame(Packet(6)));
  ASSERT_FALSE(server_->WriteFrame(tunnel::pingFrame));
  EXPECT_EQ(Written(), Packet(6));
  // And one alone.
  ASSERT_FALSE(server_->WriteFrame(Packet(7)));
  EXPECT_EQ(Written(), Packet(7));
}

}  // namespace
}  // namespace nv::tun
