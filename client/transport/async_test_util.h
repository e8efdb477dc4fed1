// Test helpers for the dial and securing steps without a thread: a carrier under a fake clock's
// limit, what a done callback received, many handshakes waiting on silent servers, and a server
// behind a relay that cuts the server's bytes on their way to the client, so a handshake meets
// its input whole, byte by byte after each of its parks, or in runs already there when it looks.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/transport/carrier.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::transport::securetest {

using namespace std::chrono_literals;

inline int Threads() { return int(ProcessThreads()); }

// What an asynchronous step's done received, and how often.
template <typename T>
struct DoneOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  int calls = 0;

  std::function<void(Result<T>)> Done() {
    return [this](Result<T> r) {
      std::lock_guard<std::mutex> l(mu);
      calls++;
      result.emplace(std::move(r));
      cv.notify_all();
    };
  }
  // Generous: hundreds of handshakes under a sanitizer on a loaded machine take their time.
  bool Wait() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 120s, [this] { return result.has_value(); });
  }
  bool Ended() {
    std::lock_guard<std::mutex> l(mu);
    return result.has_value();
  }
};
using Outcome = DoneOutcome<net::StreamConnPtr>;

// A carrier over one end of a loopback pair, under a limit on clock.
inline Carrier CarrierOver(std::shared_ptr<net::FdConn> conn, rt::Clock& clock,
                           Duration limit = 30s) {
  Carrier c;
  c.conn = std::move(conn);
  std::tie(c.limit, c.cancel) = rt::WithTimeout(rt::Background(), limit, clock);
  return c;
}

// Securing steps (step(i) for the i-th) with servers that never answer park on the watch: no
// thread or worker each, and the carrier's limit ends every one with the text the caller gives
// (or the limit's own) and closes its carrier after the ClientHello.
inline void ExpectWaitingHandshakesHoldNoThread(int count,
                                                const std::function<SecureStep(int)>& step,
                                                const std::string& host) {
  rt::FakeClock clock;
  struct One {
    std::shared_ptr<net::FdConn> client, server;
    Outcome out;
  };
  std::vector<std::unique_ptr<One>> all;
  int threads = 0;
  auto given = [](int i) { return i / 2 % 2 == 0; };  // the caller gives the text
  for (int i = 0; i < count; i++) {
    // The first brings up the process-wide threads (the watch, the timer service).
    if (i == 1) threads = Threads();
    auto p = net::TcpPair().value();
    all.push_back(std::make_unique<One>());
    all.back()->client = p.first;
    all.back()->server = p.second;
    SecureAsync(CarrierOver(p.first, clock, 20s), step(i), host,
                given(i) ? ErrTimeout : Error(), all.back()->out.Done());
  }
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);
  for (auto& o : all) EXPECT_FALSE(o->out.Ended());
  clock.Advance(20s);
  for (int i = 0; i < count; i++) {
    SCOPED_TRACE(i);
    One& o = *all[i];
    ASSERT_TRUE(o.out.Wait());
    ASSERT_FALSE(o.out.result->ok());
    EXPECT_EQ(o.out.result->error().Message(),
              given(i) ? "i/o timeout" : "context deadline exceeded");
    EXPECT_EQ(o.out.calls, 1);
    uint8_t buf[4096];
    size_t got = 0;
    net::IoResult r;
    while (!(r = o.server->Read(buf)).err) got += r.n;
    EXPECT_GT(got, 0u);
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
  }
}

// How the relay hands the server's bytes to the client.
enum class Cut {
  kAsRead,       // as they come from the server: whole flights, several records a read
  kBytesParked,  // one byte at a time, each once the client has taken the one before
  kBytesQueued,  // one byte a write, without waiting: the client finds runs already there
};

inline const char* CutName(Cut c) {
  switch (c) {
    case Cut::kAsRead:
      return "AsRead";
    case Cut::kBytesParked:
      return "BytesParked";
    default:
      return "BytesQueued";
  }
}

// A server behind a relay: the client's carrier is one end of a loopback pair, the relay
// forwards its bytes to the server as they come and the server's back cut as `cut` says.
// `serve` runs the server on its end of the second pair.
class RelayedServer {
 public:
  RelayedServer(Cut cut, std::function<void(std::shared_ptr<net::FdConn>)> serve) {
    auto a = net::TcpPair().value();
    auto b = net::TcpPair().value();
    client_ = a.first;
    near_ = a.second;
    far_ = b.first;
    server_raw_ = b.second;
    server_thread_ = std::thread([this, serve = std::move(serve)] { serve(server_raw_); });
    up_ = std::thread([this] { Copy(*near_, *far_); });
    down_ = std::thread([this, cut] {
      uint8_t buf[16 * 1024];
      for (;;) {
        auto r = far_->Read(buf);
        if (r.n == 0) break;
        if (cut == Cut::kAsRead) {
          if (net::WriteAll(*near_, {buf, r.n}).err) break;
          continue;
        }
        for (size_t i = 0; i < r.n; i++) {
          if (near_->Write({buf + i, 1}).err) return;
          if (cut == Cut::kBytesParked) WaitTaken();
        }
      }
      near_->CloseWrite();
    });
  }
  ~RelayedServer() {
    client_->Close();
    near_->Close();
    far_->Close();
    server_raw_->Close();
    up_.join();
    down_.join();
    server_thread_.join();
  }
  std::shared_ptr<net::FdConn> Client() { return client_; }

 private:
  static void Copy(net::StreamConn& from, net::StreamConn& to) {
    uint8_t buf[16 * 1024];
    for (;;) {
      auto r = from.Read(buf);
      if (r.n == 0 || net::WriteAll(to, {buf, r.n}).err) break;
    }
    to.CloseWrite();
  }
  // Until the client has read everything sent so far (its turn then parks for the next byte),
  // or has gone.
  void WaitTaken() {
    for (int i = 0; i < 200000; i++) {
      int unread = 0;
      if (::ioctl(client_->Fd(), FIONREAD, &unread) != 0 || unread == 0) return;
      pollfd p{client_->Fd(), 0, 0};
      ::poll(&p, 1, 1);
    }
  }

  std::shared_ptr<net::FdConn> client_, near_, far_, server_raw_;
  std::thread server_thread_, up_, down_;
};

}  // namespace nv::transport::securetest
