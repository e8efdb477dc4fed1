// Relays whose tunnel connections run over WebSocket: an uplink whose carrier takes nothing
// more (a server that stops reading) waits for room without a thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

#include "client/transport/ws_conn.h"
#include "client/tunnel/relay.h"
#include "client/tunnel/testutil.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;

void SetBuffer(const net::StreamConnPtr& c, int opt, int bytes) {
  auto* fd = dynamic_cast<net::FdConn*>(c.get());
  ASSERT_TRUE(fd);
  ASSERT_EQ(::setsockopt(fd->Fd(), SOL_SOCKET, opt, &bytes, sizeof bytes), 0);
}

// The relay keeps what its callbacks touch: it may still be returning from them when the test
// ends.
struct WsRelay {
  net::StreamConnPtr app;
  tunnel::ConnPtr server;
  std::shared_ptr<tunnel::ByteCounters> counters = std::make_shared<tunnel::ByteCounters>();
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::future<void> endedF = ended->get_future();
};

// A relay whose tunnel is a WebSocket connection over a carrier with a small send buffer (a
// peer that stops reading fills it soon).
std::unique_ptr<WsRelay> StartWsRelay() {
  auto r = std::make_unique<WsRelay>();
  auto [c, s] = tunnel::testing::RawTcpPair();
  // The server's receive buffer keeps its first size while nothing is read (a window below
  // one loopback segment would wait for the sender's probes instead).
  SetBuffer(c, SO_SNDBUF, 16384);
  auto cipher = tunnel::testing::TestCipher();
  auto enc = tunnel::Conn::NewConn(wsConn::New(c, WsRole::kClient, "", rt::SystemClock()), cipher);
  r->server = tunnel::Conn::NewConn(wsConn::New(s, WsRole::kServer, "", rt::SystemClock()), cipher);
  auto [app, plain] = tunnel::testing::RawTcpPair();
  // The local client's socket takes all it writes at once: the relay reads it on.
  SetBuffer(app, SO_SNDBUF, 1 << 20);
  r->app = app;
  const auto stats = tunnel::RelayStats::Counting(r->counters);
  tunnel::StartRelay(enc, plain, &stats, [ended = r->ended] { ended->set_value(); });
  return r;
}

// Uplinks whose server reads nothing wait for their carrier's room without a thread each: the
// part of a frame the carrier had no room for stays queued. Once the server reads, every byte
// arrives in order, each frame's header and body still a message of their own.
TEST(WsRelay, UplinksToAServerThatDoesNotReadHoldNoThreads) {
  const size_t before = ProcessThreads();
  constexpr int kUplinks = 200;
  // Far more than the carrier's buffers hold.
  constexpr size_t kUp = 512u << 10;
  std::vector<std::unique_ptr<WsRelay>> relays;
  for (int i = 0; i < kUplinks; i++) {
    relays.push_back(StartWsRelay());
    auto data = tunnel::testing::Pattern(kUp, uint32_t(500 + i));
    (void)relays.back()->app->SetWriteDeadline(Clock_t::now() + 20s);
    ASSERT_FALSE(net::WriteAll(*relays.back()->app, data).err);
  }
  // Each uplink has moved what the carrier takes, and then waits.
  auto moved = [&] {
    return std::all_of(relays.begin(), relays.end(),
                       [](const auto& r) { return r->counters->Out.load() >= (32 << 10); });
  };
  size_t threads = ProcessThreads();
  for (int i = 0; i < 3000 && (!moved() || threads > before + 16); i++) {
    std::this_thread::sleep_for(10ms);
    threads = ProcessThreads();
  }
  EXPECT_TRUE(moved());
  EXPECT_LE(threads, before + 16) << "threads with " << kUplinks << " uplinks waiting for room";
  for (int i = 0; i < kUplinks && !HasFailure(); i++) {
    auto& r = relays[size_t(i)];
    EXPECT_TRUE(tunnel::testing::ReadPayloads(*r->server, kUp) ==
                tunnel::testing::Pattern(kUp, uint32_t(500 + i)))
        << "uplink " << i;
  }
  for (auto& r : relays) {
    r->server->Close();
    ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
  }
}

// Over WebSocket as over a plain socket, short requests and answers go across on the watch, and
// so does the end, whichever side ends it: a short connection costs no worker's wake-up.
TEST(WsRelay, ShortExchangesRunWithoutATask) {
  std::atomic<int> tasks{0};
  tunnel::SetRelayTaskStarterForTest([&](std::function<void()> task) {
    tasks++;
    rt::Go(std::move(task));
  });
  struct Unset {
    ~Unset() { tunnel::SetRelayTaskStarterForTest(nullptr); }
  } unset;
  enum class End { kClientCloses, kClientResets, kServerCloses };
  for (End end : {End::kClientCloses, End::kClientResets, End::kServerCloses}) {
    SCOPED_TRACE(int(end));
    tasks = 0;
    auto r = StartWsRelay();
    EXPECT_EQ(tasks.load(), 0) << "tasks to start the relay";
    (void)r->server->SetReadDeadline(Clock_t::now() + 20s);
    (void)r->app->SetReadDeadline(Clock_t::now() + 20s);
    for (int i = 0; i < 3; i++) {
      const std::string ask = "GET /" + std::to_string(i);
      ASSERT_FALSE(net::WriteAll(*r->app, tunnel::testing::Bytes(ask)).err);
      auto p = r->server->ReadFrame();
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ(p->str(), ask);
      const std::string answer = "200 for " + std::to_string(i);
      ASSERT_FALSE(r->server->WriteFrame(tunnel::testing::Bytes(answer)));
      std::vector<uint8_t> got(answer.size());
      ASSERT_FALSE(net::ReadFull(*r->app, got).err);
      EXPECT_EQ(std::string(got.begin(), got.end()), answer);
    }
    EXPECT_EQ(tasks.load(), 0) << "tasks for short exchanges";
    switch (end) {
      case End::kClientCloses:
        r->app->Close();
        break;
      case End::kClientResets:
        (void)r->app->Reset();
        break;
      case End::kServerCloses:
        r->server->Close();
        break;
    }
    ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(tasks.load(), 0) << "tasks for the end";
    if (end == End::kServerCloses) {
      uint8_t buf[8];
      EXPECT_EQ(r->app->Read(buf).err, ErrEOF);  // an end, not a reset
    } else if (end == End::kClientCloses) {
      auto p = r->server->ReadFrame();
      ASSERT_FALSE(p.ok()) << p->str();
      EXPECT_TRUE(p.error().Is(ErrEOF)) << p.error().Message();
    }
    r->server->Close();
    r->app->Close();
  }
}

}  // namespace
}  // namespace nv::transport
