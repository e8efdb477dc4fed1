// The three doors (SOCKS, HTTP CONNECT, -forward) through their real listeners, against a server
// that takes every TCP connection (or multiplexed stream) and never says a word: many set-ups
// wait at once, in the dial (a TLS or REALITY handshake, an HTTP/2 response) or in the sign-in (over plain TCP,
// with noise frames of their own going out, or over one multiplexed carrier), without a thread
// or a busy worker each, and every one ends with the door's own line and answer once its limit
// passes.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "client/clientapp/account/signin_hint.h"
#include "client/clientapp/localproxy/forward.h"
#include "client/clientapp/localproxy/socks_setup.h"
#include "client/mux/session.h"
#include "client/obfs/noise.h"
#include "client/socks5/socks5.h"
#include "client/transport/http2.h"
#include "client/transport/mux_transport.h"
#include "client/transport/quic.h"
#include "client/transport/quic_test_util.h"
#include "client/transport/reality.h"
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

// Takes every connection and keeps it, reading nothing and answering nothing; over a
// multiplexer, or over QUIC, it takes every stream that way.
class MuteServer {
 public:
  enum class Kind { kTCP, kMux, kQUIC };
  explicit MuteServer(Kind kind)
      : kind_(kind), loop_(kind == Kind::kMux ? ServeMux() : nullptr) {
    if (kind_ == Kind::kQUIC) ListenQUIC();
  }
  ~MuteServer() {
    if (!quic_) return;
    quic_->Close();
    accept_.join();
    for (auto& s : streams_) s->Close();
  }
  std::string Addr() const {
    if (kind_ == Kind::kQUIC) return quic_ ? quic_->Addr().address : "";
    return loop_.Port() ? "127.0.0.1:" + std::to_string(loop_.Port()) : "";
  }
  // Whether n connections (streams) came and each has sent something (a ClientHello, a token).
  bool HeardFrom(size_t n) {
    if (kind_ != Kind::kTCP) {
      std::lock_guard<std::mutex> l(mu_);
      if (streams_.size() < n) return false;
      for (auto& s : streams_) {
        if (!s->ReadableWithin(0ms)) return false;
      }
      return true;
    }
    auto conns = loop_.Conns();
    if (conns.size() < n) return false;
    for (auto& c : conns) {
      if (tt::Unread(static_cast<net::FdConn&>(*c)) == 0) return false;
    }
    return true;
  }

 private:
  net::TestAcceptLoop::Serve ServeMux() {
    return [this](net::StreamConnPtr c) {
      auto session = mux::Session::Server(std::move(c), mux::Config{});
      if (!session.ok()) return;
      for (;;) {
        auto s = (*session)->AcceptStream();
        if (!s.ok()) return;
        std::lock_guard<std::mutex> l(mu_);
        streams_.push_back(*s);
      }
    };
  }

  // One connection carries every set-up's stream.
  void ListenQUIC() {
    transport::quic::ServerConfig cfg;
    cfg.tls.certificate = pki_.cert;
    cfg.max_streams = 2 * kSetups;
    auto srv = transport::quic::Server::Listen("127.0.0.1:0", cfg);
    if (!srv.ok()) return;
    quic_ = std::move(*srv);
    accept_ = std::thread([this] {
      for (;;) {
        auto s = quic_->Accept();
        if (!s.ok()) return;
        std::lock_guard<std::mutex> l(mu_);
        streams_.push_back(*s);
      }
    });
  }

  const Kind kind_;
  std::mutex mu_;
  std::vector<net::StreamConnPtr> streams_;
  transport::quictest::PKI pki_{{"127.0.0.1"}};
  std::unique_ptr<transport::quic::Server> quic_;
  std::thread accept_;
  net::TestAcceptLoop loop_;  // last: its serving threads use the members above
};

enum class Door { kSOCKS, kConnect, kForward };

// What the set-up goes over, and so where it waits for the silent server.
enum class Over {
  kTCP,      // the sign-in
  kTLS,      // the dial (the TLS handshake)
  kReality,  // the dial (the REALITY handshake)
  kNoise,    // the sign-in, with noise going out meanwhile
  kMux,      // the sign-in, on a stream of the one multiplexed carrier
  kH2c,      // the dial (the response to the request, after the preface)
  kH2TLS,    // the dial (the TLS handshake offering h2)
  kH2Print,  // the dial (the fingerprinted handshake)
  kQUIC,     // the sign-in, on a stream of the one QUIC connection
};

struct Case {
  const char* name;
  Door door;
  Over over;
  std::string line;
};

// The transport (and obfuscator) of a case, its limits on clock.
void Carry(Over over, rt::Clock& clock, SOCKSShared& s) {
  auto tcp = std::make_shared<transport::TCP>();
  tcp->clock = &clock;
  s.tr = tcp;
  switch (over) {
    case Over::kTCP:
      break;
    case Over::kTLS:
      tcp->TLSConfig = tlsconf::Settings{};
      break;
    case Over::kReality: {
      auto r = transport::NewRealityClient(std::vector<uint8_t>(32, 7), {}, "example.com", "");
      r->clock = &clock;
      s.tr = r;
      break;
    }
    case Over::kNoise: {
      auto n = std::make_shared<obfs::Noise>();
      n->clock = &clock;
      s.ob = n;
      break;
    }
    case Over::kMux:
      s.tr = std::make_shared<transport::Mux>(tcp);
      break;
    case Over::kQUIC:
      s.tr = std::make_shared<transport::QUIC>();
      break;
    case Over::kH2c:
    case Over::kH2TLS:
    case Over::kH2Print: {
      auto h = std::make_shared<transport::HTTP2>();
      h->clock = &clock;
      if (over == Over::kH2TLS) h->TLSConfig = tlsconf::Settings{};
      if (over == Over::kH2Print) h->HelloID = *transport::fingerprintProfile("chrome");
      s.tr = h;
      break;
    }
  }
}

// How long the set-up waits before it gives up where it waits.
Duration Limit(Over over) {
  switch (over) {
    case Over::kTLS:
      return transport::kDefaultDialTimeout;
    case Over::kReality:
      return transport::kRealityHandshakeTimeout;
    case Over::kH2c:
    case Over::kH2TLS:
    case Over::kH2Print:
      return transport::kHTTP2HandshakeTimeout;
    default:
      return kSOCKSSetupTimeout;
  }
}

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
  const std::string socksSignIn = "SOCKS tunnel setup: auth: read auth reply: i/o timeout";
  const std::string connectSignIn = "http-proxy: dial tunnel: auth: read auth reply: i/o timeout";
  const std::string forwardSignIn = "forward: dial tunnel: auth: read auth reply: i/o timeout";
  const std::string reality = "reality: tls handshake: i/o timeout";
  const std::string h2 = "http2: handshake timeout: context deadline exceeded";
  const std::vector<Case> cases = {
      {"socks, sign-in", Door::kSOCKS, Over::kTCP, socksSignIn},
      {"socks, tls dial", Door::kSOCKS, Over::kTLS, "dial server: i/o timeout"},
      {"socks, reality dial", Door::kSOCKS, Over::kReality, "dial server: " + reality},
      {"socks, sign-in with noise", Door::kSOCKS, Over::kNoise, socksSignIn},
      {"socks, sign-in over mux", Door::kSOCKS, Over::kMux, socksSignIn},
      {"socks, sign-in over quic", Door::kSOCKS, Over::kQUIC, socksSignIn},
      {"socks, h2c response", Door::kSOCKS, Over::kH2c, "dial server: " + h2},
      {"socks, http2 tls dial", Door::kSOCKS, Over::kH2TLS, "dial server: " + h2},
      {"socks, http2 fingerprint dial", Door::kSOCKS, Over::kH2Print, "dial server: " + h2},
      {"connect, sign-in", Door::kConnect, Over::kTCP, connectSignIn},
      {"connect, tls dial", Door::kConnect, Over::kTLS, "http-proxy: dial tunnel: i/o timeout"},
      {"connect, reality dial", Door::kConnect, Over::kReality,
       "http-proxy: dial tunnel: " + reality},
      {"connect, sign-in with noise", Door::kConnect, Over::kNoise, connectSignIn},
      {"connect, sign-in over mux", Door::kConnect, Over::kMux, connectSignIn},
      {"connect, sign-in over quic", Door::kConnect, Over::kQUIC, connectSignIn},
      {"connect, h2c response", Door::kConnect, Over::kH2c, "http-proxy: dial tunnel: " + h2},
      {"forward, sign-in", Door::kForward, Over::kTCP, forwardSignIn},
      {"forward, tls dial", Door::kForward, Over::kTLS, "forward: dial tunnel: i/o timeout"},
      {"forward, reality dial", Door::kForward, Over::kReality,
       "forward: dial tunnel: " + reality},
      {"forward, sign-in with noise", Door::kForward, Over::kNoise, forwardSignIn},
      {"forward, sign-in over mux", Door::kForward, Over::kMux, forwardSignIn},
      {"forward, sign-in over quic", Door::kForward, Over::kQUIC, forwardSignIn},
      {"forward, h2c response", Door::kForward, Over::kH2c, "forward: dial tunnel: " + h2},
  };
  SetSignInSettings({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    rt::FakeClock clock;
    MuteServer server(c.over == Over::kMux    ? MuteServer::Kind::kMux
                      : c.over == Over::kQUIC ? MuteServer::Kind::kQUIC
                                              : MuteServer::Kind::kTCP);
    ASSERT_FALSE(server.Addr().empty());
    SOCKSShared s;
    Carry(c.over, clock, s);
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

    // A pool worker that ran a step of a set-up and went idle is held by nothing: a slow machine
    // may start a few for a burst. What counts is the threads beyond the idle ones.
    auto held = [] { return tt::ThreadCount() - rt::WorkerPool::Shared().Idle(); };
    const size_t before = held();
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
    // A turn that sent a set-up's last bytes may still be returning: held is what stays busy.
    EXPECT_TRUE(tt::Eventually([] { return rt::WorkerPool::Shared().Busy() == 0; }))
        << rt::WorkerPool::Shared().Busy() << " workers held by waiting set-ups";
    // A worker the last case's burst started ends a second after its last task, and until its
    // exit is through it is neither idle nor busy (a sanitizer's thread exit takes long): what a
    // waiting set-up holds stays held until the clock moves, so the count is waited for.
    EXPECT_TRUE(tt::Eventually([&] { return held() < before + 8; }))
        << held() << " threads held by waiting set-ups, " << before
        << " before: " << ProcessThreadNames();

    const Duration limit = Limit(c.over);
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
