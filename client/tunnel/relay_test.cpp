// The stream relay between a local TCP stream and a tunnel connection, against a server end
// that echoes every payload back.
#include "client/tunnel/relay.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client/tunnel/testutil.h"
#include "common/log.h"
#include "common/net/fd_conn.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ProbeConn;

int CountTasks() { return int(ProcessThreads()); }

// Workers of the relays' pool that run a task now.
int BusyWorkers() { return int(rt::WorkerPool::Shared().Busy()); }

// Threads of the process other than the pool's workers. A worker that has just ended may still be
// listed by the kernel for a moment: callers settle.
int OtherThreads() { return CountTasks() - int(rt::WorkerPool::Shared().Workers()); }

// f() once it is at most want (bounded wait), else its last value.
int SettledAtMost(int (*f)(), int want) {
  int n = f();
  for (int i = 0; i < 1000 && n > want; i++) {
    std::this_thread::sleep_for(10ms);
    n = f();
  }
  return n;
}

// SHA-256 over a stream of chunks.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::vector<uint8_t> Final() {
    std::vector<uint8_t> out(32);
    EVP_DigestFinal_ex(ctx_, out.data(), nullptr);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Setup {
  net::StreamConnPtr app;    // the local client's end
  net::StreamConnPtr plain;  // the relay's local stream
  ConnPtr enc;               // the relay's tunnel connection
  ConnPtr server;            // the far end of the tunnel
  int tunnelFd = -1;         // the relay's tunnel socket
  uint16_t tunnelPort = 0;   // and its local port, to know it again
};

uint16_t LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

Setup MakeSetup(net::StreamConnPtr plain_override = nullptr) {
  Setup s;
  auto [app, plain] = testing::RawTcpPair();
  s.app = app;
  s.plain = plain_override ? plain_override : plain;
  if (plain_override) plain->Close();
  auto [ta, tb] = testing::RawTcpPair();
  if (auto* fd = dynamic_cast<net::FdConn*>(ta.get())) {
    s.tunnelFd = fd->Fd();
    s.tunnelPort = LocalPort(s.tunnelFd);
  }
  auto cipher = testing::TestCipher();
  s.enc = Conn::NewConn(ta, cipher);
  s.server = Conn::NewConn(tb, cipher);
  return s;
}

TEST(Relay, Moves100MBEachWayIntactWithCounters) {
  constexpr size_t kTotal = 100u << 20;
  auto s = MakeSetup();
  ByteCounters counters;
  RelayStats stats = RelayStats::Counting(counters);
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(s.enc, s.plain, &stats); });

  // Server: echo every payload, remembering the largest frame.
  std::atomic<size_t> largest{0}, frames{0};
  std::thread server([&] {
    for (;;) {
      auto p = s.server->ReadFrame();
      if (!p.ok()) break;
      largest = std::max(largest.load(), p->size());
      ++frames;
      if (s.server->WriteFrame(*p)) break;
    }
  });

  // App: write a pseudo-random stream in odd-sized chunks while reading the echo back, hashing
  // both sides.
  auto data = testing::Pattern(1 << 20, 42);
  std::thread writer([&] {
    size_t sent = 0, step = 1;
    while (sent < kTotal) {
      size_t n = std::min({kTotal - sent, size_t(1000 + (step * 7919) % 60000), data.size()});
      step++;
      auto r = net::WriteAll(*s.app, {data.data(), n});
      ASSERT_FALSE(r.err) << Text(r.err);
      sent += n;
    }
  });
  std::vector<uint8_t> echoed_hash, want_hash;
  {
    Hasher got, want;
    // The expected stream is the same chunk sequence: recompute it independently.
    size_t sent = 0, step = 1;
    while (sent < kTotal) {
      size_t n = std::min({kTotal - sent, size_t(1000 + (step * 7919) % 60000), data.size()});
      step++;
      want.Update(data.data(), n);
      sent += n;
    }
    std::vector<uint8_t> buf(65536);
    size_t received = 0;
    while (received < kTotal) {
      auto r = s.app->Read(buf);
      ASSERT_FALSE(r.err && r.n == 0) << Text(r.err) << " after " << received;
      got.Update(buf.data(), r.n);
      received += r.n;
    }
    EXPECT_EQ(received, kTotal);
    echoed_hash = got.Final();
    want_hash = want.Final();
  }
  writer.join();
  EXPECT_EQ(echoed_hash, want_hash);
  EXPECT_LE(largest.load(), kRelayBufferSize);
  EXPECT_GE(frames.load(), kTotal / kRelayBufferSize);

  s.app->Close();  // the local client goes: the relay ends and closes the tunnel
  EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
  server.join();
  EXPECT_EQ(counters.Out.load(), int64_t(kTotal));
  EXPECT_EQ(counters.In.load(), int64_t(kTotal));
  EXPECT_TRUE(s.enc->Done().Fired());
}

TEST(Relay, ReadsBecomeWholeFramesInOrderAndEndOfClientClosesTheTunnel) {
  auto s = MakeSetup();
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(s.enc, s.plain, nullptr); });
  auto data = testing::Pattern(100000, 3);
  ASSERT_FALSE(net::WriteAll(*s.app, data).err);
  s.app->Close();
  std::vector<uint8_t> got;
  for (;;) {
    auto p = s.server->ReadFrame();
    if (!p.ok()) {
      EXPECT_EQ(p.error(), ErrEOF);
      break;
    }
    EXPECT_LE(p->size(), kRelayBufferSize);
    EXPECT_FALSE(p->empty());
    got.insert(got.end(), p->span().begin(), p->span().end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
}

TEST(Relay, ServerClosingEndsTheRelayAndClosesTheLocalStream) {
  auto s = MakeSetup();
  ByteCounters counters;
  RelayStats stats = RelayStats::Counting(counters);
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(s.enc, s.plain, &stats); });
  ASSERT_FALSE(s.server->WriteFrame(Bytes("hello")));
  ASSERT_FALSE(s.server->WriteFrame({}));  // an empty payload writes nothing
  ASSERT_FALSE(s.server->WriteFrame(Bytes(" world")));
  std::string got;
  while (got.size() < 11) {
    uint8_t buf[64];
    auto r = s.app->Read(buf);
    ASSERT_FALSE(r.err) << Text(r.err);
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, "hello world");
  s.server->Close();
  EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
  uint8_t buf[8];
  EXPECT_EQ(s.app->Read(buf).err, ErrEOF);  // the relay closed the local stream
  EXPECT_EQ(counters.In.load(), 11);
  EXPECT_EQ(counters.Out.load(), 0);
}

TEST(Relay, FailingLocalWritesEndTheRelayWhileTheClientKeepsSending) {
  auto [app, plain] = testing::RawTcpPair();
  auto probe = std::make_shared<ProbeConn>(plain);
  probe->FailWrites(true);
  auto [ta, tb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto enc = Conn::NewConn(ta, cipher);
  auto server = Conn::NewConn(tb, cipher);
  std::thread server_reader([&] {
    while (server->ReadFrame().ok()) {
    }
  });
  std::atomic<bool> stop{false};
  std::thread client([&] {
    auto chunk = testing::Pattern(1000);
    while (!stop && !net::WriteAll(*app, chunk).err) {
    }
  });
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(enc, probe, nullptr); });
  ASSERT_FALSE(server->WriteFrame(Bytes("to client")));
  EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(enc->Done().Fired());
  stop = true;
  client.join();
  server->Close();
  server_reader.join();
}

// Idle spells between bursts: the uplink gives its buffer back after each short read and takes
// one again when the client next writes; every burst still arrives whole and in order.
TEST(Relay, BurstsAfterIdleSpellsArriveWhole) {
  auto s = MakeSetup();
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(s.enc, s.plain, nullptr); });
  std::thread echo([&] {
    for (;;) {
      auto p = s.server->ReadFrame();
      if (!p.ok() || s.server->WriteFrame(*p)) break;
    }
  });
  for (size_t size : {size_t(1), size_t(100), kRelayBufferSize * 3 + 5, size_t(7)}) {
    SCOPED_TRACE(size);
    auto data = testing::Pattern(size, uint8_t(size));
    ASSERT_FALSE(net::WriteAll(*s.app, data).err);
    std::vector<uint8_t> got(size);
    ASSERT_FALSE(net::ReadFull(*s.app, got).err);
    EXPECT_EQ(got, data);
  }
  s.app->Close();
  EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
  s.server->Close();
  echo.join();
}

// Closing the tunnel connection from elsewhere ends the relay even while the downlink is stuck
// writing to a local client that reads nothing and the uplink waits for it to send. The transfer
// was cut here, not ended by the far end: the local client reads a reset, not an end of stream.
TEST(Relay, ClosingTheTunnelFreesADownlinkBlockedOnTheLocalClient) {
  auto s = MakeSetup();
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(s.enc, s.plain, nullptr); });
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto chunk = testing::Pattern(16384);
    while (!stop && !s.server->WriteFrame(chunk)) {
    }
  });
  // Far more than the socket buffers hold: the relay is stuck writing to the app.
  for (int i = 0; i < 20 && relay.wait_for(0s) != std::future_status::ready; i++) {
    EXPECT_EQ(relay.wait_for(10ms), std::future_status::timeout);
  }
  s.enc->Close();
  EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
  uint8_t buf[4096];
  net::IoResult r;
  while (!(r = s.app->Read(buf)).err) {
  }
  EXPECT_EQ(r.err.Errno(), ECONNRESET) << r.err.Message();  // the local stream was cut
  stop = true;
  s.server->Close();
  flood.join();
}

// Lines the process logs while it lives.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  std::vector<std::string> Containing(std::string_view part) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A local client that reads a reset learns nothing of why its transfer was cut: the log says,
// once, naming the local client's address and the reason. A transfer that ended has no line.
TEST(Relay, ResetOfTheLocalClientIsLoggedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(net::StreamConn& farRaw, Conn& far, Conn& enc)> end;
    bool reset;           // the local client reads a reset, and the line is there
    const char* reasons;  // what the line says after the address (each part, in order)
    bool localResets = false;  // the local client resets instead, and no line is written
  };
  const Case cases[] = {
      {"far end resets the carrier",
       [](net::StreamConn& farRaw, Conn&, Conn&) { (void)farRaw.Reset(); }, true,
       "tunnel failed: read: |reset by peer"},
      {"tunnel closed here, under the relay",
       [](net::StreamConn&, Conn&, Conn& enc) { (void)enc.Close(); }, true,
       "tunnel closed here"},
      {"far end ends the tunnel", [](net::StreamConn&, Conn& far, Conn&) { (void)far.Close(); },
       false, ""},
      {"local client resets", nullptr, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logged;
    auto [app, plain] = testing::RawTcpPair();
    auto [ta, tb] = testing::RawTcpPair();
    auto cipher = testing::TestCipher();
    auto enc = Conn::NewConn(ta, cipher);
    auto far = Conn::NewConn(tb, cipher);
    auto relay = std::async(std::launch::async, [&] { RelayWithStats(enc, plain, nullptr); });
    ASSERT_FALSE(far->WriteFrame(Bytes("some")));
    uint8_t buf[64];
    auto r = app->Read(buf);
    ASSERT_FALSE(r.err) << Text(r.err);
    if (c.localResets) {
      (void)app->Reset();
      ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
      auto lines = logged.Containing("norvane-debug: relay: reset ");
      EXPECT_TRUE(lines.empty()) << lines.front();
      far->Close();
      continue;
    }
    c.end(*tb, *far, *enc);
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
    while (!(r = app->Read(buf)).err) {
    }
    const std::string local = app->LocalAddr().String();
    auto lines = logged.Containing("norvane-debug: relay: reset ");
    if (!c.reset) {
      EXPECT_EQ(r.err, ErrEOF) << r.err.Message();
      EXPECT_TRUE(lines.empty()) << lines.front();
      far->Close();
      continue;
    }
    EXPECT_EQ(r.err.Errno(), ECONNRESET) << r.err.Message();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    size_t at = line.find("norvane-debug: relay: reset " + local + ": ");
    EXPECT_NE(at, std::string::npos) << line;
    std::string_view parts(c.reasons);
    while (at != std::string::npos && !parts.empty()) {
      const size_t bar = parts.find('|');
      at = line.find(parts.substr(0, bar), at);
      EXPECT_NE(at, std::string::npos) << line << " lacks " << parts.substr(0, bar);
      parts = bar == std::string_view::npos ? "" : parts.substr(bar + 1);
    }
    far->Close();
  }
}

// Relays leave nothing behind: after many have run side by side and ended, the process has the
// threads and descriptors it had before (idle workers of the pool aside, which end by themselves).
TEST(Relay, ManyRelaysEndedLeaveNoThreadsOrDescriptors) {
  auto run = [](int n) {
    std::vector<nv::tunnel::Setup> setups;
    std::vector<std::future<void>> relays;
    for (int i = 0; i < n; i++) {
      setups.push_back(MakeSetup());
      auto& s = setups.back();
      relays.push_back(std::async(std::launch::async, [enc = s.enc, plain = s.plain] {
        RelayWithStats(enc, plain, nullptr);
      }));
    }
    for (auto& s : setups) {
      ASSERT_FALSE(net::WriteAll(*s.app, Bytes("ping")).err);
      auto p = s.server->ReadFrame();
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->str(), "ping");
    }
    for (size_t i = 0; i < setups.size(); i++) {
      // Half end from the local side, half from the tunnel side.
      if (i % 2)
        setups[i].app->Close();
      else
        setups[i].server->Close();
    }
    for (auto& r : relays) EXPECT_EQ(r.wait_for(10s), std::future_status::ready);
    for (auto& s : setups) {
      s.app->Close();
      s.server->Close();
    }
  };
  // A closed tunnel lingers on the shared watch until the peer's end arrives, so descriptors
  // are counted once that count has stopped changing.
  auto fds = +[] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      n += !e.path().empty();
    }
    return n;
  };
  auto steady = [&] {
    int n = fds();
    for (int i = 0, same = 0; i < 500 && same < 10; i++) {
      std::this_thread::sleep_for(10ms);
      const int m = fds();
      same = m == n ? same + 1 : 0;
      n = m;
    }
    return n;
  };
  run(1);  // process-wide helpers (a timer thread, say) start once and stay
  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  const int threads0 = OtherThreads(), fds0 = steady();
  run(50);
  // std::async's threads are joined by the futures, and no task of a relay is left running.
  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  EXPECT_LE(SettledAtMost(OtherThreads, threads0), threads0);
  EXPECT_LE(SettledAtMost(fds, fds0), fds0);
}

}  // namespace
}  // namespace nv::tunnel

namespace nv::tunnel {
namespace {

// An idle relay runs on its caller's thread alone: the uplink gives its worker up while the local
// stream is quiet and takes one up again for each burst, which arrives whole and in order.
TEST(Relay, IdleUplinkHoldsNoThreadAndEachBurstResumesInOrder) {
  auto warm = MakeSetup();  // the first relay starts the process-wide watch thread
  auto warm_relay =
      std::async(std::launch::async, [&] { RelayWithStats(warm.enc, warm.plain, nullptr); });
  warm.server->Close();
  ASSERT_EQ(warm_relay.wait_for(10s), std::future_status::ready);
  warm_relay = {};  // releasing std::async's state joins its thread

  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  const int base = OtherThreads();
  auto s = MakeSetup();
  auto relay = std::async(std::launch::async, [&] { RelayWithStats(s.enc, s.plain, nullptr); });
  // Once a burst has gone through, the uplink's worker is given up (bounded wait); the caller's
  // thread is the relay's only one.
  auto idle = [&] {
    return SettledAtMost(BusyWorkers, 0) == 0 && SettledAtMost(OtherThreads, base + 1) <= base + 1;
  };
  std::string want = "hello", got;
  ASSERT_FALSE(net::WriteAll(*s.app, Bytes(want)).err);
  for (int burst = 0; burst < 20; burst++) {
    while (got.size() < want.size()) {
      auto p = s.server->ReadFrame();
      ASSERT_TRUE(p.ok()) << p.error().Message();
      got += p->str();
    }
    EXPECT_TRUE(idle()) << "burst " << burst;
    std::string chunk;
    for (int i = 0; i < 1000 + burst * 997; i++) chunk += char('a' + (i * 7 + burst) % 26);
    want += chunk;
    ASSERT_FALSE(net::WriteAll(*s.app, Bytes(chunk)).err);
  }
  while (got.size() < want.size()) {
    auto p = s.server->ReadFrame();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    got += p->str();
  }
  EXPECT_EQ(got, want);
  // The way back still works while the uplink is parked, and closing the local end ends it.
  EXPECT_TRUE(idle());
  ASSERT_FALSE(s.server->WriteFrame(Bytes("pong")));
  uint8_t buf[4];
  ASSERT_FALSE(net::ReadFull(*s.app, buf).err);
  s.app->Close();
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  relay = {};
  s.server->Close();
  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  EXPECT_LE(SettledAtMost(OtherThreads, base), base);
}

}  // namespace
}  // namespace nv::tunnel

namespace nv::tunnel {
namespace {

// A relay started without its caller's thread holds no thread at all while both ends are quiet:
// each burst, from either end, takes a worker up and arrives whole and in order, and the end
// (from either side) closes both streams and calls done once, after which no worker is busy.
TEST(Relay, StartedRelayHoldsNoThreadWhileIdleAndResumesEitherWay) {
  for (bool endFromTunnel : {false, true}) {
    SCOPED_TRACE(endFromTunnel ? "ended by the tunnel" : "ended by the local client");
    {
      auto warm = MakeSetup();  // the process-wide watch thread starts with the first relay
      std::thread t([&] { RelayWithStats(warm.enc, warm.plain, nullptr); });
      warm.server->Close();
      t.join();  // the relay's own threads have gone when it returns
    }
    EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
    const int base = OtherThreads();
    auto settle = [base] {
      return SettledAtMost(BusyWorkers, 0) == 0 && SettledAtMost(OtherThreads, base) <= base;
    };
    auto s = MakeSetup();
    std::promise<void> ended;
    std::atomic<int> doneCalls{0};
    ByteCounters counters;
    RelayStats stats = RelayStats::Counting(counters);
    StartRelay(s.enc, s.plain, &stats, [&] {
      if (doneCalls++ == 0) ended.set_value();
    });
    std::string up, down;
    int64_t upSent = 0, downSent = 0;
    for (int burst = 0; burst < 6; burst++) {
      EXPECT_TRUE(settle()) << "burst " << burst;
      std::string chunk;
      for (int i = 0; i < 500 + burst * 4999; i++) chunk += char('a' + (i * 7 + burst) % 26);
      if (burst % 2) {
        ASSERT_FALSE(s.server->WriteFrame(Bytes(chunk)));
        std::string got(chunk.size(), '\0');
        ASSERT_FALSE(
            net::ReadFull(*s.app, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).err);
        EXPECT_EQ(got, chunk);
        downSent += int64_t(chunk.size());
      } else {
        ASSERT_FALSE(net::WriteAll(*s.app, Bytes(chunk)).err);
        std::string got;
        while (got.size() < chunk.size()) {
          auto p = s.server->ReadFrame();
          ASSERT_TRUE(p.ok()) << p.error().Message();
          got += p->str();
        }
        EXPECT_EQ(got, chunk);
        upSent += int64_t(chunk.size());
      }
    }
    EXPECT_TRUE(settle());
    // A payload is counted after the write the client may already have read.
    for (int i = 0; i < 1000 && (counters.Out.load() != upSent || counters.In.load() != downSent);
         i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(counters.Out.load(), upSent);
    EXPECT_EQ(counters.In.load(), downSent);
    if (endFromTunnel)
      s.server->Close();
    else
      s.app->Close();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(s.enc->Done().Fired());
    uint8_t b;
    EXPECT_TRUE(s.plain->Read({&b, 1}).err.Is(ErrClosed));
    EXPECT_TRUE(settle());
    EXPECT_EQ(doneCalls.load(), 1);
    s.app->Close();
    s.server->Close();
  }
}

// A local client that gives up on an upload the tunnel no longer takes (the far end stopped
// reading) and resets its connection ends the relay: neither direction touches the local stream
// again (the uplink is blocked writing into the tunnel, the downlink waits for a quiet one), yet
// the relay's threads and both connections must go.
TEST(Relay, ResetLocalClientEndsARelayBlockedOnAFullTunnel) {
  struct Case {
    const char* name;
    bool started;   // StartRelay rather than RelayWithStats
    bool upBusy;    // the app writes until the tunnel takes no more
    bool downBusy;  // the server also sends, to an app that never reads
  };
  for (const Case& c :
       {Case{"RelayWithStats", false, true, false}, Case{"StartRelay", true, true, false},
        Case{"StartRelay, both ways blocked", true, true, true},
        // Both legs parked: the relay ends inside the reset's handling, and its done closes
        // the tunnel again, as SOCKS mode's does.
        Case{"StartRelay, idle", true, false, false}}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(c.name);
      auto s = MakeSetup();
      std::promise<void> ended;
      auto endedF = ended.get_future();
      std::thread caller;
      if (c.started) {
        StartRelay(s.enc, s.plain, nullptr, [&, enc = s.enc] {
          enc->Close();
          ended.set_value();
        });
      } else {
        caller = std::thread([&] {
          RelayWithStats(s.enc, s.plain, nullptr);
          ended.set_value();
        });
      }
      std::atomic<bool> stop{false};
      std::thread flood;
      if (c.downBusy) {
        flood = std::thread([&] {
          auto chunk = testing::Pattern(16384);
          while (!stop && !s.server->WriteFrame(chunk)) {
          }
        });
      }
      // The app writes until the path takes nothing more for a while: the server never reads.
      auto chunk = testing::Pattern(65536);
      if (!c.upBusy)
        (void)SettledAtMost(BusyWorkers, 0);  // until both legs have given their workers up
      for (; c.upBusy;) {
        EXPECT_FALSE(s.app->SetWriteDeadline(std::chrono::system_clock::now() + 300ms));
        auto r = net::WriteAll(*s.app, chunk);
        if (r.err) {
          EXPECT_TRUE(r.err.Is(ErrTimeout)) << Text(r.err);
          break;
        }
      }
      // A reset alone, as a client killed with data unread sends it: no end of stream first.
      auto* app = dynamic_cast<net::FdConn*>(s.app.get());
      ASSERT_TRUE(app);
      EXPECT_FALSE(app->Reset());
      EXPECT_EQ(endedF.wait_for(10s), std::future_status::ready);
      if (endedF.wait_for(0s) == std::future_status::ready) {
        EXPECT_TRUE(s.enc->Done().Fired());
      }
      stop = true;
      if (flood.joinable()) flood.join();
      // Abandoned, not ended: a lingering close would keep the tunnel's socket until the server
      // ended its side, and a server whose destination never reads may never do that.
      if (endedF.wait_for(0s) == std::future_status::ready) {
        EXPECT_NE(LocalPort(s.tunnelFd), s.tunnelPort) << "the tunnel socket is still open";
      }
      s.server->Close();  // ends a relay that would not end by itself
      endedF.wait();
      if (caller.joinable()) caller.join();
    }
  }
}

}  // namespace
}  // namespace nv::tunnel

namespace nv::tunnel {
namespace {

// A local client that stops reading while the tunnel keeps sending (a paused download) holds no
// thread of the relay once its socket is full: the downlink waits for room without one, and the
// whole stream arrives in order once the client reads again, counted once.
TEST(Relay, SlowReaderHoldsNoThreadWhileItsSocketIsFull) {
  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  auto s = MakeSetup();
  std::promise<void> ended;
  auto endedF = ended.get_future();
  ByteCounters counters;
  RelayStats stats = RelayStats::Counting(counters);
  StartRelay(s.enc, s.plain, &stats, [&] { ended.set_value(); });
  // More than the local socket pair and the tunnel's socket buffers hold together, in payloads
  // of odd sizes, so the socket fills in the middle of one.
  constexpr size_t kTotal = 24u << 20;
  auto data = testing::Pattern(kTotal, 7);
  std::thread server([&] {
    for (size_t off = 0, step = 1; off < kTotal; step++) {
      size_t n = std::min(kTotal - off, size_t(1000 + (step * 7919) % 31000));
      if (s.server->WriteFrame({data.data() + off, n})) break;
      off += n;
    }
  });
  // The app reads nothing: once the downlink is under way it fills the socket and then gives its
  // worker up.
  for (int i = 0; i < 1000 && counters.In.load() < (128 << 10); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(counters.In.load(), 128 << 10);
  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  std::vector<uint8_t> got(kTotal);
  ASSERT_FALSE(net::ReadFull(*s.app, got).err);
  EXPECT_TRUE(got == data);
  server.join();
  s.app->Close();
  ASSERT_EQ(endedF.wait_for(10s), std::future_status::ready);
  // Counted once the relay has ended: the last payload is counted after the write that the
  // client may already have read.
  EXPECT_EQ(counters.In.load(), int64_t(kTotal));
  EXPECT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  s.server->Close();
}

}  // namespace
}  // namespace nv::tunnel

namespace nv::tunnel {
namespace {

// A leg that cannot get a thread to go on (the system's task limit) cuts the connection short:
// the local client must read an error, never an end of stream that passes for the whole
// download, and the relay still ends.
TEST(Relay, LegWithoutAThreadResetsTheLocalClient) {
  std::atomic<bool> refuse{false};
  SetRelayTaskStarterForTest([&](std::function<void()> task) {
    if (refuse.load()) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    rt::Go(std::move(task));
  });
  auto s = MakeSetup();
  std::promise<void> ended;
  auto done = ended.get_future();
  StartRelay(s.enc, s.plain, nullptr, [&] { ended.set_value(); });
  ASSERT_FALSE(s.server->WriteFrame(Bytes("first")));
  uint8_t first[5];
  ASSERT_FALSE(net::ReadFull(*s.app, first).err);
  // Both legs park while the tunnel and the client are quiet; the next input needs a new run.
  ASSERT_EQ(SettledAtMost(BusyWorkers, 0), 0);
  refuse = true;
  // A short frame goes to the client without a run; a large one (a download) needs one.
  ASSERT_FALSE(s.server->WriteFrame(std::vector<uint8_t>(16 * 1024, 's')));
  s.server->Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  SetRelayTaskStarterForTest(nullptr);
  std::string got;
  Error err;
  for (;;) {
    uint8_t buf[64];
    auto r = s.app->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      err = r.err;
      break;
    }
  }
  EXPECT_FALSE(err.Is(ErrEOF)) << "the cut stream ended cleanly after \"" << got << "\"";
  s.app->Close();
}

// A local stream that takes a set number of bytes and then has no room until given more.
class SipConn : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::IoResult TryWrite(std::span<const uint8_t> b) override {
    std::unique_lock<std::mutex> l(mu_);
    const size_t k = std::min(b.size(), budget_);
    budget_ -= k;
    // A write that goes on where the one before stopped was handed the same buffer.
    if (k && b.data() == lastEnd_) continued_++;
    if (k) lastEnd_ = b.data() + k;
    l.unlock();
    return k ? inner_->Write(b.first(k)) : net::IoResult{};
  }
  net::IoResult Write(std::span<const uint8_t> b) override { return TryWrite(b); }
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> l(mu_);
    // A client that keeps up takes what its socket holds while the writer waits.
    if (budget_ == 0 && catchUp_) budget_ = SIZE_MAX / 2;
    return budget_ > 0;
  }
  bool NotifyWritable(std::function<void()> ready) override {
    std::lock_guard<std::mutex> l(mu_);
    ready_ = std::move(ready);
    parked_.notify_all();
    return true;
  }
  // Waits until the writer waits for room.
  bool WaitParked() {
    std::unique_lock<std::mutex> l(mu_);
    return parked_.wait_for(l, 10s, [&] { return ready_ != nullptr; });
  }
  void SetBudget(size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    budget_ = n;
  }
  void CatchUp() {
    std::lock_guard<std::mutex> l(mu_);
    catchUp_ = true;
  }
  int Continued() {
    std::lock_guard<std::mutex> l(mu_);
    return continued_;
  }
  void Give(size_t n) {
    std::function<void()> ready;
    {
      std::lock_guard<std::mutex> l(mu_);
      budget_ += n;
      ready = std::move(ready_);
    }
    if (ready) ready();
  }

 private:
  std::mutex mu_;
  std::condition_variable parked_;
  size_t budget_ = SIZE_MAX;
  std::function<void()> ready_;
  bool catchUp_ = false;
  const uint8_t* lastEnd_ = nullptr;
  int continued_ = 0;
};

// A local client whose socket fills a little way into a payload (a burst toward a browser's
// many connections) leaves the relay holding what it has not taken, not the whole frame: a
// thousand connections held a frame each at that peak.
TEST(Relay, SocketFullInsideAPayloadKeepsOnlyItsRest) {
  auto inner = testing::RawTcpPair();
  auto sip = std::make_shared<SipConn>(inner.second);
  auto s = MakeSetup(sip);
  std::promise<void> ended;
  StartRelay(s.enc, s.plain, nullptr, [&] { ended.set_value(); });
  constexpr size_t kPayload = 60000, kTaken = 20000;
  auto data = testing::Pattern(2 * kPayload, 3);
  std::vector<uint8_t> got(2 * kPayload);
  // A first payload goes through whole: the buffers a relay reuses are taken before the count.
  ASSERT_FALSE(s.server->WriteFrame({data.data(), kPayload}));
  ASSERT_FALSE(net::ReadFull(*inner.first, std::span<uint8_t>(got).first(kPayload)).err);
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Room for a third of the next payload, then none.
  sip->SetBudget(kTaken);
  const size_t before = heap();
  ASSERT_FALSE(s.server->WriteFrame({data.data() + kPayload, kPayload}));
  ASSERT_TRUE(sip->WaitParked());
  const size_t after = heap();
  const size_t held = after > before ? after - before : 0;
  EXPECT_LT(held, kPayload - kTaken + 8192) << "held with " << kPayload - kTaken << " left";
  sip->Give(SIZE_MAX / 2);
  ASSERT_FALSE(net::ReadFull(*inner.first, std::span<uint8_t>(got).subspan(kPayload)).err);
  EXPECT_EQ(got, data);
  s.app->Close();
  inner.first->Close();
  s.server->Close();
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// A socket that fills inside a payload and has room again a moment later (a fast reader) is
// written the rest from the frame's own buffer: a copy for every such fill is a copy of most
// of a download's bytes. The rest of the test above is kept small only once the client stays
// behind.
TEST(Relay, SocketFullForAMomentWritesTheRestWithoutACopy) {
  auto inner = testing::RawTcpPair();
  auto sip = std::make_shared<SipConn>(inner.second);
  auto s = MakeSetup(sip);
  std::promise<void> ended;
  StartRelay(s.enc, s.plain, nullptr, [&] { ended.set_value(); });
  constexpr size_t kPayload = 60000;
  constexpr int kPayloads = 4;
  auto data = testing::Pattern(kPayloads * kPayload, 5);
  std::vector<uint8_t> got(data.size());
  sip->CatchUp();
  for (int i = 0; i < kPayloads; i++) {
    SCOPED_TRACE(i);
    sip->SetBudget(1000 + size_t(i) * 17000);  // fills at a different place in each
    const size_t off = size_t(i) * kPayload;
    ASSERT_FALSE(s.server->WriteFrame({data.data() + off, kPayload}));
    ASSERT_FALSE(net::ReadFull(*inner.first, std::span<uint8_t>(got).subspan(off, kPayload)).err);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(sip->Continued(), kPayloads) << "rests written from a buffer of their own";
  s.app->Close();
  inner.first->Close();
  s.server->Close();
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// A relay over sockets that starts and carries a short request and its answer, again and again,
// does it all on the watch: no task of the worker pool for the start, the request or the
// answer (each a wake-up and a hand-over that a loop does without); the end, whose close may
// wait, is a task's as ever.
// Short requests and answers go across on the watch, and so does the end of a plain socket
// tunnel, whichever side ends it: a short connection costs no worker's wake-up at all.
TEST(Relay, ShortExchangesRunWithoutATask) {
  std::atomic<int> tasks{0};
  SetRelayTaskStarterForTest([&](std::function<void()> task) {
    tasks++;
    rt::Go(std::move(task));
  });
  struct Unset {
    ~Unset() { SetRelayTaskStarterForTest(nullptr); }
  } unset;
  enum class End { kClientCloses, kClientResets, kServerCloses };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case& c : {Case{"client closes", End::kClientCloses},
                        Case{"client resets", End::kClientResets},
                        Case{"server closes", End::kServerCloses}}) {
    SCOPED_TRACE(c.name);
    tasks = 0;
    auto s = MakeSetup();
    std::promise<void> ended;
    auto done = ended.get_future();
    StartRelay(s.enc, s.plain, nullptr, [&] { ended.set_value(); });
    EXPECT_EQ(tasks.load(), 0) << "tasks to start the relay";
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      const std::string ask = "GET /" + std::to_string(i);
      ASSERT_FALSE(net::WriteAll(*s.app, Bytes(ask)).err);
      auto p = s.server->ReadFrame();
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ(p->str(), ask);
      const std::string answer = "200 for " + std::to_string(i);
      ASSERT_FALSE(s.server->WriteFrame(Bytes(answer)));
      std::string got(answer.size(), '\0');
      ASSERT_FALSE(
          net::ReadFull(*s.app, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).err);
      EXPECT_EQ(got, answer);
    }
    EXPECT_EQ(tasks.load(), 0) << "tasks for short exchanges";
    switch (c.end) {
      case End::kClientCloses:
        s.app->Close();
        break;
      case End::kClientResets:
        (void)s.app->Reset();
        break;
      case End::kServerCloses:
        s.server->Close();
        break;
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(tasks.load(), 0) << "tasks for the end";
    if (c.end == End::kServerCloses) {
      uint8_t buf[8];
      EXPECT_EQ(s.app->Read(buf).err, ErrEOF);  // an end, not a reset
    } else {
      auto end = s.server->ReadFrame();
      ASSERT_FALSE(end.ok()) << end->str();
      // The client's end is passed on as one; its reset abandons the tunnel.
      if (c.end == End::kClientCloses) {
        EXPECT_TRUE(end.error().Is(ErrEOF)) << end.error().Message();
      }
    }
    s.server->Close();
    s.app->Close();
  }
}

}  // namespace
}  // namespace nv::tunnel
