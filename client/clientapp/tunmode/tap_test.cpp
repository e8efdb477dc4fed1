/*
 * Runs the TAP client loop in one process: socket pairs stand in for the server link, a pair of
 * queues for the device, and a recording fake for the host network. A frame put in the device's
 * input queue should come out decrypted at the server end, and a frame the server writes should
 * land in the output queue. The server speaks first on each connection, and its first frame is
 * taken as the overlay announce, not as traffic.
 */
#include "client/clientapp/tunmode/tap.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/hostnet/hostnet_fake.h"
#include "common/testutil_log.h"
#include "client/crypto/cipher.h"
#include "client/tun/assignment.h"
#include "client/tunnel/conn.h"
#include "common/net/socket.h"
#include "common/rt/chan.h"

namespace nv::clientapp {
namespace {

using Bytes = std::vector<uint8_t>;

// A TAP device over two queues: frames the test offers are read, frames written are kept.
class ChanDevice : public tap::Device {
 public:
  std::string Name() const override { return "tap0"; }
  // Blocks until a test queues a frame or the queue is closed; the close becomes the error that
  // ends a reader. The whole frame is copied, so what a test queues must fit the caller's buffer.
  Result<size_t> Read(std::span<uint8_t> frame) override {
    auto f = in.Recv();
    if (!f) return Error::New("device closed");
    std::copy(f->begin(), f->end(), frame.begin());
    return f->size();
  }
  Error Write(std::span<const uint8_t> frame) override {
    out.TrySend(Bytes(frame.begin(), frame.end()));
    return {};
  }
  Error Close() override {
    in.Close();
    return {};
  }
  rt::Chan<Bytes> in{8}, out{8};
};

// The overlay announce read with the tun package's own parser; the rest recorded.
class OverlayHost : public hostnet::FakeHostNet {
 public:
  bool IsOverlayAnnounce(std::span<const uint8_t> p) override {
    return tun::IsOverlayAnnounce({reinterpret_cast<const char*>(p.data()), p.size()});
  }
  // The parser's flag is passed on beside the fields, so a caller must check it before using them.
  // Fields not copied here keep their defaults.
  std::pair<hostnet::Assignment, bool> ParseOverlayAnnounce(std::span<const uint8_t> p) override {
    auto [a, ok] = tun::ParseOverlayAnnounce({reinterpret_cast<const char*>(p.data()), p.size()});
    hostnet::Assignment h;
    h.CIDR = a.CIDR;
    h.Gateway = a.Gateway;
    h.SplitRoutes = a.SplitRoutes;
    return {h, ok};
  }
};

// The key is 32 bytes of 5, and the key array given to RunTAP must be filled the same way, or
// neither end could read the other's frames.
std::shared_ptr<tunnel::Conn> Wrap(std::shared_ptr<net::FdConn> raw) {
  return tunnel::Conn::NewConn(raw, *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 5)));
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// With no create hook the real device factory runs, so the expected text holds only where the
// platform is not Linux.
TEST(TAPMode, DeviceCreationFailsOnThisPlatform) {
  TokenHolder store;
  DeviceKeyHolder key;
  OverlayHost host;
  Error e = RunTAP({}, "s:1", "tap0", store, "", nullptr, nullptr, key, false,
                   TAPDeps{.tun = &host});
  EXPECT_EQ(e.Message(), "tap create: TAP mode is only supported on Linux (TAP mode requires "
                         "Linux and root)");
}

TEST(TAPMode, OverlayThenFramesBothWaysThenReconnectWithBackoff) {
  LogLines logs;
  OverlayHost host;
  auto dev = std::make_shared<ChanDevice>();
  rt::Chan<std::shared_ptr<tunnel::Conn>> servers(4);
  std::vector<Duration> sleeps;
  int dials = 0, signIns = 0;
  TAPDeps d;
  d.tun = &host;
  // RunTAP wants sole ownership of its device, while the test must still reach the queues. It gets
  // a thin shell that forwards to the shared device, which outlives it.
  d.create = [&](const std::string&) -> Result<std::unique_ptr<tap::Device>> {
    struct shared : tap::Device {
      std::shared_ptr<ChanDevice> d;
      std::string Name() const override { return d->Name(); }
      Result<size_t> Read(std::span<uint8_t> f) override { return d->Read(f); }
      Error Write(std::span<const uint8_t> f) override { return d->Write(f); }
      Error Close() override { return d->Close(); }
    };
    auto s = std::make_unique<shared>();
    s->d = dev;
    return std::unique_ptr<tap::Device>(std::move(s));
  };
  d.dial = [&](const std::string&) -> Result<net::StreamConnPtr> {
    // Dials 1 and 2 are refused; dial 3 connects, and so does dial 4 after the loss, where the
    // second sign-in fails.
    if (++dials <= 2) return Error::New("dial tcp: connection refused");
    auto pair = net::SocketPair();
    servers.TrySend(Wrap(pair->second));
    return net::StreamConnPtr(pair->first);
  };
  d.signIn = [&](tunnel::Conn&) {
    return ++signIns == 1 ? Error() : Error::New("AUTH_ERR invalid or expired token");
  };
  // Delays are recorded, not waited out, so the backoff costs the test no time.
  d.sleep = [&](Duration x) { sleeps.push_back(x); };

  TokenHolder store;
  DeviceKeyHolder key;
  Error result;
  // RunTAP returns only on a final error, so it needs its own thread. The join must come before
  // result and sleeps are read.
  std::thread run([&] {
    std::array<uint8_t, 32> k;
    k.fill(5);
    result = RunTAP(k, "203.0.113.5:443", "tap0", store, "", nullptr, nullptr, key, false, d);
  });
  auto srv = servers.Recv();
  ASSERT_TRUE(srv);
  auto s = *srv;
  ASSERT_FALSE(s->WriteFrame(B("OVERLAY 10.50.0.2/24 gw=10.50.0.1 routes=10.60.0.0/16,10.61.0.0/16")));
  Bytes eth(60, 0xab);
  ASSERT_FALSE(s->WriteFrame(eth));
  EXPECT_EQ(dev->out.RecvDeadline(Clock_t::now() + std::chrono::seconds(30)), eth);  // the announce itself never reaches the device
  dev->in.TrySend(B("frame from the device"));
  // Bounds the read below, so a lost frame fails the test instead of hanging it.
  ASSERT_FALSE(s->SetReadIdleTimeout(std::chrono::seconds(30)));
  auto up = s->ReadFrame();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->str(), "frame from the device");
  s->Close();  // the tunnel is lost: the next attempt is refused for good
  run.join();
  dev->Close();

  EXPECT_EQ(result.Message(), "tap: auth: AUTH_ERR invalid or expired token");
  // Two refused dials wait 2 s, then 4 s. The connection resets the delay, so the loss waits 2 s
  // again, although the logged attempt number goes on to 3.
  EXPECT_EQ(sleeps, (std::vector<Duration>{std::chrono::seconds(2), std::chrono::seconds(4),
                                           std::chrono::seconds(2)}));
  auto calls = host.calls();
  // The two trailing spaces are the separators before the empty IPv6 address and gateway.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ConfigureInterface tap0 10.50.0.2/24 10.50.0.1  "),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "AddSplitRoutes tap0 10.60.0.0/16,10.61.0.0/16"),
            calls.end());
  for (const char* line :
       {"tap: device tap0 ready, connecting to 203.0.113.5:443",
        "tap: dial: dial tcp: connection refused", "tap: reconnect attempt 1 in 2s…",
        "tap: reconnect attempt 2 in 4s…", "tap: connected (attempt 3)",
        "tap: overlay 10.50.0.2/24 gw=10.50.0.1", "tap: tunnel lost, reconnecting…",
        "tap: reconnect attempt 3 in 2s…", "tap: auth: AUTH_ERR invalid or expired token"}) {
    EXPECT_GE(logs.Wait(line), 0) << line;
  }
}

TEST(TAPMode, FirstFrameThatIsNoAnnounceIsDropped) {
  LogLines logs;
  OverlayHost host;
  auto pair = net::SocketPair();
  auto client = Wrap(pair->first), server = Wrap(pair->second);
  ChanDevice dev;
  // The first text is no announce at all; the second starts like one but lacks the gateway, and
  // only that one is expected in the log.
  for (const char* first : {"hello", "OVERLAY 10.50.0.2/24"}) {
    ASSERT_FALSE(server->WriteFrame(B(first)));
    applyTAPOverlay(dev, *client, host);
  }
  // A search from the back limited to position 0 is a prefix test: no recorded call may begin with
  // this name.
  for (const auto& c : host.calls()) EXPECT_EQ(c.rfind("ConfigureInterface", 0), std::string::npos);
  EXPECT_GE(logs.Wait("tap: bad overlay announce \"OVERLAY 10.50.0.2/24\""), 0);
  EXPECT_FALSE(dev.out.TryRecv());
}

}  // namespace
}  // namespace nv::clientapp
