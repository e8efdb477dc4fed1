// Relays whose tunnel connections are QUIC streams: an upload the server does not take waits
// for its stream's credit without a thread, and goes on, whole and in order, once it is granted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/transport/quic.h"
#include "client/transport/quic_server.h"
#include "client/transport/quic_test_util.h"
#include "client/tunnel/relay.h"
#include "client/tunnel/testutil.h"
#include "common/net/fd_conn.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::transport {
namespace {

using namespace quictest;  // NOLINT
using namespace std::chrono_literals;

// Threads of the process less the shared pool's idle workers, which end by themselves a few
// seconds after their last task.
size_t ThreadsInUse() {
  auto& pool = rt::WorkerPool::Shared();
  const size_t idle = pool.Idle();
  const size_t all = ProcessThreads();
  return all > idle ? all - idle : 0;
}

// ThreadsInUse once it is at most want (bounded wait), else its last value.
size_t ThreadsSettledAtMost(size_t want) {
  size_t n = ThreadsInUse();
  for (int i = 0; i < 2000 && n > want; i++) {
    std::this_thread::sleep_for(10ms);
    n = ThreadsInUse();
  }
  return n;
}

// Sends every buffer whole to its socket without blocking on any one of them; false when the
// sockets stopped taking bytes for `limit`.
bool SendAll(const std::vector<int>& fds, const std::vector<std::vector<uint8_t>>& data,
             std::chrono::seconds limit) {
  std::vector<size_t> sent(fds.size(), 0);
  const auto end = Clock_t::now() + limit;
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < fds.size(); i++) {
      while (sent[i] < data[i].size()) {
        const ssize_t k = ::send(fds[i], data[i].data() + sent[i], data[i].size() - sent[i],
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k <= 0) break;
        sent[i] += size_t(k);
      }
      all = all && sent[i] == data[i].size();
    }
    if (all) return true;
    if (Clock_t::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// kRelays relays over streams of one QUIC server, each past its sign-in's exchange (one byte
// each way) and parked: the server's ends of the streams in served, the local clients' sockets
// in appFds.
struct ParkedRelays {
  explicit ParkedRelays(int n) : kRelays(n) {}
  void Start() {
    quic::ServerConfig cfg;
    cfg.tls.certificate = pki.cert;
    auto listened = Server::Listen("127.0.0.1:0", cfg);
    ASSERT_TRUE(listened.ok()) << listened.error().Message();
    srv = std::move(*listened);
    std::mutex mu;
    std::thread acceptor([&] {
      for (int i = 0; i < kRelays; i++) {
        auto c = srv->Accept();
        if (!c.ok()) return;
        uint8_t b;
        if (net::ReadFull(**c, {&b, 1}).err || net::WriteAll(**c, {&b, 1}).err) return;
        std::lock_guard<std::mutex> l(mu);
        served.push_back(*c);
      }
    });
    for (int i = 0; i < kRelays; i++) {
      auto s = q->Dial(srv->Addr().address);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      // The sign-in's exchange: the stream is the server's from here on.
      uint8_t b = 's';
      ASSERT_FALSE(net::WriteAll(**s, {&b, 1}).err);
      ASSERT_EQ(net::ReadFull(**s, {&b, 1}).n, 1u);
      auto [app, plain] = tunnel::testing::RawTcpPair();
      apps.push_back(app);
      appFds.push_back(std::dynamic_pointer_cast<net::FdConn>(app)->Fd());
      auto done = std::make_shared<std::promise<void>>();
      ended.push_back(done->get_future());
      tunnel::StartRelay(tunnel::Conn::NewConn(*s, cipher), plain, nullptr,
                         [done] { done->set_value(); });
    }
    acceptor.join();
    ASSERT_EQ(served.size(), size_t(kRelays));
    // Every relay is idle and parked.
    rt::WorkerPool::Shared().WaitUntil([](size_t workers, size_t idle) { return workers == idle; });
  }
  void End() {
    for (auto& a : apps) (void)a->Close();
    for (auto& e : ended) EXPECT_EQ(e.wait_for(30s), std::future_status::ready);
    if (srv) srv->Close();
  }

  const int kRelays;
  PKI pki{{"localhost"}};
  std::unique_ptr<Server> srv;
  std::shared_ptr<QUIC> q = std::make_shared<QUIC>();
  std::shared_ptr<const crypto::Cipher> cipher = tunnel::testing::TestCipher();
  std::vector<net::StreamConnPtr> served;
  std::vector<net::StreamConnPtr> apps;
  std::vector<int> appFds;
  std::vector<std::future<void>> ended;
};

// Uplinks whose server grants no more credit (it reads nothing after the sign-in's answer):
// each stream takes what the credit and its send buffer allow and the rest waits in the local
// sockets, while no relay holds a thread. Once the server reads, every byte arrives in order.
TEST(RelayOverQuic, UplinksTheServerTakesNothingFromWaitWithoutAThread) {
  // Past the first credit and what a stream holds beyond it (kSendBeyondCredit).
  constexpr size_t kUpload = quic::kStreamWindow + quic::kSendBeyondCredit + (64 << 10);
  ParkedRelays r(200);
  ASSERT_NO_FATAL_FAILURE(r.Start());
  const int kRelays = r.kRelays;
  auto& served = r.served;
  const size_t base = ThreadsInUse();

  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < kRelays; i++) data.push_back(tunnel::testing::Pattern(kUpload, i + 1));
  ASSERT_TRUE(SendAll(r.appFds, data, 60s));
  // A relay that waits for credit in a write holds a worker as long as the server reads nothing.
  const size_t waiting = ThreadsSettledAtMost(base + 10);
  EXPECT_LE(waiting, base + 10) << "threads before the uploads: " << base;

  // The server reads: every upload arrives whole and in order, each to its own stream.
  std::vector<std::thread> readers;
  std::atomic<int> intact{0};
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      for (int i = t; i < kRelays; i += 8) {
        auto c = tunnel::Conn::NewConn(served[size_t(i)], r.cipher);
        std::vector<uint8_t> got;
        while (got.size() < kUpload) {
          auto p = c->ReadFrame();
          if (!p.ok()) break;
          got.insert(got.end(), p->span().begin(), p->span().end());
        }
        if (got == data[size_t(i)]) intact++;
        served[size_t(i)] = nullptr;
        c->Close();
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(intact.load(), kRelays);
  r.End();
}

// Short answers on every parked relay at once: the connection's thread wakes each downlink, and
// each short turn runs on the watch. None starts a worker (a burst used to grow the pool by
// about one thread per answer woken together).
TEST(RelayOverQuic, ABurstOfShortAnswersWakesNoWorkerPerRelay) {
  ParkedRelays r(200);
  ASSERT_NO_FATAL_FAILURE(r.Start());
  auto& pool = rt::WorkerPool::Shared();
  const size_t before = pool.Workers();
  std::vector<tunnel::ConnPtr> ends;
  for (auto& s : r.served) ends.push_back(tunnel::Conn::NewConn(s, r.cipher));
  for (size_t i = 0; i < ends.size(); i++) {
    const uint8_t b = uint8_t(i);
    ASSERT_FALSE(ends[i]->WriteFrame({&b, 1})) << i;
  }
  // Every local client gets its byte; the pool is watched meanwhile.
  size_t most = pool.Workers();
  std::vector<bool> got(ends.size(), false);
  size_t left = ends.size();
  const auto limit = Clock_t::now() + 30s;
  while (left > 0 && Clock_t::now() < limit) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < got.size(); i++) {
      if (!got[i]) p.push_back({r.appFds[i], POLLIN, 0});
    }
    ::poll(p.data(), p.size(), 100);
    most = std::max(most, pool.Workers());
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i]) continue;
      uint8_t b;
      if (::recv(r.appFds[i], &b, 1, MSG_DONTWAIT) == 1) {
        EXPECT_EQ(b, uint8_t(i));
        got[i] = true;
        left--;
      }
    }
  }
  ASSERT_EQ(left, 0u) << "answers not delivered";
  EXPECT_LE(most, before + 4) << "workers before the answers: " << before;
  for (auto& e : ends) e->Close();
  r.End();
}

}  // namespace
}  // namespace nv::transport
