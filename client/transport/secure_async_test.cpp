// The TLS step without a thread waiting: the handshake's turns park on the carrier's readiness,
// whatever way the server's records are cut, and the carrier's limit ends a waiting one.
#include <gtest/gtest.h>

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/secure_test_util.h"
#include "common/encoding.h"
#include "common/rt/workers.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;
using namespace securetest;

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

// The OpenSSL server role: the handshake, then one line echoed back, then its end.
void ServeTLS(std::shared_ptr<net::FdConn> raw) {
  tlsconf::ServerSettings ss;
  ss.certificate = TestPki().server;
  auto s = tlsconf::ServerTLS(raw, ss, Clock_t::now() + 20s);
  if (!s) return;
  uint8_t buf[64];
  auto r = (*s)->Read(buf);
  if (r.n > 0) (void)net::WriteAll(**s, {buf, r.n});
  uint8_t drain[64];
  while (!(*s)->Read(drain).err) {
  }
}

class SecureAsyncCuts : public ::testing::TestWithParam<Cut> {};

// However the server's records are cut, the handshake ends with a working stream.
TEST_P(SecureAsyncCuts, HandshakesAndCarries) {
  RelayedServer srv(GetParam(), ServeTLS);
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
    RelayedServer srv(Cut::kAsRead, ServeTLS);
    auto r = Secure(srv.Client(), untrusting, "localhost", nullptr, Clock_t::now() + 20s);
    ASSERT_FALSE(r.ok());
    blocking = r.error().Message();
  }
  EXPECT_NE(blocking.find("tls: failed to verify certificate: x509: "), std::string::npos)
      << blocking;
  RelayedServer srv(Cut::kAsRead, ServeTLS);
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
