// Our TLS client against `openssl s_server` on 127.0.0.1: an independent server for
// verification, pins and client certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/tlsconf/testutil_process.h"
#include "common/net/socket.h"

namespace nv::tlsconf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/nv-sserver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    ca_ = new PemPair(*NewTestCA("s_server test CA"));
    auto server = *IssueTestCert(*ca_, {.cn = "server", .hosts = {"localhost"}});
    auto client = *IssueTestCert(*ca_, {.cn = "client", .hosts = {}});
    Put("ca.pem", ca_->cert_pem);
    Put("server.crt", server.cert_pem);
    Put("server.key", server.key_pem);
    Put("client.crt", client.cert_pem);
    Put("client.key", client.key_pem);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete ca_;
  }
  static void Put(const std::string& name, const std::string& content) {
    std::ofstream(Path(name)) << content;
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

  // Starts s_server (reversing each line it gets) with extra flags; returns its port or 0.
  int StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server",         "-accept", "127.0.0.1:0",
                                     "-cert",   Path("server.crt"), "-key",    Path("server.key"),
                                     "-rev",    "-naccept",         "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<testutil::ChildProcess>(argv);
    auto line = server_->WaitForLine("ACCEPT ");
    if (!line) {
      ADD_FAILURE() << "s_server did not start: " << server_->output();
      return 0;
    }
    return std::stoi(line->substr(line->rfind(':') + 1));
  }

  // The bounds only stop a hung handshake: reading the system trust store under a sanitizer on
  // a loaded machine has taken over 10 s.
  Result<net::StreamConnPtr> Dial(int port, const Settings& s) {
    auto tcp = net::DialTCPTimeout("127.0.0.1:" + std::to_string(port), 30s);
    if (!tcp.ok()) return tcp.error();
    return ClientTLS(*tcp, s, Clock_t::now() + 60s);
  }

  // Sends one line and reads the server's reversed answer.
  static Result<std::string> Exchange(net::StreamConn& c, const std::string& line) {
    std::string out = line + "\n";
    auto w = net::WriteAll(c, std::span<const uint8_t>((const uint8_t*)out.data(), out.size()));
    if (w.err) return w.err;
    std::string got;
    uint8_t b;
    while (got.empty() || got.back() != '\n') {
      auto r = c.Read(std::span<uint8_t>(&b, 1));
      if (r.err) return r.err;
      got += static_cast<char>(b);
    }
    return got;
  }

  Settings Trusting() const {
    Settings s = Client(false);
    s.server_name = "localhost";
    s.root_cas_pem = ca_->cert_pem;
    return s;
  }

  static std::string* dir_;
  static PemPair* ca_;
  std::unique_ptr<testutil::ChildProcess> server_;
};
std::string* SServerTest::dir_;
PemPair* SServerTest::ca_;

TEST_F(SServerTest, VerifiedExchange) {
  int port = StartServer();
  ASSERT_NE(port, 0);
  auto c = Dial(port, Trusting());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto got = Exchange(**c, "hello");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "olleh\n");
  (*c)->Close();
}

TEST_F(SServerTest, SkipVerifyAndUntrusted) {
  int port = StartServer();
  ASSERT_NE(port, 0);
  // Only the public trust store: our test CA is unknown there.
  Settings plain = Client(false);
  plain.server_name = "localhost";
  auto bad = Dial(port, plain);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  port = StartServer();
  auto c = Dial(port, Client(true));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Exchange(**c, "skip").value_or(""), "piks\n");
}

TEST_F(SServerTest, Pins) {
  auto cert = LoadX509KeyPair(Path("server.crt"), Path("server.key"));
  ASSERT_TRUE(cert.ok());
  std::string pin = *spkiPin(cert->chain[0]);
  std::string other = "sha256:" + std::string(64, '1');

  int port = StartServer();
  Settings match = Client(false);
  AddServerPins(match, *ParsePins(other + ", " + pin));
  match.server_name = "not-the-cert-name.example";
  auto c = Dial(port, match);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Exchange(**c, "pinned").value_or(""), "dennip\n");

  port = StartServer();
  Settings mismatch = Client(false);
  AddServerPins(mismatch, *ParsePins(other));
  auto bad = Dial(port, mismatch);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "tlsconf: pin mismatch — got " + pin + ", want one of [" + other + "]");
}

TEST_F(SServerTest, ClientCertificateRequired) {
  std::vector<std::string> require = {"-Verify", "1", "-CAfile", Path("ca.pem")};
  int port = StartServer(require);
  Settings with = Trusting();
  ASSERT_FALSE(AddClientCert(with, Path("client.crt"), Path("client.key")));
  auto c = Dial(port, with);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Exchange(**c, "mtls").value_or(""), "sltm\n");
  EXPECT_THAT(server_->WaitForLine("Peer certificate:").value_or(server_->output()),
              HasSubstr("CN = client"));

  // Without a certificate the server refuses; under TLS 1.3 the refusal is an alert that the
  // client sees on its first read.
  port = StartServer(require);
  auto without = Dial(port, Trusting());
  Error err = without.ok() ? Exchange(**without, "x").error() : without.error();
  EXPECT_EQ(err.Message(), "remote error: tls: certificate required");
}

TEST_F(SServerTest, Tls12ClientCertificateAndRefusal) {
  // Under TLS 1.2 the client's certificate travels inside the handshake, so a refusal fails the
  // handshake itself.
  std::vector<std::string> require = {"-tls1_2", "-Verify", "1", "-CAfile", Path("ca.pem")};
  int port = StartServer(require);
  Settings with = Trusting();
  ASSERT_FALSE(AddClientCert(with, Path("client.crt"), Path("client.key")));
  auto c = Dial(port, with);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(StateOf(**c)->version, kVersionTLS12);
  EXPECT_EQ(Exchange(**c, "twelve").value_or(""), "evlewt\n");

  port = StartServer(require);
  auto without = Dial(port, Trusting());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().Message(), "remote error: tls: handshake failure");
}

}  // namespace
}  // namespace nv::tlsconf
