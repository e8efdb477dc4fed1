// The TLS step without a thread waiting: the handshake's turns park on the carrier's readiness,
// whatever way the server's records are cut, and the carrier's limit ends a waiting one.
#include <gtest/gtest.h>

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/async_test_util.h"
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

// Handshakes with a server that never answers park on the watch, and the limit ends them.
TEST(SecureAsync, WaitingHandshakesHoldNoThread) {
  ExpectWaitingHandshakesHoldNoThread(100, [](int) -> SecureStep { return Trusting(); },
                                      "localhost");
}

}  // namespace
}  // namespace nv::transport
