// The SOCKS set-up after the dial, waiting on the watch: the target's answer however its bytes
// come (over TLS too), and many set-ups held by a silent server without a thread, each ending on the limit
// with the line a deadline gave.
#include "client/clientapp/localproxy/socks_setup.h"

#include <gtest/gtest.h>

#include <future>

#include "client/clientapp/account/signin_hint.h"
#include "client/socks5/socks5.h"
#include "client/tls13/client.h"
#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/tcp.h"
#include "client/tunnel/testutil_steps.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"
#include "common/testutil_log.h"

namespace nv::clientapp {
namespace {

namespace tt = tunnel::testing;

SOCKSShared Shared(transport::TransportPtr tr = nullptr) {
  SOCKSShared s;
  s.tr = std::move(tr);
  s.store = std::make_shared<TokenHolder>("token");
  s.devKey = std::make_shared<DeviceKeyHolder>();
  s.cipher = tt::TestCipher();
  return s;
}

std::vector<uint8_t> ReadReply(net::StreamConn& local) {
  std::array<uint8_t, 10> got{};
  local.SetReadDeadline(Clock_t::now() + std::chrono::seconds(10));
  auto r = net::ReadFull(local, got);
  return {got.begin(), got.begin() + r.n};
}

std::vector<uint8_t> Reply(uint8_t code) {
  auto r = socks5::Reply(code);
  return {r.begin(), r.end()};
}

struct SetupOutcome {
  tt::Outcome out;
  tunnel::ConnPtr conn;
  std::function<void(Result<tunnel::ConnPtr>)> Done() {
    return [this, done = out.Done()](Result<tunnel::ConnPtr> r) {
      if (r) {
        std::lock_guard<std::mutex> l(out.mu);
        conn = *r;
      }
      done(r ? Error() : r.error());
    };
  }
};

// A door's client that only notes the server's acceptance.
class NotingClient : public TunnelClient {
 public:
  Error Prepare(net::StreamConn&, Time) override { return {}; }
  Error Accepted() override {
    accepted = true;
    return {};
  }
  std::atomic<bool> accepted{false};
};

// The sign-in's answer and the target's, cut at every byte: the set-up ends the same way, the
// door's client told of the acceptance, whether a piece was there already or came after a park.
TEST(SOCKSSetupAsync, AnswersCutAtEveryByte) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    bool accepted;
    std::string err;
  };
  std::vector<Case> cases = {
      {"accepted", {"AUTH_OK", "OK"}, true, ""},
      {"refused", {"AUTH_OK", "dial failed: connection refused"}, false,
       "server rejected example.org:443: dial failed: connection refused"},
  };
  auto shared = std::make_shared<const SOCKSShared>(Shared());
  for (const auto& c : cases) {
    const auto wire = tt::Wire(c.server);
    for (auto how : {tt::Delivery::kWholeThere, tt::Delivery::kWholeAfterPark,
                     tt::Delivery::kCutThenRest, tt::Delivery::kCutAfterPark}) {
      const bool cuts = how == tt::Delivery::kCutThenRest || how == tt::Delivery::kCutAfterPark;
      for (size_t cut = cuts ? 1 : 0; cut < (cuts ? wire.size() : 1); ++cut) {
        SCOPED_TRACE(std::string(c.name) + ", delivery " + std::to_string(int(how)) + ", cut " +
                     std::to_string(cut));
        tt::Pair p(false);
        auto client = std::make_shared<NotingClient>();
        rt::FakeClock clock;
        SetupOutcome o;
        tt::Deliver(p, wire, how, cut, [&] {
          establishSOCKSTunnelAsync(p.client, client, "example.org:443", shared, clock,
                                    o.Done());
        });
        ASSERT_TRUE(o.out.Wait());
        EXPECT_EQ(o.out.err.Message(), c.err);
        EXPECT_EQ(client->accepted.load(), c.accepted);
        EXPECT_EQ(p.Received(2), (std::vector<std::string>{"token", "example.org:443"}));
        if (o.conn) o.conn->Close();
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A socket whose writes are kept instead of sent while `hold` is set: the bytes a TLS server
// puts on the wire for its frames, for the test to deliver in pieces.
class Holding : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::IoResult Write(std::span<const uint8_t> b) override {
    if (!hold) return inner_->Write(b);
    kept.insert(kept.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    return StreamConn::WriteGather(parts);
  }
  bool hold = false;
  std::vector<uint8_t> kept;
};

const tlsconf::Certificate& ServerCert() {
  static const tlsconf::Certificate c = [] {
    auto ca = *tlsconf::NewTestCA("set-up test CA");
    auto s = *tlsconf::IssueTestCert(ca, {.cn = "server", .hosts = {"localhost"}});
    return *tlsconf::X509KeyPair(s.cert_pem, s.key_pem);
  }();
  return c;
}

// A client TLS stream over a loopback pair's first socket (OpenSSL or the own TLS 1.3 engine,
// which REALITY and the fingerprints share) and an OpenSSL server over the second, whose
// ciphertext for `payloads` (tunnel frames, one record or more each) is kept, not sent.
struct TlsSetup {
  tt::Pair p{false};
  net::StreamConnPtr client;
  tunnel::ConnPtr server;  // the tunnel connection over the server's TLS
  std::vector<uint8_t> wire;

  TlsSetup(bool own, const std::vector<std::string>& payloads) {
    auto holding = std::make_shared<Holding>(p.server);
    tlsconf::ServerSettings ss;
    ss.certificate = ServerCert();
    auto srv = std::async(std::launch::async, [&] {
      return tlsconf::ServerTLS(holding, ss, Clock_t::now() + std::chrono::seconds(20));
    });
    if (own) {
      tls13::ClientConfig cfg;
      cfg.server_name = "localhost";
      cfg.trust = tls13::TrustMode::kSkipVerify;
      auto c = tls13::ClientHandshake(p.client, cfg);
      if (c.ok()) client = *c;
    } else {
      auto c = tlsconf::ClientTLS(p.client, tlsconf::Client(true),
                                  Clock_t::now() + std::chrono::seconds(20));
      if (c.ok()) client = *c;
    }
    auto s = srv.get();
    EXPECT_TRUE(client && s.ok());
    if (!client || !s.ok()) return;
    // A byte first: what the server sends after its handshake (session tickets) is taken
    // before the set-up starts.
    const uint8_t x = 'x';
    uint8_t got = 0;
    EXPECT_FALSE(net::WriteAll(**s, {&x, 1}).err);
    EXPECT_EQ(client->Read({&got, 1}).n, 1u);
    holding->hold = true;
    server = tunnel::Conn::NewConn(*s, tt::TestCipher());
    for (const auto& pl : payloads) EXPECT_FALSE(server->WriteFrame(tt::Bytes(pl)));
    wire = std::move(holding->kept);
    holding->hold = false;
  }
};

// Over TLS the same, each record cut at every byte: the set-up reads what has come of a record
// on the watch and parks again for its rest, so it ends there, without a worker, and reads
// every frame whole.
TEST(SOCKSSetupAsync, AnswersOverTlsCutAtEveryByte) {
  auto shared = std::make_shared<const SOCKSShared>(Shared());
  for (bool own : {false, true}) {
    const size_t size = TlsSetup(own, {"AUTH_OK", "OK"}).wire.size();
    ASSERT_GT(size, 0u);
    for (auto how : {tt::Delivery::kWholeThere, tt::Delivery::kWholeAfterPark,
                     tt::Delivery::kBytes, tt::Delivery::kCutThenRest,
                     tt::Delivery::kCutAfterPark}) {
      const bool cuts = how == tt::Delivery::kCutThenRest || how == tt::Delivery::kCutAfterPark;
      for (size_t cut = cuts ? 1 : 0; cut < (cuts ? size : 1); ++cut) {
        SCOPED_TRACE(std::string(own ? "own TLS 1.3" : "OpenSSL") + ", delivery " +
                     std::to_string(int(how)) + ", cut " + std::to_string(cut));
        TlsSetup t(own, {"AUTH_OK", "OK"});
        ASSERT_EQ(t.wire.size(), size);
        auto client = std::make_shared<NotingClient>();
        rt::FakeClock clock;
        SetupOutcome o;
        std::atomic<bool> onWatch{false};
        tt::Deliver(t.p, t.wire, how, cut, [&] {
          establishSOCKSTunnelAsync(t.client, client, "example.org:443", shared, clock,
                                    [&onWatch, done = o.Done()](Result<tunnel::ConnPtr> r) {
                                      onWatch = net::ReadableWatch::OnWatchThread();
                                      done(std::move(r));
                                    });
        });
        ASSERT_TRUE(o.out.Wait());
        EXPECT_FALSE(o.out.err) << o.out.err.Message();
        EXPECT_TRUE(client->accepted.load());
        EXPECT_TRUE(onWatch.load()) << "the set-up ended off the watch";
        for (const char* want : {"token", "example.org:443"}) {
          auto got = t.server->ReadFrame();
          ASSERT_TRUE(got.ok()) << got.error().Message();
          EXPECT_EQ(got->str(), want);
        }
        if (o.conn) o.conn->Close();
        t.server->Close();
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Dials a server that takes every connection and never says a word.
class SilentServer : public transport::Transport {
 public:
  Result<net::StreamConnPtr> Dial(const std::string&) override {
    auto pair = net::TcpPair();
    if (!pair) return pair.error();
    std::lock_guard<std::mutex> g(mu);
    held.push_back(pair->second);
    return net::StreamConnPtr(pair->first);
  }
  Result<std::unique_ptr<transport::Listener>> Listen(const std::string&) override {
    return Error::New("no listening");
  }
  std::string TypeName() const override { return "*transport.Silent"; }
  bool DialsWithoutWaiting() const override { return true; }
  std::mutex mu;
  std::vector<std::shared_ptr<net::FdConn>> held;
};

TEST(SOCKSSetupAsync, SilentServerHoldsNoThreadUntilTheLimit) {
  constexpr int kSetups = 200;
  LogLines logs;
  SetSignInSettings({.probe = std::make_shared<transport::TCP>()});
  auto tr = std::make_shared<SilentServer>();
  auto shared = std::make_shared<const SOCKSShared>(Shared(tr));
  rt::FakeClock clock;
  // Where the watch's question goes: a port nothing listens on, so it finds no web server.
  std::string server;
  {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    server = (*l)->LocalAddr().address;
  }
  // The runtime's own threads (the watch, the timer service, a worker) start with the first
  // set-up; what is counted after that is what the set-ups hold.
  const size_t before = tt::ThreadCount();
  std::vector<std::shared_ptr<net::FdConn>> locals;
  for (int i = 0; i < kSetups; ++i) {
    auto local = net::TcpPair();
    ASSERT_TRUE(local.ok());
    locals.push_back(local->second);
    openSOCKSTunnelAsync(local->first, "example.org:443", server, shared, clock);
  }
  // Each has sent its token and waits: the limit and the sign-in watch, two timers a set-up.
  ASSERT_TRUE(clock.WaitForTimers(2 * kSetups));
  {
    std::lock_guard<std::mutex> g(tr->mu);
    ASSERT_EQ(tr->held.size(), size_t(kSetups));
    for (auto& s : tr->held) EXPECT_TRUE(tt::Eventually([&] { return tt::Unread(*s) > 0; }));
  }
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);
  EXPECT_LT(tt::ThreadCount(), before + 8) << "threads held by waiting set-ups";

  // Past the watch's question (one worker asks for all of them) and up to the limit: nothing ends.
  clock.Advance(kSOCKSSetupTimeout - std::chrono::seconds(1));
  EXPECT_EQ(logs.Count("SOCKS tunnel setup: "), 0);
  clock.Advance(std::chrono::seconds(1));
  const std::string line =
      "SOCKS tunnel setup: auth: read auth reply: i/o timeout — no answer to the sign-in: is "
      "-server the tunnel server's address and port?";
  EXPECT_TRUE(tt::Eventually([&] { return logs.Count("SOCKS tunnel setup: ") == kSetups; }));
  EXPECT_EQ(logs.Count(line), kSetups) << (logs.Lines().empty() ? "" : logs.Lines().back());
  for (auto& local : locals) EXPECT_EQ(ReadReply(*local), Reply(socks5::kRepGeneralFailure));
  SetSignInSettings({});
}

}  // namespace
}  // namespace nv::clientapp
