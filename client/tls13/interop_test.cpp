// Interop with TLS servers nobody here wrote: openssl s_server and gnutls-serv on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/tls13/client.h"
#include "client/tls13/reality.h"
#include "client/tls13/testutil/certgen.h"

namespace nv::tls13 {
namespace {

using testutil::CertFiles;
using testutil::KeyKind;

// Runs each test's client against a real server child process. The CA and its directory are made
// once and shared by the suite, while port_ belongs to one test. Start a server before calling
// Dial: the start helpers pick the port and leave it in port_, where Dial finds it.
class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    ca_ = testutil::MakeCa(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Starts openssl s_server in its HTTP status-page mode on a free port.
  std::unique_ptr<testutil::Process> StartOpenssl(const CertFiles& c,
                                                  std::vector<std::string> extra = {}) {
    // Stored before the process starts, so Dial goes to the newest server. Tests that loop start
    // one server per pass and drop it at the end of the pass.
    port_ = testutil::FreePort();
    std::vector<std::string> argv = {
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
        "-tls1_3", "-cert",    c.cert,    "-key",
        c.key,     "-www"};
    // Extra options come after the fixed ones, for example "-groups", "P-256".
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testutil::Process>(argv);
  }

  std::unique_ptr<testutil::Process> StartGnutls(const CertFiles& c,
                                                 std::vector<std::string> extra = {}) {
    port_ = testutil::FreePort();
    std::vector<std::string> argv = {
        "gnutls-serv", "--port", std::to_string(port_),  "--x509certfile", c.cert, "--x509keyfile",
        c.key,         "--http", "--disable-client-cert"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testutil::Process>(argv);
  }

  // The deadline only stops a hung handshake (the system trust store alone can take seconds
  // under a sanitizer on a loaded machine).
  Result<std::shared_ptr<TlsConn>> Dial(ClientConfig cfg) {
    auto raw = testutil::DialLoopback(port_);
    if (!raw) return raw.error();
    (*raw)->SetDeadline(Clock_t::now() + std::chrono::seconds(60));
    // Fills in the suite's CA only for kCaFile without a file of its own. Tests that choose
    // kSystem or kSkipVerify keep an empty ca_file, so the test CA can't slip into them.
    if (cfg.ca_file.empty() && cfg.trust == TrustMode::kCaFile) cfg.ca_file = ca_;
    auto conn = ClientHandshake(*raw, cfg);
    // A failed handshake returns no connection that could close the socket later, so it is closed
    // here.
    if (!conn) (*raw)->Close();
    return conn;
  }

  // Sends a GET and reads the whole answer.
  static std::string Get(TlsConn& c) {
    // HTTP/1.0 without keep-alive: the server ends the connection after its answer, and that end
    // is what stops the read loop below.
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    auto w = c.Write(AsBytes(req));
    EXPECT_FALSE(w.err) << w.err.Message();
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = c.Read(buf);
      // Bytes are kept before the error is looked at, since one read may report both.
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        // Once part of the answer has arrived, any error may end it; with nothing received only
        // EOF is accepted. An empty page passes here and is caught by the callers that search the
        // text.
        EXPECT_TRUE(r.err.IsKind(ErrKind::kEof) || !out.empty()) << r.err.Message();
        break;
      }
    }
    return out;
  }

  // Verification stays on by default: "localhost" is a name the test leaf is valid for, and the
  // empty ca_file is filled in by Dial.
  static ClientConfig Cfg(std::string profile = "chrome") {
    ClientConfig cfg;
    cfg.profile = std::move(profile);
    cfg.server_name = "localhost";
    cfg.trust = TrustMode::kCaFile;
    return cfg;
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string ca_;
  int port_ = 0;
};

// The name is used twice: as the server's -ciphersuites option and as the text its status page
// must contain. The id is what the client must report for the same suite.
struct SuiteCase {
  const char* openssl_name;
  uint16_t id;
};

// The server is limited to one suite at a time, so a handshake either lands on that suite or
// fails.
TEST_F(Interop, OpensslEachCipherSuite) {
  CertFiles leaf = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa);
  for (SuiteCase sc :
       {SuiteCase{"TLS_AES_128_GCM_SHA256", 0x1301}, SuiteCase{"TLS_AES_256_GCM_SHA384", 0x1302},
        SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", 0x1303}}) {
    SCOPED_TRACE(sc.openssl_name);
    auto srv = StartOpenssl(leaf, {"-ciphersuites", sc.openssl_name});
    auto conn = Dial(Cfg());
    ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
    EXPECT_EQ((*conn)->Info().cipher_suite, sc.id);
    std::string page = Get(**conn);
    // The page is written by the server, so this confirms the suite from the other side and shows
    // that data flows in both directions under it.
    EXPECT_NE(page.find(sc.openssl_name), std::string::npos) << page;
  }
}

// A leaf key and the CertificateVerify scheme it must lead to: 0x0804 is RSA-PSS with SHA-256,
// 0x0403 is ECDSA P-256 with SHA-256 and 0x0807 is Ed25519.
struct CertCase {
  KeyKind kind;
  uint16_t scheme;
};

TEST_F(Interop, OpensslCertificateKinds) {
  for (CertCase cc : {CertCase{KeyKind::kRsa, 0x0804}, CertCase{KeyKind::kEcdsa, 0x0403},
                      CertCase{KeyKind::kEd25519, 0x0807}}) {
    SCOPED_TRACE(cc.scheme);
    auto srv = StartOpenssl(testutil::MakeLeaf(*dir_, cc.kind));
    ClientConfig cfg = Cfg();
    if (cc.kind == KeyKind::kEd25519) {
      // No browser template offers Ed25519; edit the hello the way a caller would.
      cfg.edit_hello = [](ClientHelloState& st) {
        // A profile without the extension ends the handshake with a readable error instead of a
        // null dereference.
        Extension* sa = st.hello.Find(kExtSignatureAlgorithms);
        if (!sa) return Error::New("no signature_algorithms");
        // Ed25519 goes first and the other two stay on offer. On the wire the three codes take 6
        // bytes after a two-byte length: 00 06 08 07 04 03 08 04.
        sa->body = EncodeU16List({0x0807, 0x0403, 0x0804}, 2);
        st.Remarshal();
        return Error();
      };
    }
    auto conn = Dial(cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
    EXPECT_EQ((*conn)->Info().signature_scheme, cc.scheme);
    EXPECT_NE(Get(**conn).find("TLSv1.3"), std::string::npos);
  }
}

// The server accepts a single group. If the first hello already has a key share for it, no retry
// is needed; if the group is merely listed as supported, the server has to send a
// HelloRetryRequest. Firefox with P-256 covers the first situation for a group other than X25519.
TEST_F(Interop, OpensslGroupsAndHelloRetry) {
  CertFiles leaf = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa);
  struct Case {
    const char* profile;
    const char* groups;
    uint16_t want_group;
    bool want_retry;
  };
  for (Case c :
       {Case{"chrome", "X25519", kGroupX25519, false}, Case{"firefox", "P-256", kGroupP256, false},
        // Chrome sends only an X25519 share: a P-256-only server must ask again.
        Case{"chrome", "P-256", kGroupP256, true}, Case{"ios", "P-256", kGroupP256, true}}) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.groups);
    auto srv = StartOpenssl(leaf, {"-groups", c.groups});
    auto conn = Dial(Cfg(c.profile));
    ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
    EXPECT_EQ((*conn)->Info().group, c.want_group);
    EXPECT_EQ((*conn)->Info().did_hello_retry, c.want_retry);
    EXPECT_NE(Get(**conn).find("TLSv1.3"), std::string::npos);
  }
}

// One server process takes all eight dials in turn. Get reads each answer to its end, so a
// connection is finished before the next begins.
TEST_F(Interop, OpensslEveryProfile) {
  auto srv = StartOpenssl(testutil::MakeLeaf(*dir_, KeyKind::kRsa));
  for (const char* p : {"chrome", "firefox", "safari", "ios", "randomized", "randomized",
                        "randomized", "randomized"}) {
    SCOPED_TRACE(p);
    auto conn = Dial(Cfg(p));
    ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
    EXPECT_NE(Get(**conn).find("TLSv1.3"), std::string::npos);
  }
}

TEST_F(Interop, OpensslIpLiteralAndStatelessCookie) {
  // An IP literal is not sent as SNI but is checked against the certificate's IP address.
  // -stateless makes the server answer the first hello with a cookie-carrying retry request.
  auto srv =
      StartOpenssl(testutil::MakeLeaf(*dir_, KeyKind::kEcdsa), {"-stateless", "-groups", "P-256"});
  ClientConfig cfg = Cfg("chrome");
  // Trust is still kCaFile, so success here means the address was matched against the certificate.
  cfg.server_name = "127.0.0.1";
  auto conn = Dial(cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
  // The P-256 limit alone would force a retry for Chrome. TLS 1.3 allows one HelloRetryRequest per
  // handshake, so the same message carries both the group and the cookie, and the second hello
  // must answer both.
  EXPECT_TRUE((*conn)->Info().did_hello_retry);
  EXPECT_EQ((*conn)->Info().server_name, "");
  EXPECT_NE(Get(**conn).find("TLSv1.3"), std::string::npos);
}

// Takes both directions through key changes: first one that the server asks for, then one that the
// client starts itself. Each is followed by data that can be read only if both ends switched at
// the same point.
TEST_F(Interop, OpensslKeyUpdateAndTickets) {
  // Without -www s_server relays stdin to the client and prints what it receives; a line "K"
  // makes it send a KeyUpdate that requests ours.
  CertFiles leaf = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa);
  port_ = testutil::FreePort();
  testutil::Process srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                         "-tls1_3", "-cert", leaf.cert, "-key", leaf.key});
  auto conn = Dial(Cfg());
  ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv.Output();
  // Collects reads until a newline, as a line may arrive in pieces. The comparison covers
  // everything collected, so the server must not be given a second line before the first has been
  // checked.
  auto expect_line = [&](std::string_view want) {
    std::string got;
    uint8_t buf[256];
    while (got.find('\n') == std::string::npos) {
      auto r = (*conn)->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Message() << srv.Output();
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(got, want);
  };
  // An exchange before any update, so that a later failure points at the key change and not at the
  // first keys.
  srv.WriteStdin("before\n");
  expect_line("before\n");
  // Gives up quietly after 500 polls of 10 ms, about 5 seconds. The checks that follow report the
  // missing text.
  auto wait_output = [&](std::string_view what) {
    // Polls the child's output: it prints this line once it has handled our KeyUpdate.
    for (int i = 0; i < 500 && srv.Output().find(what) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // The reader handles the server's KeyUpdate (and answers it) while waiting for "after".
  std::thread reader([&] { expect_line("after\n"); });
  srv.WriteStdin("K\n");
  // Holding "after" back until this line shows up keeps it apart from the "K" command on the
  // server's stdin and places it behind the KeyUpdate in the stream.
  wait_output("SSL_do_handshake -> 1");
  srv.WriteStdin("after\n");
  // Records are handled in order, so a reader that has returned "after" has already dealt with the
  // KeyUpdate before it. Joining first also means that the writes below can't overtake our answer.
  reader.join();
  // Our answer switched our write key; the server can only read this under the new key.
  std::string msg = "client-after-update\n";
  ASSERT_FALSE((*conn)->Write(AsBytes(msg)).err);
  // Changes our write key again, this time without asking the server to update its own.
  ASSERT_FALSE((*conn)->SendKeyUpdate(false));
  std::string msg2 = "client-second-update\n";
  ASSERT_FALSE((*conn)->Write(AsBytes(msg2)).err);
  // Waiting for the last message is enough: the stream is ordered, so the earlier one has been
  // printed by then.
  wait_output("client-second-update");
  EXPECT_NE(srv.Output().find("client-after-update"), std::string::npos) << srv.Output();
  EXPECT_NE(srv.Output().find("client-second-update"), std::string::npos) << srv.Output();
  (*conn)->Close();
}

// Each row narrows the server with a priority string or an extra option, so that a single feature
// is decided by the server and the client has to follow.
TEST_F(Interop, GnutlsSuitesGroupsAndCompression) {
  struct Case {
    KeyKind kind;
    const char* priority;
    const char* profile;
    // Command-line options for what a priority string can't express: certificate compression and
    // the record size.
    std::vector<std::string> extra;
    uint16_t want_suite;
  };
  const std::string base = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  std::vector<Case> cases = {
      {KeyKind::kEcdsa, "-CIPHER-ALL:+AES-128-GCM", "chrome", {}, 0x1301},
      {KeyKind::kRsa, "-CIPHER-ALL:+AES-256-GCM", "firefox", {}, 0x1302},
      {KeyKind::kEcdsa, "-CIPHER-ALL:+CHACHA20-POLY1305", "safari", {}, 0x1303},
      // Brotli-compressed certificate chain (Chrome offers brotli).
      {KeyKind::kRsa, "-CIPHER-ALL:+AES-128-GCM", "chrome", {"--compress-cert=brotli"}, 0x1301},
      // zlib (Safari offers zlib).
      {KeyKind::kEcdsa, "-CIPHER-ALL:+AES-128-GCM", "safari", {"--compress-cert=zlib"}, 0x1301},
      // P-256 only: a HelloRetryRequest for Chrome.
      {KeyKind::kEcdsa, "-GROUP-ALL:+GROUP-SECP256R1", "chrome", {}, 0x1301},
      // A record size limit from the server (Firefox offers record_size_limit).
      {KeyKind::kEcdsa, "-CIPHER-ALL:+AES-128-GCM", "firefox", {"--recordsize=512"}, 0x1301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.priority) + " " + c.profile);
    // The row's part is appended to the TLS 1.3-only base, giving for the first row
    // "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM".
    std::vector<std::string> extra = {"--priority", base + ":" + c.priority};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto srv = StartGnutls(testutil::MakeLeaf(*dir_, c.kind), extra);
    auto conn = Dial(Cfg(c.profile));
    ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
    EXPECT_EQ((*conn)->Info().cipher_suite, c.want_suite);
    // Read from the priority string, so a new row that limits the group this way needs no further
    // field. Rows that leave the groups open must settle on X25519 without a retry.
    bool p256_only = std::string(c.priority).find("GROUP-SECP256R1") != std::string::npos;
    EXPECT_EQ((*conn)->Info().did_hello_retry, p256_only);
    EXPECT_EQ((*conn)->Info().group, p256_only ? kGroupP256 : kGroupX25519);
    std::string page = Get(**conn);
    // GnuTLS writes the version without the "v" that the OpenSSL page has.
    EXPECT_NE(page.find("TLS1.3"), std::string::npos) << page;
  }
}

TEST_F(Interop, GnutlsEd25519) {
  auto srv = StartGnutls(testutil::MakeLeaf(*dir_, KeyKind::kEd25519),
                         {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+SIGN-EDDSA-ED25519"});
  ClientConfig cfg = Cfg("firefox");
  // A server may sign only with a scheme the client listed, so 0x0807 must be in the hello before
  // this Ed25519 key can be used.
  cfg.edit_hello = [](ClientHelloState& st) {
    st.hello.Find(kExtSignatureAlgorithms)->body = EncodeU16List({0x0807, 0x0403}, 2);
    st.Remarshal();
    return Error();
  };
  auto conn = Dial(cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Message() << srv->Output();
  EXPECT_EQ((*conn)->Info().signature_scheme, 0x0807);
}

TEST_F(Interop, VerificationFailures) {
  CertFiles good = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa);
  CertFiles other_ca = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa, "otherca");
  // Each case has one thing wrong: the first keeps the good chain and changes the name, the second
  // keeps the name and changes the issuer. The messages are compared whole, so a change in wording
  // fails here.
  struct Case {
    const char* name;
    CertFiles leaf;
    std::string server_name;
    std::string want;
  };
  for (const Case& c :
       {Case{"wrong host", good, "example.org",
             "tls: failed to verify certificate: x509: certificate is valid for localhost, "
             "127.0.0.1, not example.org"},
        Case{"untrusted chain", other_ca, "localhost",
             "tls: failed to verify certificate: x509: certificate signed by unknown authority"}}) {
    SCOPED_TRACE(c.name);
    auto srv = StartOpenssl(c.leaf);
    ClientConfig cfg = Cfg();
    cfg.server_name = c.server_name;
    auto conn = Dial(cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
  }
  // The same untrusted server passes with verification skipped.
  auto srv = StartOpenssl(other_ca);
  ClientConfig cfg = Cfg();
  cfg.trust = TrustMode::kSkipVerify;
  auto conn = Dial(cfg);
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
}

// The process is started directly because StartOpenssl always passes -tls1_3.
TEST_F(Interop, Tls12ServerIsRefusedClearly) {
  port_ = testutil::FreePort();
  CertFiles leaf = testutil::MakeLeaf(*dir_, KeyKind::kEcdsa);
  testutil::Process srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                         "-tls1_2", "-cert", leaf.cert, "-key", leaf.key, "-www"});
  auto conn = Dial(Cfg());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(),
            "tls: server selected TLS 1.2 (0x0303); this client speaks TLS 1.3 only");
}

// The same kind of leaf passes elsewhere with the suite's CA; here only the machine's own store is
// consulted, and the test CA is not in it.
TEST_F(Interop, OpensslSystemStoreRejectsTestCa) {
  auto srv = StartOpenssl(testutil::MakeLeaf(*dir_, KeyKind::kEcdsa));
  ClientConfig cfg = Cfg();
  cfg.trust = TrustMode::kSystem;
  auto conn = Dial(cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("unknown authority"), std::string::npos);
}

TEST_F(Interop, RealityAgainstAnOrdinarySite) {
  // The imitated website itself answers: a valid certificate, but not the REALITY proof.
  auto srv = StartOpenssl(testutil::MakeLeaf(*dir_, KeyKind::kEcdsa));
  // Connects by hand, since Dial would run the ordinary ClientHandshake.
  auto raw = testutil::DialLoopback(port_);
  ASSERT_TRUE(raw.ok());
  (*raw)->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
  RealityConfig rc;
  rc.server_name = "localhost";
  // The server has no matching private key whatever the value, so random bytes will do.
  rc.public_key = RandomBytes(32);
  auto conn = RealityHandshake(*raw, rc);
  ASSERT_FALSE(conn.ok());
  // The leaf is ECDSA, so the handshake must be refused for the kind of certificate even though an
  // ordinary client would accept it.
  EXPECT_EQ(conn.error().Message(),
            "tls handshake: server did not present an ed25519 REALITY certificate");
}

}  // namespace
}  // namespace nv::tls13
