// The three doors (SOCKS, HTTP CONNECT, -forward) through their real listeners, against a server
// that takes every TCP connection and never says a word: many set-ups wait at once, in the dial
// (a TLS handshake) or in the sign-in, without a thread or a busy worker each, and every one ends
// with the door's own line and answer once its limit passes.
#include <gtest/gtest.h>

#include <thread>

#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/localproxy/forward.h"
#include "client/clientapp/localproxy/socks_setup.h"
#include "client/socks5/socks5.h"
#include "client/transport/tcp.h"
#include "client/tunnel/testutil_steps.h"
#include "common/net/socket.h"
#include "common/net/test_accept_loop.h"
#include "common/rt/workers.h"
#include "common/testutil_log.h"

namespace nv::clientapp {
namespace {

namespace tt = tunnel::testing;
using namespace std::chrono_literals;

constexpr int kSetups = 200;

// Takes every connection and keeps it, reading nothing and answering nothing.
class MuteServer {
 public:
  std::string Addr() const {
    return loop_.Port() ? "127.0.0.1:" + std::to_string(loop_.Port()) : "";
  }
  // Whether n connections came and each has sent something (a ClientHello, a token).
  bool HeardFrom(size_t n) {
    auto conns = loop_.Conns();
    if (conns.size() < n) return false;
    for (auto& c : conns) {
      if (tt::Unread(static_cast<net::FdConn&>(*c)) == 0) return false;
    }
    return true;
  }

 private:
  net::TestAcceptLoop loop_{nullptr};
};

enum class Door { kSOCKS, kConnect, kForward };

struct Case {
  const char* name;
  Door door;
  bool tls;  // the dial waits (the TLS handshake); else the sign-in does
  std::string line;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the door's client sends to ask for its tunnel.
std::string Request(Door d) {
  switch (d) {
    case Door::kSOCKS:
      return std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 13);
    case Door::kConnect:
      return "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\n";
    case Door::kForward:
      return "";
  }
  return "";
}

// What the door's client reads before the door closes: the SOCKS replies, the status line.
std::string Answer(net::StreamConn& c) {
  c.SetReadDeadline(Clock_t::now() + 10s);
  std::string got;
  uint8_t b[256];
  for (;;) {
    auto r = c.Read(b);
    got.append(reinterpret_cast<const char*>(b), r.n);
    if (r.err) return got;
  }
}

std::string WantedAnswer(Door d) {
  switch (d) {
    case Door::kSOCKS: {
      auto r = socks5::Reply(socks5::kRepGeneralFailure);
      return std::string("\x05\x00", 2) + std::string(r.begin(), r.end());
    }
    case Door::kConnect:
      return std::string(proxy::kReply502);
    case Door::kForward:
      return "";
  }
  return "";
}

TEST(DoorWaits, SilentServerHoldsNoThreadPerSetUpUntilTheLimit) {
  const std::vector<Case> cases = {
      {"socks, sign-in", Door::kSOCKS, false,
       "SOCKS tunnel setup: auth: read auth reply: i/o timeout"},
      {"socks, tls dial", Door::kSOCKS, true, "dial server: i/o timeout"},
      {"connect, sign-in", Door::kConnect, false,
       "http-proxy: dial tunnel: auth: read auth reply: i/o timeout"},
      {"connect, tls dial", Door::kConnect, true, "http-proxy: dial tunnel: i/o timeout"},
      {"forward, sign-in", Door::kForward, false,
       "forward: dial tunnel: auth: read auth reply: i/o timeout"},
      {"forward, tls dial", Door::kForward, true, "forward: dial tunnel: i/o timeout"},
  };
  SetSignInSettings({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    rt::FakeClock clock;
    MuteServer server;
    ASSERT_FALSE(server.Addr().empty());
    auto tcp = std::make_shared<transport::TCP>();
    tcp->clock = &clock;
    if (c.tls) tcp->TLSConfig = tlsconf::Settings{};
    SOCKSShared s;
    s.tr = tcp;
    s.store = std::make_shared<TokenHolder>("token");
    s.devKey = std::make_shared<DeviceKeyHolder>();
    s.cipher = tt::TestCipher();
    auto shared = std::make_shared<const SOCKSShared>(std::move(s));
    auto serverVal = std::make_shared<ServerHolder>(server.Addr());

    auto ln = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    std::shared_ptr<net::TcpListener> listener = std::move(*ln);
    const std::string addr = listener->LocalAddr().address;
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::thread serve;
    struct Stop {
      rt::CancelFunc& cancel;
      std::thread& serve;
      ~Stop() {
        cancel();
        if (serve.joinable()) serve.join();
      }
    } stop{cancel, serve};
    serve = std::thread([&, ctx = ctx] {
      switch (c.door) {
        case Door::kSOCKS:
          serveSOCKS(listener, addr, serverVal, shared, ctx, clock);
          break;
        case Door::kConnect:
          (void)proxy::ServeHTTPConnect(
              listener, addr, makeOpenFn(makeOpenTunnel(serverVal, shared, clock), nullptr), ctx);
          break;
        case Door::kForward:
          ServeTCPForward(listener, addr, "127.0.0.1:443", makeOpenTunnel(serverVal, shared, clock),
                          nullptr, ctx);
          break;
      }
    });
    ASSERT_TRUE(tt::Eventually([&] { return logs.Count(addr) > 0; })) << "never listened";

    const size_t before = tt::ThreadCount();
    std::vector<std::shared_ptr<net::FdConn>> clients;
    for (int i = 0; i < kSetups; ++i) {
      auto cl = net::DialTCPTimeout(addr, 10s);
      ASSERT_TRUE(cl.ok()) << cl.error().Message();
      if (std::string req = Request(c.door); !req.empty()) (void)net::WriteAll(**cl, Bytes(req));
      clients.push_back(*cl);
    }
    // Every set-up has reached the server and waits for its answer, each under its limit.
    ASSERT_TRUE(tt::Eventually([&] { return server.HeardFrom(kSetups); }))
        << (logs.Lines().empty() ? "" : logs.Lines().back());
    ASSERT_TRUE(clock.WaitForTimers(kSetups));
    EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u) << "workers held by waiting set-ups";
    EXPECT_LT(tt::ThreadCount(), before + 8) << "threads held by waiting set-ups";

    const Duration limit = c.tls ? transport::kDefaultDialTimeout : kSOCKSSetupTimeout;
    clock.Advance(limit - 1s);
    EXPECT_EQ(logs.Count(c.line), 0);
    clock.Advance(1s);
    EXPECT_TRUE(tt::Eventually([&] { return logs.Count(c.line) == kSetups; }))
        << logs.Count(c.line) << " of " << kSetups << " ended; last line: "
        << (logs.Lines().empty() ? "" : logs.Lines().back());
    for (auto& cl : clients) {
      EXPECT_EQ(Answer(*cl), WantedAnswer(c.door));
      cl->Close();
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace nv::clientapp
