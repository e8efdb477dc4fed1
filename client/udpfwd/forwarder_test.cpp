#include "client/udpfwd/forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testutil_log.h"
#include "common/rt/chan.h"

namespace nv::udpfwd {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A tunnel stream whose server end echoes every datagram with the stream's number in front
// ("1:" + datagram), so a test sees which tunnel carried what.
class EchoTunnel : public Framer {
 public:
  explicit EchoTunnel(int id) : id_(id) {}
  Result<tunnel::Payload> ReadFrame() override {
    auto d = back_.Recv();
    if (!d) return ErrClosed;
    return tunnel::Payload(std::span<const uint8_t>(*d));
  }
  Error WriteFrame(std::span<const uint8_t> data) override {
    if (closed_) return ErrClosed;
    if (Error e = failNext_) {
      failNext_ = Error();
      return e;
    }
    written_.fetch_add(1);
    Bytes echo = B(std::to_string(id_) + ":");
    echo.insert(echo.end(), data.begin(), data.end());
    back_.TrySend(std::move(echo));
    return {};
  }
  Error Close() override {
    closed_ = true;
    back_.Close();
    return {};
  }
  bool closed() const { return closed_; }
  int written() const { return written_; }
  // The next write fails with e.
  void FailNext(Error e) { failNext_ = std::move(e); }

 private:
  const int id_;
  rt::Chan<Bytes> back_{1024};
  std::atomic<bool> closed_{false};
  std::atomic<int> written_{0};
  Error failNext_;
};

// Counts dials, can hold them until released and can fail them.
class FakeDialer {
 public:
  DialFunc Func() {
    return [this](const std::string& target) -> Result<FramerPtr> {
      int id;
      {
        std::lock_guard<std::mutex> l(mu_);
        targets_.push_back(target);
        id = static_cast<int>(targets_.size());
      }
      gate_.Wait();
      if (fail_) return Error::New("server rejected " + target + ": no");
      auto t = std::make_shared<EchoTunnel>(id);
      std::lock_guard<std::mutex> l(mu_);
      tunnels_.push_back(t);
      return FramerPtr(t);
    };
  }
  void Hold() { gate_.Reset(); }
  void Release() { gate_.Open(); }
  void FailAll(bool on) { fail_ = on; }
  size_t Dials() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_.size();
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }
  std::shared_ptr<EchoTunnel> Tunnel(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return i < tunnels_.size() ? tunnels_[i] : nullptr;
  }

 private:
  struct Gate {
    void Wait() {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return open; });
    }
    void Reset() {
      std::lock_guard<std::mutex> l(mu);
      open = false;
    }
    void Open() {
      std::lock_guard<std::mutex> l(mu);
      open = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
  };
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::shared_ptr<EchoTunnel>> tunnels_;
  Gate gate_;
  std::atomic<bool> fail_{false};
};

// Waits (in real time, bounded) for a condition the forwarder's own tasks bring about.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A local sender: its own socket, talking to the forwarder's port.
class Sender {
 public:
  explicit Sender(const std::string& to) : sock_(*UDPSocket::Connect(to)) {}
  void Send(std::string_view d) { ASSERT_FALSE(sock_->Write(B(d))); }
  std::string Recv() {
    Bytes buf(kMaxDatagram);
    auto n = sock_->Read(buf);
    return n ? S(std::span(buf.data(), *n)) : "<" + n.error().Message() + ">";
  }

 private:
  std::shared_ptr<UDPSocket> sock_;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void Start(size_t slots = kDefaultSlots) {
    fwd_ = std::make_unique<Forwarder>("127.0.0.1:0", "10.0.0.7:51820", dialer_->Func(), slots,
                                       clock_);
    runner_ = std::thread([this] { result_ = fwd_->Run(); });
    ASSERT_TRUE(Eventually([&] { return !fwd_->BoundAddr().empty(); }));
  }
  void TearDown() override {
    dialer_->Release();
    if (fwd_) fwd_->Close();
    if (runner_.joinable()) runner_.join();
  }
  std::string Addr() { return fwd_->BoundAddr(); }
  // One tick of the idle watcher, once it is waiting for it.
  void Tick() {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kIdleTick);
  }

  LogLines logs_;
  rt::FakeClock clock_;
  std::unique_ptr<FakeDialer> dialer_ = std::make_unique<FakeDialer>();
  std::unique_ptr<Forwarder> fwd_;
  std::thread runner_;
  Error result_;
};

TEST_F(ForwarderTest, EachSenderGetsItsOwnTunnelAndItsOwnAnswers) {
  Start();
  Sender a(Addr()), b(Addr());
  a.Send("ping-a");
  EXPECT_EQ(a.Recv(), "1:ping-a");
  b.Send("ping-b");
  EXPECT_EQ(b.Recv(), "2:ping-b");
  a.Send("again-a");
  EXPECT_EQ(a.Recv(), "1:again-a");
  EXPECT_EQ(dialer_->Targets(),
            (std::vector<std::string>{"UDP:10.0.0.7:51820", "UDP:10.0.0.7:51820"}));
  EXPECT_EQ(fwd_->Sessions(), 2u);
  EXPECT_GE(logs_.Wait("udp-forward: 127.0.0.1:0 → 10.0.0.7:51820"), 0);
}

TEST_F(ForwarderTest, DatagramsKeepTheirBoundariesAndBytes) {
  Start();
  Sender a(Addr());
  std::string binary("\x00\xff\x01 \n\r", 6);
  std::string big(60000, 'z');
  for (const std::string& d : {binary, std::string("x"), big}) {
    a.Send(d);
    EXPECT_EQ(a.Recv(), "1:" + d);
  }
}

// A burst while the tunnel is opening: the first 32 are queued and go first, in order.
TEST_F(ForwarderTest, BurstWhileOpeningKeepsTheFirst32InOrder) {
  Start();
  dialer_->Hold();
  Sender a(Addr()), marker(Addr());
  for (int i = 0; i < 40; ++i) a.Send("d" + std::to_string(i));
  marker.Send("m");  // read after the burst: once its session exists, the burst was dispatched
  ASSERT_TRUE(Eventually([&] { return dialer_->Dials() == 2; }));
  dialer_->Release();
  // The two dials race for the tunnel numbers: take a's from its first answer.
  std::string first = a.Recv();
  ASSERT_TRUE(first == "1:d0" || first == "2:d0") << first;
  const std::string tunnel = first.substr(0, 2);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(a.Recv(), tunnel + "d" + std::to_string(i));
  a.Send("tail");
  EXPECT_EQ(a.Recv(), tunnel + "tail");
}

TEST_F(ForwarderTest, SendersBeyondTheSlotsAreDroppedUntilASessionEnds) {
  Start(/*slots=*/2);
  Sender a(Addr()), b(Addr()), c(Addr());
  a.Send("a");
  EXPECT_EQ(a.Recv(), "1:a");
  b.Send("b");
  EXPECT_EQ(b.Recv(), "2:b");
  c.Send("dropped");
  a.Send("a2");  // read after c's datagram
  EXPECT_EQ(a.Recv(), "1:a2");
  EXPECT_EQ(dialer_->Dials(), 2u);

  dialer_->Tunnel(0)->Close();  // a's tunnel fails: its session ends and gives its slot back
  ASSERT_TRUE(Eventually([&] {
    c.Send("c");
    return dialer_->Dials() == 3;
  }));
  EXPECT_EQ(c.Recv(), "3:c");
}

// The idle watcher looks every 30 s and ends a session silent for 90 s or more.
TEST_F(ForwarderTest, IdleSessionsEndAndTheNextDatagramRedials) {
  Start();
  Sender a(Addr());
  a.Send("one");
  EXPECT_EQ(a.Recv(), "1:one");
  Tick();
  Tick();
  a.Send("two");  // refreshes the session at 60 s
  EXPECT_EQ(a.Recv(), "1:two");
  Tick();  // 30 s after the last datagram
  Tick();  // 60 s
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_FALSE(dialer_->Tunnel(0)->closed());
  EXPECT_EQ(fwd_->Sessions(), 1u);
  Tick();  // 90 s: ended
  ASSERT_TRUE(Eventually([&] { return dialer_->Tunnel(0)->closed(); }));
  ASSERT_TRUE(Eventually([&] { return fwd_->Sessions() == 0; }));
  a.Send("three");
  EXPECT_EQ(a.Recv(), "2:three");
}

TEST_F(ForwarderTest, TunnelFailures) {
  struct Case {
    const char* name;
    Error writeErr;        // the first write's error; none: the dial fails
    const char* logLine;   // logged once
    bool sameTunnelAfter;  // the sender's next datagram still uses the first tunnel
  };
  const Case cases[] = {
      {"dial refused", Error(), "udp-forward: tunnel dial: server rejected UDP:10.0.0.7:51820: no",
       false},
      {"frame too large", Error::Wrap("tunnel: write", tunnel::ErrFrameTooLarge),
       "udp-forward: write frame: tunnel: write: tunnel: frame too large", true},
      {"write fails", Error::New("broken pipe"), "udp-forward: write frame: broken pipe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    dialer_ = std::make_unique<FakeDialer>();
    Start();
    Sender a(Addr());
    if (!c.writeErr) {
      dialer_->FailAll(true);
      a.Send("lost");
      ASSERT_GE(logs_.Wait(c.logLine), 0);
      ASSERT_TRUE(Eventually([&] { return fwd_->Sessions() == 0; }));
      dialer_->FailAll(false);
    } else {
      a.Send("first");
      EXPECT_EQ(a.Recv(), "1:first");
      dialer_->Tunnel(0)->FailNext(c.writeErr);
      a.Send("lost");
      ASSERT_GE(logs_.Wait(c.logLine), 0);
      if (!c.sameTunnelAfter) {
        ASSERT_TRUE(Eventually([&] { return fwd_->Sessions() == 0; }));
      }
    }
    a.Send("next");
    EXPECT_EQ(a.Recv(), (c.sameTunnelAfter ? "1:" : "2:") + std::string("next"));
    EXPECT_EQ(logs_.Count(c.logLine), 1);
  }
}

TEST(ForwarderListen, FailuresAreReturnedWithTheAddress) {
  auto taken = *UDPSocket::Listen("127.0.0.1:0");
  for (const std::string& addr :
       {taken->LocalAddr(), std::string("127.0.0.1:99999"), std::string("no-port")}) {
    SCOPED_TRACE(addr);
    Forwarder f(addr, "h:1", [](const std::string&) -> Result<FramerPtr> { return ErrClosed; });
    Error e = f.Run();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with("udp-forward listen " + addr + ": ")) << e.Message();
  }
}

TEST_F(ForwarderTest, CloseEndsEverySessionAndRun) {
  Start();
  Sender a(Addr()), b(Addr());
  a.Send("a");
  EXPECT_EQ(a.Recv(), "1:a");
  b.Send("b");
  EXPECT_EQ(b.Recv(), "2:b");
  fwd_->Close();
  runner_.join();
  EXPECT_TRUE(result_.Is(ErrClosed)) << result_.Message();
  EXPECT_TRUE(dialer_->Tunnel(0)->closed());
  EXPECT_TRUE(dialer_->Tunnel(1)->closed());
  EXPECT_EQ(fwd_->Sessions(), 0u);
}

}  // namespace
}  // namespace nv::udpfwd
