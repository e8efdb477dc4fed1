// The own TLS 1.3 engine (REALITY, browser fingerprints) as the securing step: the server's
// flight cut at every byte or coalesced, found already there or only after a park, through the
// blocking step and the one that parks alike; failures in the blocking step's words; and
// handshakes waiting on a silent server hold no thread until the carrier's limit ends them.
#include <gtest/gtest.h>

#include "client/tls13/reality.h"
#include "client/transport/reality.h"
#include "client/transport/async_test_util.h"
#include "common/encoding.h"
#include "common/rt/workers.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;
using namespace securetest;

const tls13::Bytes kServerPriv(32, 0x42);
const std::array<uint8_t, 8> kShortID{0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 0};
const std::string kSite = "www.example.com";

SecureStep RealityStep(std::string profile = "chrome") {
  return SecureReality{std::move(profile), kSite, *tls13::X25519PublicFromPrivate(kServerPriv),
                       kShortID};
}

SecureStep FingerprintStep() { return SecureFingerprint{*fingerprintProfile("chrome")}; }

// A REALITY server on the engine's server role: the proof for the hello's token (a proof no
// client can check when the token does not open), then one line echoed back, then its end.
// With `retry` it takes only P-256, which browser hellos offer without a key share, so the
// client must answer a HelloRetryRequest.
std::function<void(std::shared_ptr<net::FdConn>)> RealityServer(bool retry = false) {
  return [retry](std::shared_ptr<net::FdConn> raw) {
    raw->SetDeadline(Clock_t::now() + 20s);
    auto in = tls13::ReadClientHello(*raw);
    if (!in) return;
    tls13::ServerConfig sc;
    sc.sign_any_scheme = true;
    if (retry) sc.groups = {0x0017};
    auto tok = tls13::RealityOpenHello(kServerPriv, *in);
    sc.certificate = tls13::RealityCertificate::Generate()->For(
        tok ? tok->auth_key : tls13::Bytes(32, 0x01));
    auto tls = tls13::ServerHandshake(raw, sc, *in);
    if (!tls) return;
    uint8_t buf[64];
    auto r = (*tls)->Read(buf);
    if (r.n > 0) (void)net::WriteAll(**tls, {buf, r.n});
    while (!(*tls)->Read(buf).err) {
    }
  };
}

// A server that answers the hello with `reply`, then holds the connection until the client
// ends it, or ends at once.
std::function<void(std::shared_ptr<net::FdConn>)> RawServer(std::vector<uint8_t> reply,
                                                            bool hold) {
  return [reply, hold](std::shared_ptr<net::FdConn> raw) {
    raw->SetDeadline(Clock_t::now() + 20s);
    if (tls13::ReadClientHello(*raw) && !net::WriteAll(*raw, reply).err && hold) {
      uint8_t buf[256];
      while (!raw->Read(buf).err) {
      }
    }
    raw->Close();
  };
}

// The step through the driver that parks (SecureAsync) or the one that waits (Secure).
Result<net::StreamConnPtr> SecureBy(bool parks, std::shared_ptr<net::FdConn> conn,
                                    const SecureStep& step) {
  if (!parks) return Secure(conn, step, kSite, nullptr, Clock_t::now() + 20s);
  rt::FakeClock clock;
  // Shared with the callback, which may still come after a wait that gave up.
  auto out = std::make_shared<Outcome>();
  SecureAsync(CarrierOver(conn, clock), step, kSite, Error(),
              [out, done = out->Done()](Result<net::StreamConnPtr> r) { done(std::move(r)); });
  if (!out->Wait()) return Error::New("the step never ended");
  EXPECT_EQ(out->calls, 1);
  return std::move(*out->result);
}

struct CutCase {
  Cut cut;
  bool parks;
  bool retry;
};

class OwnTlsCuts : public ::testing::TestWithParam<CutCase> {};

// However the server's records are cut, each driver ends the handshake with a working stream.
TEST_P(OwnTlsCuts, HandshakesAndCarries) {
  const CutCase& c = GetParam();
  RelayedServer srv(c.cut, RealityServer(c.retry));
  auto r = SecureBy(c.parks, srv.Client(), RealityStep());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto* tls = dynamic_cast<tls13::TlsConn*>(r->get());
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->Info().did_hello_retry, c.retry);
  ASSERT_FALSE(net::WriteAll(**r, AsBytes(std::string("ping"))).err);
  uint8_t buf[4];
  ASSERT_FALSE(net::ReadFull(**r, buf).err);
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  (*r)->Close();
}

std::vector<CutCase> AllCuts() {
  std::vector<CutCase> v;
  for (Cut cut : {Cut::kAsRead, Cut::kBytesParked, Cut::kBytesQueued})
    for (bool parks : {true, false})
      for (bool retry : {false, true}) v.push_back({cut, parks, retry});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cuts, OwnTlsCuts, ::testing::ValuesIn(AllCuts()),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                           return std::string(CutName(i.param.cut)) +
                                  (i.param.parks ? "Parked" : "Blocking") +
                                  (i.param.retry ? "Retry" : "");
                         });

// A refused handshake fails through the parked step in the blocking step's words, and closes
// its carrier.
TEST(OwnTlsAsync, FailuresKeepTheBlockingText) {
  tls13::Bytes other_pub = *tls13::X25519PublicFromPrivate(tls13::Bytes(32, 0x07));
  struct Case {
    const char* name;
    SecureStep step;
    std::function<void(std::shared_ptr<net::FdConn>)> serve;
    std::string want;  // a part of the text
  };
  const Case cases[] = {
      {"fingerprint meets an untrusted site", FingerprintStep(), RealityServer(), "certificate"},
      {"reality with another server's key", SecureReality{"chrome", kSite, other_pub, kShortID},
       RealityServer(), "tls handshake: server cert signature mismatch (not our REALITY server)"},
      {"reality with an unknown profile", RealityStep("netscape"), RealityServer(),
       "\"netscape\""},
      {"server ends inside a record", RealityStep(), RawServer({22, 3, 3, 0}, false),
       "tls handshake: unexpected EOF"},
      {"server refuses with an alert", RealityStep(), RawServer({21, 3, 3, 0, 2, 2, 40}, true),
       "tls handshake: remote error: tls: handshake failure"},
      // Known bad from its header alone: neither driver waits for the rest.
      {"server announces an oversized record", FingerprintStep(),
       RawServer({22, 3, 3, 0xff, 0xff}, true), "tls: oversized record received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string texts[2];
    for (bool parks : {false, true}) {
      RelayedServer srv(Cut::kAsRead, c.serve);
      auto r = SecureBy(parks, srv.Client(), c.step);
      ASSERT_FALSE(r.ok());
      texts[parks] = r.error().Message();
      uint8_t b;
      EXPECT_TRUE(srv.Client()->Read({&b, 1}).err.Is(ErrClosed));
    }
    EXPECT_NE(texts[0].find(c.want), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], texts[0]);
  }
}

// REALITY and fingerprinted handshakes with a server that never answers park on the watch,
// and the limit ends them.
TEST(OwnTlsAsync, WaitingHandshakesHoldNoThread) {
  ExpectWaitingHandshakesHoldNoThread(
      200, [](int i) { return i % 2 ? FingerprintStep() : RealityStep(); }, kSite);
}

}  // namespace
}  // namespace nv::transport
