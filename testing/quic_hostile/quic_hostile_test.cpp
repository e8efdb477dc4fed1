// The client's QUIC transport against a server that misbehaves: it must stay bounded in threads
// and streams, fail with a clear error rather than hang or crash, and carry the next connection
// once a sound server answers at the same address.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "client/tlsconf/certgen.h"
#include "client/transport/quic.h"
#include "client/transport/quic_server.h"
#include "testing/quic_hostile/hostile_quic.h"
#include "common/rt/clock.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::testing {
namespace {

using transport::QUIC;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int Threads() { return int(ProcessThreads()); }

tlsconf::Certificate TestCert() {
  auto ca = tlsconf::NewTestCA("hostile CA");
  auto leaf = tlsconf::IssueTestCert(*ca, {"hostile", {"localhost", "127.0.0.1"}});
  return *tlsconf::X509KeyPair(leaf->cert_pem, leaf->key_pem);
}

// Waits for cond, polling: the hostile server acts on its own schedule.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = Clock_t::now() + limit;
  while (Clock_t::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A sound server takes the hostile one's port: the same address dials again.
void SaneServerCarriesNextDial(QUIC& q, const std::string& addr, const tlsconf::Certificate& cert) {
  transport::quic::ServerConfig sc;
  sc.tls.certificate = cert;
  auto srv = transport::quic::Server::Listen(addr, sc);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  std::thread echo([&] {
    auto c = (*srv)->Accept();
    if (!c.ok()) return;
    uint8_t b[5];
    if (!net::ReadFull(**c, b).err) net::WriteAll(**c, b);
  });
  auto s = q.Dial(addr);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*s)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
  ASSERT_FALSE(net::WriteAll(**s, Bytes("sane!")).err);
  uint8_t got[5];
  auto r = net::ReadFull(**s, got);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), "sane!");
  echo.join();
  (*s)->Close();
  (*srv)->Close();
}

struct Case {
  const char* name;
  std::function<void(HostileConfig&)> setup;
  // Runs against the hostile server with a client whose stream limit is short.
  std::function<void(QUIC&, HostileQuicServer&)> check;
};

TEST(HostileQuicPeer, ClientStaysBoundedFailsClearlyAndRecovers) {
  const auto cert = TestCert();
  const std::vector<Case> cases = {
      {"never grants stream credit",
       [](HostileConfig& c) { c.initial_streams = 0; },
       [](QUIC& q, HostileQuicServer& h) {
         auto s = q.Dial(h.Address());
         ASSERT_FALSE(s.ok());
         EXPECT_TRUE(s.error().IsKind(ErrKind::kTimeout)) << s.error().Message();
         EXPECT_EQ(s.error().Message(), "quic: no stream credit from the server in time");
         // Within the one limit, on the one connection: another would be granted nothing
         // either, and the dial must fail in time for a fallback to help.
         EXPECT_EQ(h.handshakes.load(), 1);
       }},
      {"grants stream credit late",
       [](HostileConfig& c) {
         c.initial_streams = 0;
         c.late_streams = 4;
         c.late_after = std::chrono::milliseconds(300);
       },
       [](QUIC& q, HostileQuicServer& h) {
         auto s = q.Dial(h.Address());
         ASSERT_TRUE(s.ok()) << s.error().Message();
         EXPECT_FALSE(net::WriteAll(**s, Bytes("late but fine")).err);
         EXPECT_TRUE(Eventually([&] { return h.client_streams.load() == 1; },
                                std::chrono::seconds(10)));
         (*s)->Close();
       }},
      {"grants no connection credit",
       [](HostileConfig& c) { c.connection_credit = 0; },
       [](QUIC& q, HostileQuicServer& h) {
         auto s = q.Dial(h.Address());
         ASSERT_TRUE(s.ok()) << s.error().Message();
         (*s)->SetWriteDeadline(Clock_t::now() + std::chrono::milliseconds(300));
         const std::string big(16 << 20, 'u');
         auto r = net::WriteAll(**s, Bytes(big));
         EXPECT_TRUE(r.err.Is(ErrTimeout)) << r.err.Message();
         // What nobody can send is not taken in without end.
         EXPECT_LE(r.n, transport::quic::kStreamSendBuffer);
         (*s)->Close();
       }},
      {"opens streams toward the client",
       [](HostileConfig& c) {
         c.open_bidi_to_client = 200;
         c.open_uni_to_client = 10;
       },
       [](QUIC& q, HostileQuicServer& h) {
         auto s = q.Dial(h.Address());
         ASSERT_TRUE(s.ok()) << s.error().Message();
         // The client lets the server open 100 bidirectional streams and refuses every one;
         // the 10 unidirectional ones it reads and drops.
         EXPECT_TRUE(Eventually([&] { return h.own_streams_opened.load() == 110; },
                                std::chrono::seconds(10)));
         EXPECT_TRUE(Eventually([&] { return h.own_streams_closed.load() == 100; },
                                std::chrono::seconds(10)))
             << h.own_streams_closed.load() << " of 100 refused";
         auto c = q.ConnFor(h.Address());
         ASSERT_TRUE(c);
         EXPECT_EQ(c->StreamCount(), 1u);  // only the client's own
         EXPECT_EQ(c->RefusedStreams(), 100u);
         (*s)->Close();
       }},
      {"floods STREAMS_BLOCKED",
       [](HostileConfig& c) { c.streams_blocked_packets = 2000; },
       [](QUIC& q, HostileQuicServer& h) {
         auto s = q.Dial(h.Address());
         ASSERT_TRUE(s.ok()) << s.error().Message();
         EXPECT_TRUE(Eventually([&] { return h.hostile_packets_sent.load() >= 2000; },
                                std::chrono::seconds(20)));
         // Ignored: the connection still serves streams.
         auto s2 = q.Dial(h.Address());
         ASSERT_TRUE(s2.ok()) << s2.error().Message();
         EXPECT_FALSE(net::WriteAll(**s2, Bytes("still here")).err);
         EXPECT_TRUE(q.ConnFor(h.Address()));
         (*s)->Close();
         (*s2)->Close();
       }},
  };
  struct Bad {
    const char* name;
    Malformed kind;
    uint64_t code;  // the transport error the client closes with
    const char* text;
  };
  const Bad malformed[] = {
      {"unknown frame type", Malformed::kUnknownFrameType, NGTCP2_FRAME_ENCODING_ERROR,
       "quic: protocol error from peer: ERR_FRAME_ENCODING"},
      {"data on a stream never opened", Malformed::kStreamNeverOpened, NGTCP2_STREAM_STATE_ERROR,
       "quic: protocol error from peer: ERR_STREAM_STATE"},
      {"MAX_STREAMS too large", Malformed::kMaxStreamsTooLarge, NGTCP2_FRAME_ENCODING_ERROR,
       "quic: protocol error from peer: ERR_FRAME_ENCODING"},
      {"truncated frame", Malformed::kTruncatedFrame, NGTCP2_FRAME_ENCODING_ERROR,
       "quic: protocol error from peer: ERR_FRAME_ENCODING"},
  };
  std::vector<Case> all = cases;
  for (const auto& b : malformed) {
    all.push_back({b.name, [k = b.kind](HostileConfig& c) { c.malformed = k; },
                   [b](QUIC& q, HostileQuicServer& h) {
                     auto s = q.Dial(h.Address());
                     ASSERT_TRUE(s.ok()) << s.error().Message();
                     // The server answers the client's first stream with the bad frame.
                     ASSERT_FALSE(net::WriteAll(**s, Bytes("hello")).err);
                     (*s)->SetReadDeadline(Clock_t::now() + std::chrono::seconds(20));
                     uint8_t x;
                     auto r = (*s)->Read({&x, 1});
                     ASSERT_TRUE(r.err);
                     EXPECT_EQ(r.err.Message(), b.text);
                     EXPECT_TRUE(Eventually(
                         [&] { return h.client_close_code.load() == static_cast<int64_t>(b.code); },
                         std::chrono::seconds(10)))
                         << "the client closed with " << h.client_close_code.load();
                     EXPECT_FALSE(q.ConnFor(h.Address()));
                   }});
  }
  for (const auto& tc : all) {
    SCOPED_TRACE(tc.name);
    const int before = Threads();
    HostileConfig hc;
    hc.certificate = cert;
    tc.setup(hc);
    auto h = HostileQuicServer::Listen("127.0.0.1:0", hc);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    const std::string addr = (*h)->Address();
    QUIC q;
    q.StreamOpenTimeout = std::chrono::milliseconds(500);
    tc.check(q, **h);
    // One loop thread for the hostile server, at most one per client connection.
    EXPECT_LE(Threads(), before + 3);
    h->reset();
    // The hostile server said it was going; the client has heard it once its connection ended.
    EXPECT_TRUE(Eventually([&] { return !q.ConnFor(addr); }, std::chrono::seconds(20)));
    SaneServerCarriesNextDial(q, addr, cert);
  }
}


// Dials that find no stream credit on the server's one connection. Each is parked on the
// connection (no worker, no thread of its own) until credit comes or its own limit ends it.
struct CreditWaits {
  explicit CreditWaits(size_t n) : results(n) {}
  void Dial(QUIC& q, const std::string& addr) {
    for (size_t i = 0; i < results.size(); i++) {
      q.DialAsync(addr, [this, i](Result<net::StreamConnPtr> r) {
        std::lock_guard<std::mutex> l(mu);
        results[i] = std::move(r);
        ended++;
      });
    }
  }
  size_t Ended() {
    std::lock_guard<std::mutex> l(mu);
    return ended;
  }
  std::mutex mu;
  std::vector<std::optional<Result<net::StreamConnPtr>>> results;
  size_t ended = 0;
};

size_t Parked(QUIC& q, const std::string& addr) {
  auto c = q.ConnFor(addr);
  return c ? c->OpenWaiters() : 0;
}

// A server that grants no stream until the test says so, and a client whose stream limit runs
// on a fake clock (it passes only when the test moves it).
struct NoCreditYet {
  void Start() {
    HostileConfig hc;
    hc.certificate = TestCert();
    hc.initial_streams = 0;
    auto listened = HostileQuicServer::Listen("127.0.0.1:0", hc);
    ASSERT_TRUE(listened.ok()) << listened.error().Message();
    h = std::move(*listened);
    addr = h->Address();
    q->clock = &clock;
  }
  rt::FakeClock clock;
  std::unique_ptr<HostileQuicServer> h;
  std::string addr;
  std::shared_ptr<QUIC> q = std::make_shared<QUIC>();
};

TEST(HostileQuicPeer, DialsWaitingForStreamCreditHoldNoThreadAndAllGoOnOnceGranted) {
  NoCreditYet f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  auto& [clock, h, addr, q] = f;
  constexpr size_t kDials = 200;
  CreditWaits w(kDials);
  const int before = Threads();
  w.Dial(*q, addr);
  ASSERT_TRUE(Eventually([&] { return Parked(*q, addr) == kDials; }, std::chrono::seconds(20)))
      << Parked(*q, addr) << " of " << kDials << " parked";
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u) << "a worker waits for credit";
  // The connection's engine thread, the watch, and the few workers that looked for a stream in
  // turn: nothing that grows with the dials.
  EXPECT_LE(Threads(), before + 10);
  EXPECT_EQ(w.Ended(), 0u);
  EXPECT_EQ(q->PoolSize(addr), 1u);  // a server that grants one connection nothing: no other

  h->GrantStreams(kDials);
  ASSERT_TRUE(Eventually([&] { return w.Ended() == kDials; }, std::chrono::seconds(20)))
      << w.Ended() << " of " << kDials << " ended";
  std::set<net::StreamConn*> streams;
  for (auto& r : w.results) {
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "no result");
    streams.insert((*r)->get());
  }
  EXPECT_EQ(streams.size(), kDials);
  EXPECT_EQ(Parked(*q, addr), 0u);
  // Each one is a stream of its own that reaches the server.
  for (auto& r : w.results) ASSERT_FALSE(net::WriteAll(***r, Bytes("x")).err);
  EXPECT_TRUE(Eventually([&] { return h->client_streams.load() == int(kDials); },
                         std::chrono::seconds(20)))
      << h->client_streams.load();
  for (auto& r : w.results) (**r)->Close();
}

TEST(HostileQuicPeer, DialsNeverGrantedCreditEndAtTheirLimitWithTheTimeoutError) {
  NoCreditYet f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  auto& [clock, h, addr, q] = f;
  constexpr size_t kDials = 20;
  CreditWaits w(kDials);
  w.Dial(*q, addr);
  ASSERT_TRUE(Eventually([&] { return Parked(*q, addr) == kDials; }, std::chrono::seconds(20)));
  ASSERT_TRUE(clock.WaitForTimers(kDials));
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);
  clock.Advance(transport::kQuicStreamOpenTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(w.Ended(), 0u) << "ended before the limit";
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return w.Ended() == kDials; }, std::chrono::seconds(20)))
      << w.Ended() << " of " << kDials << " ended";
  for (auto& r : w.results) {
    ASSERT_TRUE(r && !r->ok());
    EXPECT_EQ(r->error().Message(), "quic: no stream credit from the server in time");
    EXPECT_TRUE(r->error().IsKind(ErrKind::kTimeout));
  }
  // The connection stays, with nobody waiting on it; credit granted later serves a new dial.
  EXPECT_EQ(Parked(*q, addr), 0u);
  EXPECT_EQ(h->handshakes.load(), 1);
  h->GrantStreams(1);
  CreditWaits again(1);
  again.Dial(*q, addr);
  ASSERT_TRUE(Eventually([&] { return again.Ended() == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(again.results[0]->ok()) << again.results[0]->error().Message();
  (**again.results[0])->Close();
}

}  // namespace
}  // namespace nv::testing
