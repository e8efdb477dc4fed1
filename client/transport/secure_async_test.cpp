// The TLS step without a thread waiting: the handshake's turns park on the carrier's readiness,
// whatever way the server's records are cut, and the carrier's limit ends a waiting one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/carrier.h"
#include "common/encoding.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;

struct Pki {
  tlsconf::PemPair ca;
  tlsconf::Certificate server;
};

const Pki& TestPki() {
  static const Pki pki = [] {
    Pki p;
    p.ca = *tlsconf::NewTestCA("secure test CA");
    auto s = *tlsconf::IssueTestCert(p.ca, {.cn = "server", .hosts = {"localhost"}});
    p.server = *tlsconf::X509KeyPair(s.cert_pem, s.key_pem);
    return p;
  }();
  return pki;
}

SecureTLS Trusting() {
  SecureTLS s;
  s.settings.root_cas_pem = TestPki().ca.cert_pem;
  return s;
}

int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n - 2;
}

// What a SecureAsync's done received, and how often.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<net::StreamConnPtr>> result;
  int calls = 0;

  std::function<void(Result<net::StreamConnPtr>)> Done() {
    return [this](Result<net::StreamConnPtr> r) {
      std::lock_guard<std::mutex> l(mu);
      calls++;
      result.emplace(std::move(r));
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [this] { return result.has_value(); });
  }
};

// A carrier over one end of a loopback pair, under a limit on clock.
Carrier CarrierOver(std::shared_ptr<net::FdConn> conn, rt::Clock& clock, Duration limit = 30s) {
  Carrier c;
  c.conn = std::move(conn);
  std::tie(c.limit, c.cancel) = rt::WithTimeout(rt::Background(), limit, clock);
  return c;
}

// How the relay hands the server's bytes to the client.
enum class Cut {
  kAsRead,         // as they come from the server: whole flights, several records a read
  kBytesParked,    // one byte at a time, each once the client has taken the one before
  kBytesQueued,    // one byte a write, without waiting: the client finds runs already there
};

// A TLS server behind a relay: the client's carrier is one end of a loopback pair, the relay
// forwards its bytes to the server as they come and the server's back cut as `cut` says.
class RelayedServer {
 public:
  explicit RelayedServer(Cut cut) {
    auto a = net::TcpPair().value();
    auto b = net::TcpPair().value();
    client_ = a.first;
    near_ = a.second;
    far_ = b.first;
    server_raw_ = b.second;
    tlsconf::ServerSettings ss;
    ss.certificate = TestPki().server;
    server_thread_ = std::thread([this, ss] {
      auto s = tlsconf::ServerTLS(server_raw_, ss, Clock_t::now() + 20s);
      if (!s) return;
      // Echoes one line back, then ends.
      uint8_t buf[64];
      auto r = (*s)->Read(buf);
      if (r.n > 0) (void)net::WriteAll(**s, {buf, r.n});
      uint8_t drain[64];
      while (!(*s)->Read(drain).err) {
      }
    });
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

class SecureAsyncCuts : public ::testing::TestWithParam<Cut> {};

// However the server's records are cut, the handshake ends with a working stream.
TEST_P(SecureAsyncCuts, HandshakesAndCarries) {
  RelayedServer srv(GetParam());
  rt::FakeClock clock;
  Outcome out;
  SecureAsync(CarrierOver(srv.Client(), clock), Trusting(), "localhost", Error(), out.Done());
  ASSERT_TRUE(out.Wait());
  ASSERT_TRUE(out.result->ok()) << out.result->error().Message();
  net::StreamConnPtr tls = **out.result;
  ASSERT_NE(tlsconf::StateOf(*tls), nullptr);
  ASSERT_FALSE(net::WriteAll(*tls, AsBytes(std::string("ping"))).err);
  uint8_t buf[4];
  ASSERT_FALSE(net::ReadFull(*tls, buf).err);
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  EXPECT_EQ(out.calls, 1);
  tls->Close();
}

INSTANTIATE_TEST_SUITE_P(Cuts, SecureAsyncCuts,
                         ::testing::Values(Cut::kAsRead, Cut::kBytesParked, Cut::kBytesQueued));

// A certificate the client does not trust fails as the blocking step fails, in the same words.
TEST(SecureAsync, BadCertificateKeepsTheBlockingText) {
  SecureTLS untrusting;
  untrusting.settings.root_cas_pem = tlsconf::NewTestCA("other CA")->cert_pem;
  std::string blocking;
  {
    RelayedServer srv(Cut::kAsRead);
    auto r = Secure(srv.Client(), untrusting, "localhost", nullptr, Clock_t::now() + 20s);
    ASSERT_FALSE(r.ok());
    blocking = r.error().Message();
  }
  EXPECT_NE(blocking.find("tls: failed to verify certificate: x509: "), std::string::npos)
      << blocking;
  RelayedServer srv(Cut::kAsRead);
  rt::FakeClock clock;
  Outcome out;
  SecureAsync(CarrierOver(srv.Client(), clock), untrusting, "localhost", Error(), out.Done());
  ASSERT_TRUE(out.Wait());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Message(), blocking);
}

// Handshakes with a server that never answers park on the watch: no thread or worker each, and
// the carrier's limit ends every one with the text the caller gives (or the limit's own) and
// closes its carrier.
TEST(SecureAsync, WaitingHandshakesHoldNoThread) {
  constexpr int kHandshakes = 100;
  rt::FakeClock clock;
  struct One {
    std::shared_ptr<net::FdConn> client, server;
    Outcome out;
  };
  std::vector<std::unique_ptr<One>> all;
  int threads = 0;
  for (int i = 0; i < kHandshakes; i++) {
    // The first brings up the process-wide threads (the watch, the timer service).
    if (i == 1) threads = Threads();
    auto p = net::TcpPair().value();
    all.push_back(std::make_unique<One>());
    all.back()->client = p.first;
    all.back()->server = p.second;
    Error expired = i % 2 == 0 ? ErrTimeout : Error();
    SecureAsync(CarrierOver(p.first, clock, 20s), Trusting(), "localhost", expired,
                all.back()->out.Done());
  }
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);
  for (auto& o : all) {
    std::lock_guard<std::mutex> l(o->out.mu);
    EXPECT_FALSE(o->out.result.has_value());
  }
  clock.Advance(20s);
  for (int i = 0; i < kHandshakes; i++) {
    One& o = *all[i];
    ASSERT_TRUE(o.out.Wait());
    ASSERT_FALSE(o.out.result->ok());
    EXPECT_EQ(o.out.result->error().Message(),
              i % 2 == 0 ? "i/o timeout" : "context deadline exceeded");
    EXPECT_EQ(o.out.calls, 1);
    // The carrier was closed: the server side reads the ClientHello, then the end.
    uint8_t buf[4096];
    net::IoResult r;
    while (!(r = o.server->Read(buf)).err) {
    }
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
  }
}

}  // namespace
}  // namespace nv::transport
