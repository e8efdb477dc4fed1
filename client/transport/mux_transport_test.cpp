#include "client/transport/mux_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "common/net/socket.h"
#include "common/rt/waitable.h"

namespace nv::transport {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(net::StreamConn& c, size_t n) {
  std::string out(n, '\0');
  auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  EXPECT_FALSE(r.err) << r.err.Message();
  out.resize(r.n);
  return out;
}

// An inner transport whose every dial makes a loopback carrier with a multiplexer server at the
// far end; the test reaches the server sessions through it.
class CarrierTransport : public Transport {
 public:
  Result<net::StreamConnPtr> Dial(const std::string& address) override {
    dials++;
    if (fail) return Error::New("connect refused");
    auto p = net::TcpPair();
    if (!p.ok()) return p.error();
    auto s = mux::Session::Server(p->second, mux::Config{});
    std::lock_guard<std::mutex> l(mu);
    servers.push_back(*s);
    return net::StreamConnPtr(p->first);
  }
  // A dial without a thread stays under way until the test finishes it (FinishDials).
  void DialAsync(const std::string&,
                 std::function<void(Result<net::StreamConnPtr>)> done) override {
    std::lock_guard<std::mutex> l(mu);
    pending.push_back(std::move(done));
  }
  bool DialsWithoutWaiting() const override { return true; }
  size_t DialsUnderWay() {
    std::lock_guard<std::mutex> l(mu);
    return pending.size();
  }
  void FinishDials() {
    std::vector<std::function<void(Result<net::StreamConnPtr>)>> p;
    {
      std::lock_guard<std::mutex> l(mu);
      p.swap(pending);
    }
    for (auto& d : p) d(Dial(""));
  }
  Result<std::unique_ptr<Listener>> Listen(const std::string&) override {
    return Error::New("no");
  }
  std::string TypeName() const override { return "*fake"; }
  std::shared_ptr<mux::Session> Server(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return servers.at(i);
  }
  ~CarrierTransport() override {
    for (auto& s : servers) s->Close();
  }

  std::atomic<int> dials{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::shared_ptr<mux::Session>> servers;
  std::vector<std::function<void(Result<net::StreamConnPtr>)>> pending;
};

struct MuxTest : ::testing::Test {
  std::shared_ptr<CarrierTransport> inner = std::make_shared<CarrierTransport>();
  Mux mux{inner};

  // Dials, and checks the stream reaches the server session i.
  std::pair<net::StreamConnPtr, mux::StreamPtr> DialTo(size_t i, const std::string& addr = "a:1") {
    auto c = mux.Dial(addr);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return {};
    EXPECT_FALSE(net::WriteAll(**c, Bytes("hi")).err);
    auto s = inner->Server(i)->AcceptStream();
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(ReadN(**s, 2), "hi");
    return {*c, *s};
  }
};

TEST_F(MuxTest, TwoDialsShareOneCarrierOtherAddressGetsItsOwn) {
  auto [a, sa] = DialTo(0);
  auto [b, sb] = DialTo(0);
  EXPECT_EQ(inner->dials, 1);
  ASSERT_FALSE(net::WriteAll(*sb, Bytes("to b")).err);
  EXPECT_EQ(ReadN(*b, 4), "to b");
  auto [c, sc] = DialTo(1, "b:2");
  EXPECT_EQ(inner->dials, 2);
}

// Opens without a thread: those that come while the carrier is being dialled wait for that one
// dial (none holds a lock or a thread meanwhile) and share its outcome.
using Got = std::future<Result<net::StreamConnPtr>>;

// n opens without a thread, each one's outcome to come.
std::vector<Got> OpenAsync(Mux& mux, const std::string& addr, int n) {
  std::vector<Got> got;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<std::promise<Result<net::StreamConnPtr>>>();
    got.push_back(p->get_future());
    mux.DialAsync(addr, [p](Result<net::StreamConnPtr> c) { p->set_value(std::move(c)); });
  }
  return got;
}

bool Ready(Got& f, std::chrono::seconds within = std::chrono::seconds(0)) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST_F(MuxTest, OpensDuringTheCarriersDialShareIt) {
  auto open = [&](const std::string& addr, int n) { return OpenAsync(mux, addr, n); };
  auto ready = [](Got& f) { return Ready(f); };

  auto waiting = open("a:1", 20);
  EXPECT_EQ(inner->DialsUnderWay(), 1u);
  for (auto& f : waiting) EXPECT_FALSE(ready(f));
  inner->FinishDials();
  EXPECT_EQ(inner->dials, 1);
  for (auto& f : waiting) {
    ASSERT_TRUE(ready(f));
    auto c = f.get();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_FALSE(net::WriteAll(**c, Bytes("hi")).err);
    auto s = inner->Server(0)->AcceptStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(ReadN(**s, 2), "hi");
  }
  // On the running session a stream opens at once.
  auto more = open("a:1", 1);
  EXPECT_TRUE(ready(more[0]));
  EXPECT_EQ(inner->DialsUnderWay(), 0u);

  inner->fail = true;
  auto failed = open("b:2", 3);
  EXPECT_EQ(inner->DialsUnderWay(), 1u);
  inner->FinishDials();
  for (auto& f : failed) {
    auto c = f.get();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "mux dial: connect refused");
  }
}

// An open beyond the backlog of unacknowledged ones waits, without a thread, for the server to
// acknowledge one.
TEST(MuxBacklog, AnOpenBeyondItWaitsForAnAcknowledgement) {
  auto inner = std::make_shared<CarrierTransport>();
  mux::Config cfg = MuxConfig();
  cfg.AcceptBacklog = 2;
  Mux m(inner, cfg);
  auto got = OpenAsync(m, "a:1", 3);
  inner->FinishDials();
  ASSERT_TRUE(Ready(got[0]) && Ready(got[1]));
  EXPECT_FALSE(Ready(got[2]));
  auto s = inner->Server(0)->AcceptStream();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(Ready(got[2], std::chrono::seconds(60)));
  auto c = got[2].get();
  EXPECT_TRUE(c.ok()) << c.error().Message();
}

TEST_F(MuxTest, LostCarrierIsReplacedOnNextDial) {
  auto [a, sa] = DialTo(0);
  inner->Server(0)->Close();
  uint8_t b;
  EXPECT_TRUE(a->Read({&b, 1}).err);  // the old session's stream fails
  auto [c, sc] = DialTo(1);
  EXPECT_EQ(inner->dials, 2);
}

TEST_F(MuxTest, GoAwayRetiresSessionUntilItsLastStreamCloses) {
  auto [a, sa] = DialTo(0);
  ASSERT_FALSE(inner->Server(0)->GoAway());
  // Data sent after the go-away arrives after it: once read, the client has seen the go-away.
  ASSERT_FALSE(net::WriteAll(*sa, Bytes("x")).err);
  EXPECT_EQ(ReadN(*a, 1), "x");

  auto [b, sb] = DialTo(1);  // retried on a fresh carrier
  EXPECT_EQ(inner->dials, 2);
  EXPECT_FALSE(inner->Server(0)->IsClosed());  // a is still open on the retired session
  ASSERT_FALSE(net::WriteAll(*a, Bytes("y")).err);
  EXPECT_EQ(ReadN(*sa, 1), "y");
  a->Close();
  a->Close();  // twice releases once: the session must not close twice or count below zero
  rt::WaitAny({&inner->Server(0)->Done()});
  EXPECT_TRUE(inner->Server(0)->IsClosed());
  auto [c, sc] = DialTo(1);  // the new session keeps serving
  EXPECT_EQ(inner->dials, 2);
}

// The client never accepts a stream, so one the server opens must not sit in an accept queue
// with its window's worth of data (256 KiB each, 64 MiB a session): each is reset at once and
// its data dropped, and the client's own streams carry on.
TEST_F(MuxTest, StreamsTheServerOpensAreResetAtOnce) {
  auto [a, sa] = DialTo(0);
  auto server = inner->Server(0);
  constexpr int kOpens = 256;  // as many as the opener may have unacknowledged
  const std::vector<uint8_t> window(256 * 1024, 0x5a);
  std::vector<mux::StreamPtr> opened;
  for (int i = 0; i < kOpens; i++) {
    auto s = server->OpenStream();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (void)(*s)->Write(window);  // may already fail with the reset
    opened.push_back(*s);
  }
  // The client answers the ping after every frame sent before it: its resets are here by then.
  ASSERT_TRUE(server->Ping().ok());
  int reset = 0;
  for (auto& s : opened) {
    ASSERT_FALSE(s->SetReadDeadline(Time(std::chrono::seconds(1))));  // long past: never waits
    uint8_t b;
    auto r = s->Read({&b, 1});
    if (r.err.Is(mux::ErrConnectionReset)) reset++;
  }
  EXPECT_EQ(reset, kOpens);
  ASSERT_FALSE(net::WriteAll(*sa, Bytes("still")).err);
  EXPECT_EQ(ReadN(*a, 5), "still");
  ASSERT_FALSE(net::WriteAll(*a, Bytes("here")).err);
  EXPECT_EQ(ReadN(*sa, 4), "here");
}

TEST_F(MuxTest, CarrierDialFailureIsWrapped) {
  inner->fail = true;
  auto c = mux.Dial("a:1");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "mux dial: connect refused");
}

TEST_F(MuxTest, SecondOpenFailureIsReturnedUnwrapped) {
  auto [a, sa] = DialTo(0);
  ASSERT_FALSE(inner->Server(0)->GoAway());
  ASSERT_FALSE(net::WriteAll(*sa, Bytes("x")).err);
  EXPECT_EQ(ReadN(*a, 1), "x");
  inner->fail = true;  // the fresh carrier cannot be dialled
  auto c = mux.Dial("a:1");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "mux dial: connect refused");
  // The retired session still serves its stream.
  ASSERT_FALSE(net::WriteAll(*a, Bytes("y")).err);
  EXPECT_EQ(ReadN(*sa, 1), "y");
}

// What the relay relies on passes through the dialed stream's wrapper: its first window and
// waiting for room without a thread.
TEST_F(MuxTest, DialedStreamOffersWindowAndWriteReadiness) {
  auto [c, s] = DialTo(0);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->FirstWindow(), mux::kInitialStreamWindow);
  // The peer's first window goes out unasked; what is left of it after "hi" is taken whole.
  std::vector<uint8_t> big(mux::kInitialStreamWindow, 7);
  auto w = c->TryWrite(big);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, mux::kInitialStreamWindow - 2);
  EXPECT_EQ(c->TryWrite(big).n, 0u);
  auto ready = std::make_shared<rt::Event>();
  ASSERT_TRUE(c->NotifyWritable([ready] { ready->Fire(); }));
  std::vector<uint8_t> got(w.n);
  ASSERT_FALSE(net::ReadFull(*s, got).err);
  EXPECT_TRUE(ready->Wait(Clock_t::now() + std::chrono::seconds(10)));
  EXPECT_GT(c->TryWrite(big).n, 0u);
}

}  // namespace
}  // namespace nv::transport
