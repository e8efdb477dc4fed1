// Relays whose tunnel connections are streams of one multiplexer session: while a downlink
// waits, the thread that reads the carrier writes each whole frame to the local client itself.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

#include "client/mux/session.h"
#include "client/mux/stream.h"
#include "client/tunnel/relay.h"
#include "client/tunnel/testutil.h"
#include "common/net/fd_conn.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::tunnel {
namespace {

using namespace std::chrono_literals;

// Every run of a relay leg goes through here: counted, and while held kept back instead of run.
class LegRuns {
 public:
  LegRuns() {
    SetRelayTaskStarterForTest([this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (hold_) {
          held_.push_back(std::move(task));
          return;
        }
        running_++;
      }
      Run(std::move(task));
    });
  }
  ~LegRuns() {
    Release();
    // Relays still ending would start their last runs here.
    Settled();
    SetRelayTaskStarterForTest(nullptr);
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }
  void Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      hold_ = false;
      held.swap(held_);
      running_ += int(held.size());
    }
    for (auto& t : held) Run(std::move(t));
  }
  size_t Held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_.size();
  }
  // True once no run is under way (bounded wait): every leg has parked or ended.
  bool Settled() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 20s, [&] { return running_ == 0; });
  }

 private:
  void Run(std::function<void()> task) {
    rt::Go([this, task = std::move(task)] {
      task();
      std::lock_guard<std::mutex> l(mu_);
      if (--running_ == 0) cv_.notify_all();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int running_ = 0;
  std::vector<std::function<void()>> held_;
};

// Both ends of one multiplexer session over a TCP carrier.
struct Link {
  std::shared_ptr<mux::Session> client, server;
  net::StreamConnPtr clientCarrier, serverCarrier;
  Link() {
    std::tie(clientCarrier, serverCarrier) = testing::RawTcpPair();
    mux::Config cfg;
    cfg.EnableKeepAlive = false;
    client = *mux::Session::Client(clientCarrier, cfg);
    server = *mux::Session::Server(serverCarrier, cfg);
  }
  ~Link() {
    client->Close();
    server->Close();
  }
};

// One relay: the local client's end, the far end of its tunnel, its counters and its end.
struct MuxRelay {
  net::StreamConnPtr app;
  std::shared_ptr<net::FdConn> plain;
  ConnPtr server;
  ByteCounters counters;
  RelayStats stats = RelayStats::Counting(counters);
  std::promise<void> ended;
  std::future<void> endedF = ended.get_future();
};

std::unique_ptr<MuxRelay> StartMuxRelay(Link& link) {
  auto r = std::make_unique<MuxRelay>();
  auto st = link.client->OpenStream();
  EXPECT_TRUE(st.ok());
  auto sv = link.server->AcceptStream();
  EXPECT_TRUE(sv.ok());
  auto cipher = testing::TestCipher();
  auto enc = Conn::NewConn(*st, cipher);
  r->server = Conn::NewConn(*sv, cipher);
  auto [app, plain] = testing::RawTcpPair();
  r->app = app;
  r->plain = std::dynamic_pointer_cast<net::FdConn>(plain);
  EXPECT_TRUE(r->plain);
  MuxRelay* raw = r.get();
  StartRelay(enc, plain, &r->stats, [raw] { raw->ended.set_value(); });
  return r;
}

// Sends data in payloads of odd sizes up to max (a window's end then falls inside a frame).
void SendPayloads(Conn& c, const std::vector<uint8_t>& data, size_t max) {
  for (size_t off = 0, step = 1; off < data.size(); step++) {
    size_t n = std::min(data.size() - off, size_t(1 + (step * 7919) % max));
    if (c.WriteFrame({data.data() + off, n})) return;
    off += n;
  }
}

// Reads exactly n bytes; a read that waits past the limit fails the test (and does not hang it).
std::vector<uint8_t> ReadWithin(net::StreamConn& c, size_t n, std::chrono::seconds limit) {
  std::vector<uint8_t> got(n);
  (void)c.SetReadDeadline(Clock_t::now() + limit);
  auto r = net::ReadFull(c, got);
  EXPECT_FALSE(r.err) << Text(r.err) << " after " << r.n << " of " << n;
  got.resize(r.n);
  (void)c.SetReadDeadline(kNoDeadline);
  return got;
}

// What a local socket takes without its client reading: the relay lets it hold 128 KiB unsent,
// and the client's receive buffer takes at least 64 KiB more.
constexpr size_t kFitsUnread = 150u << 10;

// A waiting downlink needs no run of its own for frames its local client has room for: they
// reach the client, in order and whole, while no relay task may run at all.
TEST(RelayOverMux, WaitingDownlinkGetsFramesWithoutARun) {
  LegRuns runs;
  Link link;
  auto r = StartMuxRelay(link);
  // Say hello and let both legs park.
  ASSERT_FALSE(r->server->WriteFrame(testing::Bytes("hi")));
  ASSERT_EQ(ReadWithin(*r->app, 2, 10s).size(), 2u);
  ASSERT_TRUE(runs.Settled());
  runs.Hold();
  auto data = testing::Pattern(kFitsUnread, 3);
  SendPayloads(*r->server, data, 20000);
  auto got = ReadWithin(*r->app, data.size(), 20s);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(runs.Held(), 0u);
  runs.Release();
  r->server->Close();
  ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r->counters.In.load(), int64_t(data.size() + 2));
}

// A local client that takes nothing: its socket takes part of a payload, the rest waits for its
// downlink (held back here), and the thread reading the carrier goes on for the other streams,
// which keep flowing. Then the slow one gets every byte in order (several windows' worth),
// part delivered on arrival and part by its downlink from what its stream buffered meanwhile.
TEST(RelayOverMux, FullLocalSocketHoldsUpNeitherTheCarrierNorOtherStreams) {
  LegRuns runs;
  Link link;
  auto slow = StartMuxRelay(link);
  auto fast = StartMuxRelay(link);
  for (auto* r : {slow.get(), fast.get()}) {
    ASSERT_FALSE(r->server->WriteFrame(testing::Bytes("hi")));
    ASSERT_EQ(ReadWithin(*r->app, 2, 10s).size(), 2u);
  }
  ASSERT_TRUE(runs.Settled());
  runs.Hold();
  // More than the slow client's socket and its stream's window hold together.
  constexpr size_t kSlow = 4u << 20;
  auto slowData = testing::Pattern(kSlow, 5);
  std::thread slowServer([&] { SendPayloads(*slow->server, slowData, 30000); });
  // Its socket is full once its downlink is asked to take up the rest of a payload.
  for (int i = 0; i < 2000 && runs.Held() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.Held(), 1u);
  auto fastData = testing::Pattern(kFitsUnread, 6);
  SendPayloads(*fast->server, fastData, 30000);
  auto got = ReadWithin(*fast->app, fastData.size(), 20s);
  EXPECT_TRUE(got == fastData);
  EXPECT_EQ(runs.Held(), 1u);
  runs.Release();
  // Read in small steps, so that its downlink waits for room and resumes many times.
  std::vector<uint8_t> slowGot;
  while (slowGot.size() < kSlow && !HasFailure()) {
    auto part = ReadWithin(*slow->app, std::min<size_t>(kSlow - slowGot.size(), 77777), 20s);
    slowGot.insert(slowGot.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(slowGot == slowData);
  // A failed run lets go of a sender still waiting for window.
  if (HasFailure()) slow->server->Close();
  slowServer.join();
  for (auto* r : {slow.get(), fast.get()}) {
    r->server->Close();
    ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(slow->counters.In.load(), int64_t(kSlow + 2));
  EXPECT_EQ(fast->counters.In.load(), int64_t(fastData.size() + 2));
}

// Bytes a socket's kernel holds: unread (SIOCINQ) or, for outq, not yet taken by the peer.
size_t Queued(const net::StreamConnPtr& c, bool outq) {
  auto* fd = dynamic_cast<net::FdConn*>(c.get());
  int n = 0;
  EXPECT_TRUE(fd && ::ioctl(fd->Fd(), outq ? SIOCOUTQ : SIOCINQ, &n) == 0);
  return size_t(n);
}

// A local client that reads nothing: once its socket is full, what the client process holds
// for it (sent by the far end, not in any kernel buffer on the way) stays within a small bound,
// however much more the far end has to send; a second stream of the same session meanwhile
// moves several windows' worth to its client. Then the stalled client reads every byte in order.
TEST(RelayOverMux, StalledLocalClientHoldsLittleAndOthersMove) {
  LegRuns runs;
  Link link;
  auto stalled = StartMuxRelay(link);
  auto moving = StartMuxRelay(link);
  constexpr size_t kData = 8u << 20;
  auto data = testing::Pattern(kData, 11);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (size_t off = 0, step = 1; off < kData && !stop.load(); step++) {
      const size_t n = std::min(kData - off, size_t(1 + (step * 7919) % 30000));
      if (stalled->server->WriteFrame({data.data() + off, n})) return;
      off += n;
      sent.store(off);
    }
  });
  // Held here: what the far end sent less what the kernel holds between it and the client.
  auto inKernel = [&] { return Queued(stalled->app, false) + Queued(stalled->plain, true); };
  auto held = [&] {
    const size_t k = inKernel();
    const size_t s = sent.load();
    return s > k ? s - k : 0;
  };
  // Settled: the carrier carries nothing, no leg runs, and nothing moved for a while.
  size_t last = SIZE_MAX;
  for (int still = 0, i = 0; still < 30 && i < 2000; i++) {
    std::this_thread::sleep_for(10ms);
    const size_t h = held();
    const bool quiet = Queued(link.clientCarrier, false) == 0 &&
                       Queued(link.serverCarrier, true) == 0 && runs.Settled();
    still = quiet && h == last ? still + 1 : 0;
    last = h;
  }
  // The first window, less the frame it ends in, goes out unasked.
  EXPECT_GE(sent.load(), size_t(224) << 10);
  // The part of that window the local socket has no room for stays here whatever is done (a
  // kernel short of socket memory takes less); beyond it, little.
  const size_t forced = (size_t(256) << 10) - std::min(size_t(256) << 10, inKernel());
  const size_t bound = forced + (size_t(64) << 10);
  EXPECT_LE(held(), bound) << "the local socket took " << inKernel();
  // The stream that moves: several of its windows pass while the other one holds.
  auto moved = testing::Pattern(4u << 20, 12);
  std::thread mover([&] { SendPayloads(*moving->server, moved, 30000); });
  EXPECT_TRUE(ReadWithin(*moving->app, moved.size(), 30s) == moved);
  mover.join();
  EXPECT_LE(held(), bound);
  // Now the stalled client reads: every byte sent arrives, in order, then the end.
  stop = true;
  std::vector<uint8_t> got;
  std::thread drain([&] {
    (void)stalled->app->SetReadDeadline(Clock_t::now() + 30s);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = stalled->app->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + long(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.IsKind(ErrKind::kEof)) << Text(r.err);
        return;
      }
    }
  });
  writer.join();
  stalled->server->Close();
  drain.join();
  EXPECT_EQ(got.size(), sent.load());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  for (auto* r : {stalled.get(), moving.get()}) {
    r->server->Close();
    ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
  }
}

// A local client that resets while frames are being written to it ends its own relay (the
// tunnel stream is abandoned) and nothing else: the session's other streams go on.
TEST(RelayOverMux, ResetLocalClientDuringDeliveryEndsOnlyItsRelay) {
  LegRuns runs;
  Link link;
  auto gone = StartMuxRelay(link);
  auto other = StartMuxRelay(link);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    auto data = testing::Pattern(30000, 9);
    while (!stop.load() && !gone->server->WriteFrame(data)) {
    }
  });
  EXPECT_EQ(ReadWithin(*gone->app, 100000, 10s).size(), 100000u);
  // Reset, not a clean end: linger 0, then close with data unread.
  auto* fd = dynamic_cast<net::FdConn*>(gone->app.get());
  if (fd) {
    EXPECT_FALSE(fd->Reset());
  }
  EXPECT_EQ(gone->endedF.wait_for(10s), std::future_status::ready);
  // The far end learns the stream is gone; its writer, waiting for window nobody will grant,
  // is let go by its own close.
  while (!HasFailure()) {
    auto p = gone->server->ReadFrame();
    if (!p.ok()) break;
  }
  stop = true;
  gone->server->Close();
  server.join();
  ASSERT_FALSE(other->server->WriteFrame(testing::Bytes("still here")));
  EXPECT_EQ(ReadWithin(*other->app, 10, 10s), testing::Bytes("still here"));
  other->server->Close();
  ASSERT_EQ(other->endedF.wait_for(10s), std::future_status::ready);
}

// Many streams at once, each ended by its server right after its last payload: every client
// reads all of its bytes, in order, and then the end of the stream, and every relay ends.
TEST(RelayOverMux, ManyStreamsEndRightAfterTheirDataIntact) {
  LegRuns runs;
  Link link;
  constexpr int kStreams = 40;
  std::vector<std::unique_ptr<MuxRelay>> relays;
  for (int i = 0; i < kStreams; i++) relays.push_back(StartMuxRelay(link));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; i++) {
    MuxRelay* r = relays[size_t(i)].get();
    const size_t total = 1000 + size_t(i) * 20011;
    threads.emplace_back([r, total, i] {
      auto data = testing::Pattern(total, uint32_t(100 + i));
      SendPayloads(*r->server, data, 1 + size_t(i) * 997 % 40000);
      r->server->Close();
    });
    threads.emplace_back([r, total, i] {
      auto data = testing::Pattern(total, uint32_t(100 + i));
      // Every fourth client reads in small steps with pauses, so its socket fills and its
      // payloads go by turns to the socket at once and to its stream's buffer.
      std::vector<uint8_t> got;
      (void)r->app->SetReadDeadline(Clock_t::now() + 30s);
      uint8_t buf[65536];
      for (;;) {
        size_t want = i % 4 == 0 ? 3000 : sizeof buf;
        auto rr = r->app->Read({buf, want});
        got.insert(got.end(), buf, buf + rr.n);
        if (rr.err) {
          EXPECT_TRUE(rr.err.IsKind(ErrKind::kEof)) << Text(rr.err);
          break;
        }
        if (i % 4 == 0) std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(got == data) << "stream " << i << ": " << got.size() << " of " << total;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; i++) {
    auto& r = relays[size_t(i)];
    ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r->counters.In.load(), int64_t(1000 + size_t(i) * 20011));
  }
}

// Uplinks whose far end grants no more window (it reads nothing) wait for it without a thread
// each: the part of a frame the stream's window had no room for stays queued, and the leg parks
// until a grant comes. Once the far end reads, every byte arrives in order.
TEST(RelayOverMux, UplinksWaitingForWindowHoldNoThreads) {
  Link link;
  const size_t before = ProcessThreads();
  constexpr int kUplinks = 200;
  // More than the stream's first window: each uplink ends up waiting for the far end's grant.
  constexpr size_t kUp = 320u << 10;
  constexpr size_t kWindow = 256u << 10;
  std::vector<std::unique_ptr<MuxRelay>> relays;
  for (int i = 0; i < kUplinks; i++) {
    relays.push_back(StartMuxRelay(link));
    auto data = testing::Pattern(kUp, uint32_t(300 + i));
    // The local socket takes it all: the relay reads it on into the tunnel.
    (void)relays.back()->app->SetWriteDeadline(Clock_t::now() + 20s);
    ASSERT_FALSE(net::WriteAll(*relays.back()->app, data).err);
  }
  // Every uplink has filled its window, less at most the frame it ends in.
  auto filled = [&] {
    return std::all_of(relays.begin(), relays.end(), [&](const auto& r) {
      return r->counters.Out.load() >= int64_t(kWindow - kRelayBufferSize);
    });
  };
  size_t threads = ProcessThreads();
  for (int i = 0; i < 3000 && (!filled() || threads > before + 16); i++) {
    std::this_thread::sleep_for(10ms);
    threads = ProcessThreads();
  }
  EXPECT_TRUE(filled());
  EXPECT_LE(threads, before + 16) << "threads with " << kUplinks << " uplinks waiting for window";
  // The far end reads: every uplink sends the rest of its frame and all that followed it.
  for (int i = 0; i < kUplinks && !HasFailure(); i++) {
    auto& r = relays[size_t(i)];
    EXPECT_TRUE(testing::ReadPayloads(*r->server, kUp) == testing::Pattern(kUp, uint32_t(300 + i)))
        << "uplink " << i;
  }
  for (auto& r : relays) {
    r->server->Close();
    ASSERT_EQ(r->endedF.wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace nv::tunnel
