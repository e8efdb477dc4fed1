// The REALITY transport over real loopback TCP against the engine's server role: a REALITY
// server, an ordinary TLS site, a site with an Ed25519 certificate that is not the proof, and
// the failures the dial reports without its "reality: " prefix.
#include "client/transport/reality.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "client/tls13/reality.h"
#include "client/tlsconf/certgen.h"
#include "client/transport/resolve.h"
#include "common/net/socket.h"

namespace nv::transport {
namespace {

// Both ends derive from this key: Serve opens the hello's token with it and Client computes the
// matching public key, so a dial proves itself unless a test changes one side.
const tls13::Bytes kServerPriv(32, 0x42);
const std::array<uint8_t, 8> kShortID{0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 0};

// Port 0 has the system choose a free port, so tests running together do not collide; a failed
// bind gives null.
std::unique_ptr<net::TcpListener> ListenLoopback() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  return l.ok() ? std::move(*l) : nullptr;
}

enum class Site { kReality, kOrdinary, kForeignEd25519 };

// An ordinary website's certificate: ECDSA P-256 from a throw-away CA.
tls13::ServerCertificate OrdinaryCertificate() {
  auto ca = tlsconf::NewTestCA("test CA");
  auto leaf = tlsconf::IssueTestCert(*ca, {"www.example.com", {"www.example.com"}});
  // A writable array, since mkdtemp replaces the X's in place. The detour through files is needed
  // because LoadServerCertificate takes paths.
  char dir[] = "/tmp/reality_test.XXXXXX";
  std::string d = ::mkdtemp(dir);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(d + "/c.pem") << leaf->cert_pem;
  std::ofstream(d + "/k.pem") << leaf->key_pem;
  auto cert = tls13::LoadServerCertificate(d + "/c.pem", d + "/k.pem");
  std::remove((d + "/c.pem").c_str());
  std::remove((d + "/k.pem").c_str());
  ::rmdir(d.c_str());
  return *cert;
}

// Serves one connection as `site`; a REALITY server echoes what it reads until EOF.
class OneServer {
 public:
  explicit OneServer(Site site) : l_(ListenLoopback()) {
    // Started in the body, when l_ already holds the listener that Serve accepts on.
    thread_ = std::thread([this, site] { Serve(site); });
  }
  // The thread uses this object through `this`, so it has to end before the members go.
  ~OneServer() { Join(); }
  // Waits for the served connection to end.
  void Join() {
    // Lets the destructor follow an explicit Join, which has already left the thread unjoinable.
    if (!thread_.joinable()) return;
    // Closing comes before joining because Serve may still be in Accept if no client ever
    // connected.
    l_->Close();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(l_->Port()); }
  std::string sni;  // as the server received it (read after Join)

 private:
  void Serve(Site site) {
    auto c = l_->Accept();
    if (!c) return;
    net::StreamConnPtr raw = *c;
    // Covers the echo loop as well as the handshake, so a client that neither closes nor sends
    // cannot hold up Join for good.
    raw->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    // The hello is read ahead of the handshake because the certificate depends on the token inside
    // it; ServerHandshake then takes the parsed hello instead of reading one.
    auto in = tls13::ReadClientHello(*raw);
    if (!in) return (void)raw->Close();
    tls13::ServerConfig sc;
    sc.sign_any_scheme = true;
    auto rc = *tls13::RealityCertificate::Generate();
    if (site == Site::kOrdinary) {
      sc.certificate = OrdinaryCertificate();
    } else {
      // kForeignEd25519 takes the fixed 0x01 key even when the token opens, so its certificate has
      // the right type but a proof the client rejects. A kReality server that cannot open the
      // token ends up on the same key.
      auto tok = tls13::RealityOpenHello(kServerPriv, *in);
      sc.certificate =
          rc.For(site == Site::kReality && tok ? tok->auth_key : tls13::Bytes(32, 0x01));
    }
    auto tls = tls13::ServerHandshake(raw, sc, *in);
    if (!tls) return (void)raw->Close();
    sni = (*tls)->Info().server_name;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*tls)->Read(buf);
      // Zero bytes stands for EOF and for a failed read alike, the deadline included.
      if (r.n == 0) break;
      if (net::WriteAll(**tls, std::span<const uint8_t>(buf, r.n)).err) break;
    }
    (*tls)->Close();
  }

  std::unique_ptr<net::TcpListener> l_;
  std::thread thread_;
};

std::shared_ptr<Reality> Client(std::string serverName = "www.example.com", std::string fp = "") {
  return NewRealityClient(*tls13::X25519PublicFromPrivate(kServerPriv), kShortID,
                          std::move(serverName), std::move(fp));
}

// Dial, or DialAsync waited for: the two give the same.
Result<net::StreamConnPtr> DialWith(Reality& r, const std::string& addr, bool async) {
  if (!async) return r.Dial(addr);
  // f.get() holds this frame until the callback has delivered, so capturing p by reference works.
  // A second call of the callback would make set_value throw.
  std::promise<Result<net::StreamConnPtr>> p;
  auto f = p.get_future();
  r.DialAsync(addr, [&p](Result<net::StreamConnPtr> c) { p.set_value(std::move(c)); });
  return f.get();
}

TEST(RealityTransport, ConstructorSetsTheClientFieldsOnly) {
  auto r = Client("www.example.com", "firefox");
  EXPECT_EQ(r->PublicKey.size(), 32u);
  EXPECT_EQ(r->ShortID, kShortID);
  EXPECT_EQ(r->ServerName, "www.example.com");
  EXPECT_EQ(r->Fingerprint, "firefox");
  EXPECT_TRUE(r->PrivateKey.empty() && r->ShortIDs.empty() && r->Dest.empty());
  EXPECT_EQ(r->TypeName(), "*transport.Reality");
  EXPECT_FALSE(r->Listen("127.0.0.1:0").ok());
}

TEST(RealityTransport, CarriesBytesBothWays) {
  for (bool async : {false, true})
  for (const char* fp : {"", "chrome", "firefox120", "safari", "ios", "randomized"}) {
    SCOPED_TRACE(std::string(fp) + (async ? ", on the watch" : ""));
    // A fresh server for each of the 12 combinations, as it accepts a single connection.
    OneServer srv(Site::kReality);
    auto c = DialWith(*Client("www.example.com", fp), srv.Addr(), async);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    std::string msg = "hello through reality";
    ASSERT_FALSE(
        net::WriteAll(**c, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))
            .err);
    std::string got(msg.size(), '\0');
    ASSERT_FALSE(
        net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
    EXPECT_EQ(got, msg);
    (*c)->Close();
  }
}

TEST(RealityTransport, EmptyServerNameSendsTheDialledHostUnresolved) {
  OneServer srv(Site::kReality);
  std::string addr = srv.Addr();
  addr.replace(0, std::string("127.0.0.1").size(), "localhost");
  SetHostResolver([](const std::string& h) { return h == "localhost" ? "127.0.0.1" : h; });
  auto c = Client("")->Dial(addr);
  // The resolver is process-wide, so it is removed before an assertion can leave the test early.
  SetHostResolver(nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();  // ends the server's echo loop
  // Joining also orders the serving thread's write of sni before the read below.
  srv.Join();
  EXPECT_EQ(srv.sni, "localhost");
}

TEST(RealityTransport, PeersThatCannotProveThemselvesAreRefused) {
  struct Case {
    Site site;
    std::string err;
  } cases[] = {
      {Site::kOrdinary,
       "reality: tls handshake: server did not present an ed25519 REALITY certificate"},
      {Site::kForeignEd25519,
       "reality: tls handshake: server cert signature mismatch (not our REALITY server)"},
  };
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(async ? "on the watch" : "blocking");
      OneServer srv(c.site);
      auto r = DialWith(*Client(), srv.Addr(), async);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(RealityTransport, ConfigurationAndConnectErrorsComeUnprefixed) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "on the watch" : "blocking");
    {
      // A live server is needed even for a bad profile: both dials report it only once the connect
      // has succeeded, then close the connection.
      OneServer srv(Site::kReality);
      auto r = DialWith(*Client("www.example.com", "netscape"), srv.Addr(), async);
      ASSERT_FALSE(r.ok());
      // rfind from position 0 tests for a prefix, so a leading "reality: " would fail while the
      // rest of the message stays free.
      EXPECT_EQ(r.error().Message().rfind("unknown fingerprint profile \"netscape\"", 0), 0u)
          << r.error().Message();
    }
    auto l = ListenLoopback();
    std::string addr = "127.0.0.1:" + std::to_string(l->Port());
    l.reset();  // nothing listens there now
    auto r = DialWith(*Client(), addr, async);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().find("reality"), std::string::npos) << r.error().Message();
  }
}

// A server that takes the connection and never answers the ClientHello: the handshake's own
// limit ends the dial, with the text Dial's deadline on the socket gives.
TEST(RealityTransport, SilentServerEndsAtTheHandshakeLimit) {
  auto l = ListenLoopback();
  std::string addr = "127.0.0.1:" + std::to_string(l->Port());
  rt::FakeClock clock;
  auto r = Client();
  // Set before the dial, which reads the pointer when it builds its limits. Socket deadlines stay
  // on the system clock.
  r->clock = &clock;
  std::promise<Result<net::StreamConnPtr>> p;
  auto f = p.get_future();
  r->DialAsync(addr, [&p](Result<net::StreamConnPtr> c) { p.set_value(std::move(c)); });
  auto server = l->Accept();
  ASSERT_TRUE(server.ok());
  // The ClientHello has come: the handshake's limit runs.
  uint8_t b;
  (*server)->SetReadDeadline(Clock_t::now() + std::chrono::seconds(60));
  ASSERT_EQ((*server)->Read({&b, 1}).n, 1u);
  // The limit is 10 seconds: after 9 the dial must still be pending, and one more reaches it
  // exactly. Advancing before the hello arrived could move the clock before the limit was set.
  clock.Advance(kRealityHandshakeTimeout - std::chrono::seconds(1));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  // This wait is in real time, because the result may be delivered from another thread after
  // Advance.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto c = f.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "reality: tls handshake: i/o timeout");
}

TEST(RealityTransport, AWrongPublicKeyIsCaughtByTheServersProof) {
  OneServer srv(Site::kReality);
  auto r = Client();
  // The client now seals its token for the 0x07 key pair while the server holds 0x42, so the two
  // cannot agree on the auth key and the server's proof does not match.
  r->PublicKey = *tls13::X25519PublicFromPrivate(tls13::Bytes(32, 0x07));
  auto c = r->Dial(srv.Addr());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "reality: tls handshake: server cert signature mismatch (not our REALITY server)");
}

}  // namespace
}  // namespace nv::transport
