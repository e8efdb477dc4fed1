// REALITY: the session-id token against an independent computation (python3-cryptography), the
// certificate proof, and whole handshakes against the engine's server role.
#include "client/tls13/reality.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "client/tls13/testutil/certgen.h"

namespace nv::tls13 {
namespace {

// Each pair of digits makes one byte, and an unpaired last digit is dropped: "abc" gives only
// 0xab. A pair that does not start with a number makes std::stoi throw, so this suits fixed
// constants only.
Bytes FromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

const Bytes kServerPriv =
    FromHex("c8a7e3f08b4bd1f0e2a0a41c7d1f5d0b1c2e3f405162738495a6b7c8d9eaf001");
// The client's key is fixed so that the python script can be given the same secret and compute the
// same shared value.
const Bytes kClientPriv =
    FromHex("7001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e4f");
// Eight different bytes, so that a truncated or reordered copy shows up in a comparison.
const ShortId kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(Reality, SealMatchesIndependentComputation) {
  // One python run checks every profile's hello (starting python with cryptography is slow).
  const std::vector<std::string> profiles = {"chrome", "firefox", "safari", "ios", "randomized"};
  Bytes server_pub = *X25519PublicFromPrivate(kServerPriv);
  std::vector<std::string> argv = {"python3", std::string(NV_TLS13_TESTDATA) + "/reality_seal.py"};
  std::vector<std::pair<Bytes, Bytes>> ours;  // session id, auth key
  // Incremented before each seal, so the five profiles carry the times 0x65432110 to 0x65432114,
  // and a result matched to the wrong profile would differ.
  uint32_t now = 0x6543210f;
  for (const auto& profile : profiles) {
    auto st = BuildClientHello(*LookupProfile(profile), {"www.example.com", {}, nullptr});
    ASSERT_TRUE(st.ok());
    auto ck = X25519FromPrivate(kClientPriv);
    ASSERT_TRUE(ck.ok());
    // The share has to be replaced before sealing: authKey comes from it, and the token covers the
    // whole hello as additional data, so a later change would break the seal.
    ASSERT_FALSE(SetKeyShare(*st, kGroupX25519, std::move(*ck)));
    auto auth = RealitySealHello(*st, server_pub, kShortId, ++now);
    ASSERT_TRUE(auth.ok()) << auth.error().Message();
    Bytes sid(st->raw.begin() + kSessionIdOffset, st->raw.begin() + kSessionIdOffset + 32);
    EXPECT_EQ(sid, st->hello.session_id);  // raw bytes and parsed form agree
    ours.push_back({sid, *auth});
    // Five arguments per profile, in the order in which the script consumes them. The profiles go
    // into one command line, one after another.
    for (std::string a :
         {Hex(st->raw), Hex(kClientPriv), Hex(server_pub), Hex(kShortId), std::to_string(now)})
      argv.push_back(a);
  }
  std::string out;
  ASSERT_EQ(testutil::RunCommand(argv, &out), 0) << out;
  std::istringstream lines(out);
  // The script prints two words per profile in the order of the arguments. If its output ends
  // early, the strings stay empty and the comparison fails.
  for (size_t i = 0; i < profiles.size(); ++i) {
    SCOPED_TRACE(profiles[i]);
    std::string want_sid, want_auth;
    lines >> want_sid >> want_auth;
    EXPECT_EQ(Hex(ours[i].first), want_sid);
    EXPECT_EQ(Hex(ours[i].second), want_auth);
  }
}

TEST(Reality, ServerOpensTheToken) {
  auto st = BuildClientHello(*LookupProfile("chrome"), {"www.example.com", {}, nullptr});
  ASSERT_TRUE(st.ok());
  Bytes server_pub = *X25519PublicFromPrivate(kServerPriv);
  // A time with the top bit set shows any signed or narrowed conversion on the way through the
  // token.
  auto auth = RealitySealHello(*st, server_pub, kShortId, 0xfffffffe);
  ASSERT_TRUE(auth.ok());
  // Built by hand the way a server holds a received hello: the raw message, its parsed form and
  // the decoded offer all come from the same bytes.
  IncomingHello in;
  in.msg = st->raw;
  in.hello = *ClientHelloMsg::Parse(st->raw);
  in.offer = *DecodeOffer(in.hello);
  auto tok = RealityOpenHello(kServerPriv, in);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->auth_key, *auth);
  EXPECT_EQ(tok->unix_time, 0xfffffffeu);
  EXPECT_EQ(tok->short_id, kShortId);
  EXPECT_EQ(tok->version, (std::array<uint8_t, 4>{0, 0, 1, 0}));
  // Any other byte of the hello breaks the seal (it is the additional data).
  in.msg[100] ^= 1;
  // Byte 100 lies past the session id, which ends at 70, and only the raw message was changed. The
  // parsed hello and offer are as before, so the refusal comes from the additional data.
  EXPECT_FALSE(RealityOpenHello(kServerPriv, in).ok());
}

// One hello, sealed at time 1000, is judged under five listener settings, so each outcome depends
// on the listener's ids, clock and key alone.
TEST(Reality, ListenerAcceptsOnlyKnownIdsInTheTimeWindow) {
  auto st = BuildClientHello(*LookupProfile("firefox"), {"www.example.com", {}, nullptr});
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(RealitySealHello(*st, *X25519PublicFromPrivate(kServerPriv), kShortId, 1000).ok());
  IncomingHello in;
  in.msg = st->raw;
  in.hello = *ClientHelloMsg::Parse(st->raw);
  in.offer = *DecodeOffer(in.hello);
  struct Case {
    const char* name;
    std::vector<ShortId> ids;
    uint32_t now;
    Bytes key;
    std::string err;  // empty: accepted
  };
  const ShortId other = {9};
  // The window of 60 seconds is inclusive: 1060 - 1000 = 60 is accepted, while 1061 is 61 off and
  // 939 is -61 off. The reported difference is listener time minus client time, with its sign.
  for (const Case& c :
       {Case{"accepted", {other, kShortId}, 1060, kServerPriv, ""},
        Case{"too old", {kShortId}, 1061, kServerPriv, "reality: client time is 61s off"},
        Case{"from the future", {kShortId}, 939, kServerPriv, "reality: client time is -61s off"},
        Case{
            "unknown id", {other}, 1000, kServerPriv, "reality: unknown short id 0123456789abcdef"},
        Case{
            "other server", {kShortId}, 1000, Bytes(32, 3), "reality: session id does not open"}}) {
    SCOPED_TRACE(c.name);
    // The clock lambda refers to `c`, which outlives `opt` within one pass of the loop.
    RealityServerOptions opt{c.key, c.ids, 60, [&] { return c.now; }};
    auto tok = RealityAuthenticate(opt, in);
    // An accepted token compares as an empty text, so one check covers both a wrong verdict and a
    // wrong message.
    EXPECT_EQ(tok.ok() ? "" : tok.error().Message(), c.err);
  }
}

TEST(Reality, ParseKeyAndShortId) {
  Bytes key32(32, 0xab);
  // 43 characters of unpadded URL-safe base64 for 32 bytes of 0xab.
  std::string good = "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s";
  auto k = ParseRealityKey(good);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(*k, key32);
  struct Case {
    std::string in;
    std::string err;
  };
  // Length is judged after decoding: 42 characters carry 252 bits, which is 31 whole bytes, and 44
  // characters carry 33 bytes. Padding and the standard alphabet's '+' are refused at their own
  // offset, and the bad character is reported rather than the short length.
  for (const Case& c : {Case{good.substr(0, 42), "reality key: must be 32 bytes, got 31"},
                        Case{good + "q", "reality key: must be 32 bytes, got 33"},
                        Case{good + "=", "reality key: illegal base64 data at input byte 43"},
                        Case{"q6ur+6ur", "reality key: illegal base64 data at input byte 4"}}) {
    auto r = ParseRealityKey(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Both letter cases are accepted, and four bytes of hex leave the last four bytes of the id
  // zero.
  auto s = ParseRealityShortID("A1b2C3d4");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (ShortId{0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 0}));
  EXPECT_EQ(*ParseRealityShortID(""), ShortId{});
  EXPECT_EQ(ParseRealityShortID("0102030405060708ff").error().Message(),
            "reality short ID: must be at most 8 bytes, got 9");
  EXPECT_EQ(ParseRealityShortID("abc").error().Message(),
            "reality short ID: encoding/hex: odd length hex string");
}

// Runs whole handshakes over a socket pair, with the server on its own thread and the client on
// the test's thread. The server's callback records each token it opens in tokens_, which a test
// may look at once Run has joined that thread.
class RealityE2E : public ::testing::Test {
 protected:
  // A REALITY server: opens the token with kServerPriv and proves itself; a hello that does not
  // open gets a certificate for a key the client cannot have.
  ServerConfig RealityServer() {
    ServerConfig sc;
    sc.sign_any_scheme = true;
    // One certificate serves every connection of this config, and only its signature value
    // changes. The callback shares ownership, so the certificate lives as long as any copy of the
    // config.
    auto rc = std::make_shared<RealityCertificate>(*RealityCertificate::Generate());
    sc.on_client_hello = [this,
                          rc](const IncomingHello& in) -> Result<std::optional<ServerCertificate>> {
      auto tok = RealityOpenHello(kServerPriv, in);
      // With a random key the server still completes its flight, so the client gets as far as the
      // certificate check and refuses there.
      Bytes key = tok.ok() ? tok->auth_key : RandomBytes(32);
      if (tok.ok()) tokens_.push_back(*tok);
      return std::optional<ServerCertificate>(rc->For(key));
    };
    return sc;
  }

  // Both results start as errors, so a side that was never run cannot pass for a success.
  struct Outcome {
    Result<std::shared_ptr<TlsConn>> client = Error::New("not run");
    Result<std::shared_ptr<TlsConn>> server = Error::New("not run");
  };
  Outcome Run(const RealityConfig& rc, const ServerConfig& sc) {
    auto [a, b] = testutil::SocketPair();
    // RealityHandshake leaves time limits to its caller. With these a stuck handshake ends as an
    // error instead of hanging the test.
    a->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    b->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    Outcome o;
    // The thread gets its own copy of the connection pointer. The other captures are references to
    // locals, which is fine only because the thread is joined before Run returns.
    std::thread srv([&, b = b] {
      o.server = ServerHandshake(b, sc);
      // A failed handshake does not close the connection itself, so each side closes its own end.
      // Otherwise the peer would wait until the deadline.
      if (!o.server.ok()) b->Close();
    });
    o.client = RealityHandshake(a, rc);
    if (!o.client.ok()) a->Close();
    // The join has to come before the return, since the thread writes o.server and tokens_.
    srv.join();
    return o;
  }

  RealityConfig Client(std::string fp = "") {
    RealityConfig rc;
    rc.server_name = "www.example.com";
    rc.fingerprint = std::move(fp);
    rc.public_key = *X25519PublicFromPrivate(kServerPriv);
    rc.short_id = kShortId;
    // A fixed clock lets the tests compare the time inside the token exactly.
    rc.now = [] { return uint32_t(1700000000); };
    return rc;
  }

  std::vector<RealityToken> tokens_;
};

TEST_F(RealityE2E, EveryFingerprintCompletesAndCarriesData) {
  for (const char* fp : {"", "chrome", "firefox120", "safari", "ios", "randomized"}) {
    SCOPED_TRACE(fp);
    // The fixture lives through the whole loop, so tokens of the previous profile must go before
    // the count is checked.
    tokens_.clear();
    Outcome o = Run(Client(fp), RealityServer());
    ASSERT_TRUE(o.client.ok()) << o.client.error().Message();
    ASSERT_TRUE(o.server.ok()) << o.server.error().Message();
    ASSERT_EQ(tokens_.size(), 1u);
    EXPECT_EQ(tokens_[0].short_id, kShortId);
    EXPECT_EQ(tokens_[0].unix_time, 1700000000u);
    EXPECT_EQ((*o.server)->Info().server_name, "www.example.com");
    // The bytes wait in the socket until the server side reads them, so both ends can be driven
    // from one thread here.
    ASSERT_FALSE((*o.client)->Write(AsBytes("ping")).err);
    uint8_t buf[8];
    auto r = (*o.server)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
  }
}

TEST_F(RealityE2E, TwoDialsInOneSecondSendDifferentSessionIds) {
  Outcome a = Run(Client(), RealityServer());
  Outcome b = Run(Client(), RealityServer());
  ASSERT_TRUE(a.client.ok() && b.client.ok());
  ASSERT_EQ(tokens_.size(), 2u);
  // Clock, short id and server key are equal in both dials, so the auth keys can differ only
  // through the fresh key share and the hello's random.
  EXPECT_NE(tokens_[0].auth_key, tokens_[1].auth_key);
}

TEST_F(RealityE2E, WrongKeyOrOrdinaryServerIsRefused) {
  // A client holding another server's public key: the proof cannot match.
  RealityConfig wrong = Client();
  // The token is sealed for a different key, so the server cannot open it and signs with a random
  // auth key.
  wrong.public_key = *X25519PublicFromPrivate(RandomBytes(32));
  Outcome o = Run(wrong, RealityServer());
  ASSERT_FALSE(o.client.ok());
  EXPECT_EQ(o.client.error().Message(),
            "tls handshake: server cert signature mismatch (not our REALITY server)");

  // An ordinary TLS site with an ECDSA certificate.
  testutil::TempDir dir;
  auto leaf = testutil::MakeLeaf(dir, testutil::KeyKind::kEcdsa, "ca", "www.example.com");
  ServerConfig plain;
  plain.certificate = *LoadServerCertificate(leaf.cert, leaf.key);
  // This server has no hello callback and presents its own certificate. The check stops at the key
  // type, before any signature is compared.
  o = Run(Client(), plain);
  ASSERT_FALSE(o.client.ok());
  EXPECT_EQ(o.client.error().Message(),
            "tls handshake: server did not present an ed25519 REALITY certificate");
}

TEST_F(RealityE2E, SetupErrors) {
  RealityConfig bad_key = Client();
  // The key length is checked while sealing, so the error lacks the "tls handshake" prefix.
  // Nothing has been sent by then, and closing `a` in Run releases the waiting server.
  bad_key.public_key = Bytes(31, 1);
  Outcome o = Run(bad_key, RealityServer());
  ASSERT_FALSE(o.client.ok());
  EXPECT_EQ(o.client.error().Message(),
            "bad public key: x25519: public key must be 32 bytes, got 31");
  RealityConfig unknown = Client("netscape");
  auto [a, b] = testutil::SocketPair();
  // No server thread is needed, because an unknown profile fails while the hello is being built.
  auto r = RealityHandshake(a, unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("unknown fingerprint profile \"netscape\""),
            std::string::npos);
}

}  // namespace
}  // namespace nv::tls13
