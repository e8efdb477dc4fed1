// The engine's client against its own server role over loopback TCP: negotiation, data in both
// directions at once, KeyUpdate, close_notify, and handshake faults.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "client/tls13/client.h"
#include "client/tls13/server.h"
#include "client/tls13/testutil/certgen.h"
#include "common/net/stream_conn.h"
#include "common/net/test_held_sends.h"

namespace nv::tls13 {
namespace {

using testutil::KeyKind;

class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    ca_ = testutil::MakeCa(*dir_);
    auto leaf = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa);
    auto c = LoadServerCertificate(leaf.cert, leaf.key);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cert_ = new ServerCertificate(*c);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  struct Pair {
    Result<std::shared_ptr<TlsConn>> client = Error::New("not run");
    Result<std::shared_ptr<TlsConn>> server = Error::New("not run");
  };

  // Runs both handshakes over a fresh loopback connection; wrap, when given, wraps the server's
  // end of it.
  static Pair Handshake(ClientConfig cc, ServerConfig sc,
                        std::function<net::StreamConnPtr(net::StreamConnPtr)> wrap = nullptr) {
    auto [a, b] = testutil::SocketPair();
    if (wrap) b = wrap(b);
    auto deadline = Clock_t::now() + std::chrono::seconds(10);
    a->SetDeadline(deadline);
    b->SetDeadline(deadline);
    if (sc.certificate.chain.empty()) sc.certificate = *cert_;
    Pair p;
    std::thread srv([&, b = b] {
      p.server = ServerHandshake(b, sc);
      if (!p.server.ok()) b->Close();
    });
    p.client = ClientHandshake(a, cc);
    if (!p.client.ok()) a->Close();
    srv.join();
    if (p.client.ok()) (*p.client)->SetDeadline(kNoDeadline);
    if (p.server.ok()) (*p.server)->SetDeadline(kNoDeadline);
    return p;
  }

  static ClientConfig Cfg(std::string profile = "chrome") {
    ClientConfig c;
    c.profile = std::move(profile);
    c.server_name = "localhost";
    c.trust = TrustMode::kCaFile;
    c.ca_file = ca_;
    return c;
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string ca_;
  static inline ServerCertificate* cert_ = nullptr;
};

TEST_F(Loopback, NegotiatesEverySuiteAndGroup) {
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    for (uint16_t group : {kGroupX25519, kGroupP256}) {
      SCOPED_TRACE(fmt::format("{:04x}/{:04x}", suite, group));
      ServerConfig sc;
      sc.cipher_suites = {suite};
      sc.groups = {group};
      sc.alpn = {"http/1.1"};
      Pair p = Handshake(Cfg("chrome"), sc);
      ASSERT_TRUE(p.client.ok()) << p.client.error().Message();
      ASSERT_TRUE(p.server.ok()) << p.server.error().Message();
      const auto& ci = (*p.client)->Info();
      EXPECT_EQ(ci.cipher_suite, suite);
      EXPECT_EQ(ci.group, group);
      // Chrome sends only an X25519 share; P-256 takes a retry.
      EXPECT_EQ(ci.did_hello_retry, group == kGroupP256);
      EXPECT_EQ(ci.alpn, "http/1.1");
      EXPECT_EQ((*p.server)->Info().server_name, "localhost");
    }
  }
}

TEST_F(Loopback, BulkBothWaysAtOnceThenCloseNotify) {
  Pair p = Handshake(Cfg("firefox"), {});
  ASSERT_TRUE(p.client.ok() && p.server.ok());
  auto client = *p.client, server = *p.server;
  const size_t kTotal = 3 << 20;
  Bytes data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = uint8_t(i * 7 + (i >> 13));
  auto pump = [&](TlsConn& from, TlsConn& to, Bytes& got) {
    std::thread w([&] {
      for (size_t off = 0; off < kTotal; off += 70001) {
        size_t n = std::min<size_t>(70001, kTotal - off);
        ASSERT_FALSE(from.Write(ByteView(data).subspan(off, n)).err);
      }
    });
    uint8_t buf[5000];
    while (got.size() < kTotal) {
      auto r = to.Read(buf);
      got.insert(got.end(), buf, buf + r.n);
      if (r.err) break;
    }
    w.join();
  };
  Bytes at_server, at_client;
  // Each side writes and reads at the same time: one reader and one writer per connection.
  std::thread up([&] { pump(*client, *server, at_server); });
  pump(*server, *client, at_client);
  up.join();
  EXPECT_EQ(at_server, data);
  EXPECT_EQ(at_client, data);

  ASSERT_FALSE(client->SendKeyUpdate(true));
  std::string after = "after key update";
  ASSERT_FALSE(client->Write(AsBytes(after)).err);
  uint8_t buf[64];
  auto r = server->Read(buf);  // handles the KeyUpdate, answers it, then reads
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), after);
  ASSERT_FALSE(server->Write(AsBytes(after)).err);
  r = client->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();

  EXPECT_FALSE(client->Close());
  r = server->Read(buf);
  EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
  EXPECT_TRUE(client->Read(buf).err.IsKind(ErrKind::kClosed));
  EXPECT_TRUE(client->Write(AsBytes(after)).err.IsKind(ErrKind::kClosed));
}

// Records a TryWrite left queued are sent on by the carrier's readiness, on the watch's thread;
// a close that comes while that send runs still sends them, and the alert after them. Dropping
// them cut the stream inside the last records: the peer took a whole transfer for a broken one.
// A close that must not wait (its carrier's does not: it may run on the watch's own thread)
// returns while that send is still held, and a worker finishes it.
TEST_F(Loopback, CloseDuringTheCarriersSendOfQueuedRecordsSendsThemFirst) {
  for (bool without_waiting : {false, true}) {
    SCOPED_TRACE(without_waiting ? "a close that does not wait" : "a close that waits");
    std::shared_ptr<net::HeldSends> held;
    Pair p = Handshake(Cfg(), {}, [&](net::StreamConnPtr raw) {
      held = std::make_shared<net::HeldSends>(raw, without_waiting);
      return held;
    });
    ASSERT_TRUE(p.client.ok() && p.server.ok());
    EXPECT_EQ((*p.server)->ClosesWithoutWaiting(), without_waiting);
    const auto o = net::CloseDuringHeldSend(**p.server, **p.client, *held);
    ASSERT_TRUE(o.filled && o.held);
    EXPECT_TRUE(o.returned);
    EXPECT_EQ(o.got, o.taken);
    EXPECT_TRUE(o.end.Is(ErrEOF)) << o.end.Message();
  }
}

// Many connections sit waiting on their peer or on a slow consumer: what one holds then counts
// a thousand times. A reader that takes a frame of known length at a time holds at most the
// record under way, and a connection that waits for input holds no buffer, whatever it moved.
TEST_F(Loopback, HoldsNoBufferWhileWaiting) {
  Pair p = Handshake(Cfg(), {});
  ASSERT_TRUE(p.client.ok() && p.server.ok());
  TlsConn& c = **p.client;
  TlsConn& s = **p.server;
  const std::vector<uint8_t> big(100000, 'x');
  auto sent = std::async(std::launch::async, [&] { return s.Write(big).err; });
  std::vector<uint8_t> got(big.size());
  ASSERT_FALSE(net::ReadFull(c, std::span<uint8_t>(got).first(4)).err);
  ASSERT_FALSE(net::ReadFull(c, std::span<uint8_t>(got).subspan(4, 20000)).err);
  EXPECT_LE(c.BufferBytes(), kRecordHeader + kMaxCiphertext + 4096);
  ASSERT_FALSE(net::ReadFull(c, std::span<uint8_t>(got).subspan(20004)).err);
  ASSERT_FALSE(sent.get());
  EXPECT_EQ(got, big);

  auto echoed = std::async(std::launch::async, [&] {
    std::vector<uint8_t> back(big.size());
    return net::ReadFull(s, back).err;
  });
  ASSERT_FALSE(c.Write(big).err);
  ASSERT_FALSE(echoed.get());

  std::promise<void> woke;
  ASSERT_TRUE(c.NotifyReadable([&] { woke.set_value(); }));
  EXPECT_EQ(c.BufferBytes(), 0u);
  // Taken again when the connection moves.
  ASSERT_FALSE(s.Write(AsBytes("y")).err);
  woke.get_future().wait();
  uint8_t b;
  ASSERT_EQ(c.Read(std::span<uint8_t>(&b, 1)).n, 1u);
  EXPECT_EQ(b, 'y');
}

TEST_F(Loopback, CloseUnblocksAPendingRead) {
  Pair p = Handshake(Cfg(), {});
  ASSERT_TRUE(p.client.ok() && p.server.ok());
  std::thread closer([&] { (*p.client)->Close(); });
  uint8_t buf[16];
  auto r = (*p.client)->Read(buf);
  closer.join();
  EXPECT_TRUE(r.err);
}

TEST_F(Loopback, ReadDeadlineIsATimeoutAndConnectionSurvives) {
  Pair p = Handshake(Cfg(), {});
  ASSERT_TRUE(p.client.ok() && p.server.ok());
  (*p.client)->SetReadDeadline(Clock_t::now() - std::chrono::seconds(1));
  uint8_t buf[16];
  auto r = (*p.client)->Read(buf);
  EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
  (*p.client)->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE((*p.server)->Write(AsBytes("x")).err);
  r = (*p.client)->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
}

TEST_F(Loopback, HandshakeFaultsFailClearly) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string client_err;
  };
  std::vector<Case> cases = {
      {"corrupted Finished",
       [](Bytes& m) {
         if (m[0] == kFinished) m.back() ^= 1;
       },
       "tls: invalid server finished hash"},
      {"corrupted CertificateVerify",
       [](Bytes& m) {
         if (m[0] == kCertificateVerify) m.back() ^= 1;
       },
       "tls: invalid signature by the server certificate"},
      {"unoffered ALPN",
       [](Bytes& m) {
         if (m[0] == kEncryptedExtensions) {
           m = {kEncryptedExtensions, 0, 0, 11, 0, 9, 0, 16, 0, 5, 0, 3, 2, 'x', 'y'};
         }
       },
       "tls: server selected unadvertised ALPN protocol"},
      {"truncated Certificate",
       [](Bytes& m) {
         if (m[0] == kCertificate) {
           m.resize(m.size() - 10);
           uint32_t len = uint32_t(m.size() - 4);
           m[1] = uint8_t(len >> 16), m[2] = uint8_t(len >> 8), m[3] = uint8_t(len);
         }
       },
       "tls: malformed certificate message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.edit_flight = c.edit;
    Pair p = Handshake(Cfg(), sc);
    ASSERT_FALSE(p.client.ok());
    EXPECT_EQ(p.client.error().Message(), c.client_err);
    // The client told the server why.
    ASSERT_FALSE(p.server.ok());
    EXPECT_NE(p.server.error().Message().find("remote error: tls: "), std::string::npos)
        << p.server.error().Message();
  }
}

TEST_F(Loopback, RsaAndEd25519ServerKeys) {
  for (KeyKind k : {KeyKind::kRsa, KeyKind::kEd25519}) {
    auto leaf = testutil::MakeLeaf(*dir_, k);
    auto cert = LoadServerCertificate(leaf.cert, leaf.key);
    ASSERT_TRUE(cert.ok());
    ServerConfig sc;
    sc.certificate = *cert;
    ClientConfig cc = Cfg("safari");
    if (k == KeyKind::kEd25519) cc.extra_signature_schemes = {0x0807};
    sc.sign_any_scheme = k == KeyKind::kEd25519;
    Pair p = Handshake(cc, sc);
    ASSERT_TRUE(p.client.ok()) << p.client.error().Message();
    EXPECT_EQ((*p.client)->Info().signature_scheme, k == KeyKind::kRsa ? 0x0804 : 0x0807);
  }
  // Without accepting Ed25519 explicitly, a hello that did not offer it refuses it.
  auto leaf = testutil::MakeLeaf(*dir_, KeyKind::kEd25519);
  ServerConfig sc;
  sc.certificate = *LoadServerCertificate(leaf.cert, leaf.key);
  sc.sign_any_scheme = true;
  Pair p = Handshake(Cfg("safari"), sc);
  ASSERT_FALSE(p.client.ok());
  EXPECT_EQ(p.client.error().Message(), "tls: certificate used with invalid signature algorithm");
}

TEST_F(Loopback, VerificationNeedsAServerName) {
  auto [a, b] = testutil::SocketPair();
  ClientConfig c;  // system trust, no name
  auto r = ClientHandshake(a, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "tls: a server name is needed to verify the certificate (or skip verification)");
}

TEST_F(Loopback, ReadClientHelloKeepsExactBytes) {
  auto [a, b] = testutil::SocketPair();
  std::thread cli([a = a] {
    ClientConfig c;
    c.server_name = "example.com";
    c.trust = TrustMode::kSkipVerify;
    (void)ClientHandshake(a, c);
  });
  auto in = ReadClientHello(*b);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->offer.server_name, "example.com");
  EXPECT_EQ(in->consumed.size(), in->msg.size() + 5);
  EXPECT_EQ(Bytes(in->consumed.begin() + 5, in->consumed.end()), in->msg);
  EXPECT_EQ(in->consumed[0], 0x16);
  EXPECT_EQ(in->consumed[2], 0x01);  // first record says TLS 1.0, as browsers do
  b->Close();
  a->Close();
  cli.join();
}

}  // namespace
}  // namespace nv::tls13
