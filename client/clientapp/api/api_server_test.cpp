// The loopback API server's defences against connections that hold a slot without asking
// anything: a deadline for the request head, and eviction of the longest idle connection when
// the server is full.
#include "client/clientapp/api/api_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/net/socket.h"

namespace nv::clientapp {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxConns = 4;

class APIServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ln = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    APIServerLimits limits;
    limits.maxConns = kMaxConns;
    limits.headerTimeout = 300ms;
    limits.idleTimeout = 60s;
    srv_ = std::make_unique<APIServer>(std::move(*ln), limits);
    srv_->Handle("/status", [](const APIRequest&) {
      return APIResponse{200, "application/json", "{}\n"};
    });
    // Holds its caller until released, so a test can fill the server with busy connections.
    srv_->Handle("/hold", [this](const APIRequest&) {
      std::unique_lock<std::mutex> lock(mu_);
      held_++;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [this] { return released_; });
      return APIResponse{200, "application/json", "{}\n"};
    });
    serving_ = std::thread([this] { srv_->Serve(); });
  }
  void TearDown() override {
    Release();
    srv_->Close();
    serving_.join();
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_ >= n; });
  }

  // The client's own deadline is far beyond the server's limits: a read that ends sooner ended
  // because the server acted.
  std::shared_ptr<net::FdConn> Connect() {
    auto c = net::DialTCPTimeout(srv_->Addr().address, 5s);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(std::chrono::system_clock::now() + 20s);
    return *c;
  }
  static void Send(net::StreamConn& c, const std::string& s) {
    net::WriteAll(c, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // The status line of the next answer ("" when the connection ended first).
  static std::string StatusLine(net::StreamConn& c) {
    std::string in;
    uint8_t b[512];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto r = c.Read(b);
      if (r.n == 0) return "";
      in.append(reinterpret_cast<char*>(b), r.n);
    }
    return in.substr(0, in.find("\r\n"));
  }
  static std::string Ask(net::StreamConn& c, const std::string& path = "/status") {
    Send(c, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return StatusLine(c);
  }
  static Error ReadEnd(net::StreamConn& c) {
    uint8_t b[16];
    return c.Read(b).err;
  }

  std::unique_ptr<APIServer> srv_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

TEST_F(APIServerLimitsTest, ConnectionWithoutACompleteHeadIsClosed) {
  for (std::string sent : {"", "GET /status HTTP/1.1\r\n", "GET /status HTTP/1.1\r\nHost: a"}) {
    SCOPED_TRACE(sent);
    auto c = Connect();
    Send(*c, sent);
    EXPECT_TRUE(ReadEnd(*c).Is(ErrEOF));
  }
}

// Between requests a kept-alive connection may wait longer than the head deadline; the head
// of its next request again has only that deadline from its first byte.
TEST_F(APIServerLimitsTest, KeptAliveConnectionWaitsForItsNextRequest) {
  auto c = Connect();
  ASSERT_EQ(Ask(*c), "HTTP/1.1 200 OK");
  c->SetReadDeadline(std::chrono::system_clock::now() + 1s);
  EXPECT_TRUE(ReadEnd(*c).IsKind(ErrKind::kTimeout));  // still open past the head deadline
  c->SetReadDeadline(std::chrono::system_clock::now() + 20s);
  ASSERT_EQ(Ask(*c), "HTTP/1.1 200 OK");
  Send(*c, "GET /status HTTP/1.1\r\n");
  EXPECT_TRUE(ReadEnd(*c).Is(ErrEOF));
}

TEST_F(APIServerLimitsTest, AtTheLimitTheOldestIdleConnectionMakesRoom) {
  std::vector<std::shared_ptr<net::FdConn>> idle;
  // The server marks a connection idle once its answer is out, which the client may read
  // first: the next one waits for that, so the idle order is the order of the requests.
  auto settled = [&](int n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (srv_->IdleConnections() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  for (int i = 0; i < kMaxConns; i++) {
    idle.push_back(Connect());
    ASSERT_EQ(Ask(*idle.back()), "HTTP/1.1 200 OK");  // idle in this order from now on
    ASSERT_TRUE(settled(i + 1));
  }
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    auto fresh = Connect();
    EXPECT_EQ(Ask(*fresh), "HTTP/1.1 200 OK");
    EXPECT_TRUE(ReadEnd(*idle[i]).Is(ErrEOF));  // the oldest went
    ASSERT_TRUE(settled(kMaxConns));
    idle.push_back(fresh);
  }
  EXPECT_EQ(Ask(*idle[kMaxConns - 1]), "HTTP/1.1 200 OK");  // younger ones stay
}

TEST_F(APIServerLimitsTest, BusyConnectionsAreNeverCut) {
  std::vector<std::shared_ptr<net::FdConn>> busy;
  for (int i = 0; i < kMaxConns; i++) {
    busy.push_back(Connect());
    Send(*busy.back(), "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ASSERT_TRUE(WaitHeld(kMaxConns));
  auto late = Connect();
  EXPECT_TRUE(ReadEnd(*late).Is(ErrEOF));  // turned away
  Release();
  for (auto& c : busy) EXPECT_EQ(StatusLine(*c), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace nv::clientapp
