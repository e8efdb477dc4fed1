#include "client/tlsconf/certgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/tlsconf/settings.h"
#include "client/tlsconf/testutil_process.h"

namespace nv::tlsconf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::RunProcess;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GenCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-gencert-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(GenCertTest, OpenSSLReadsWhatWeWrite) {
  auto pin = GenerateSelfSigned("norvane-client", Path("c.crt"), Path("c.key"));
  ASSERT_TRUE(pin.ok()) << pin.error().Message();

  auto [st, text] = RunProcess({"openssl", "x509", "-in", Path("c.crt"), "-noout", "-text"});
  ASSERT_EQ(st, 0) << text;
  EXPECT_THAT(text, HasSubstr("Subject: CN = norvane-client\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = norvane-client\n"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication, TLS Web Server Authentication"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Basic Constraints")));

  // Ten years of validity, starting an hour ago.
  auto [st2, dates] = RunProcess({"openssl", "x509", "-in", Path("c.crt"), "-noout", "-checkend",
                                  std::to_string(3649L * 24 * 3600)});
  EXPECT_EQ(st2, 0) << dates;
  auto [st3, dates3] = RunProcess({"openssl", "x509", "-in", Path("c.crt"), "-noout", "-checkend",
                                   std::to_string(3651L * 24 * 3600)});
  EXPECT_NE(st3, 0) << dates3;

  EXPECT_EQ(Slurp(Path("c.key")).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  auto [st4, keytext] = RunProcess({"openssl", "ec", "-in", Path("c.key"), "-check", "-noout"});
  EXPECT_EQ(st4, 0) << keytext;
  EXPECT_THAT(keytext, HasSubstr("EC Key valid."));

  // The pin is SHA-256 over the DER public key as openssl extracts it.
  ASSERT_EQ(RunProcess({"openssl", "x509", "-in", Path("c.crt"), "-pubkey", "-noout", "-out",
                        Path("pub.pem")})
                .first,
            0);
  ASSERT_EQ(RunProcess({"openssl", "pkey", "-pubin", "-in", Path("pub.pem"), "-outform", "DER",
                        "-out", Path("pub.der")})
                .first,
            0);
  auto [st5, digest] = RunProcess({"openssl", "dgst", "-sha256", "-r", Path("pub.der")});
  ASSERT_EQ(st5, 0);
  EXPECT_EQ(*pin, "sha256:" + digest.substr(0, 64));

  struct stat cs {
  }, ks{};
  ASSERT_EQ(::stat(Path("c.crt").c_str(), &cs), 0);
  ASSERT_EQ(::stat(Path("c.key").c_str(), &ks), 0);
  EXPECT_EQ(ks.st_mode & 0777, 0600u);
  EXPECT_EQ(cs.st_mode & 0600, 0600u);

  // A second run replaces both files with a new key.
  auto again = GenerateSelfSigned("norvane-client", Path("c.crt"), Path("c.key"));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *pin);
  auto pair = LoadX509KeyPair(Path("c.crt"), Path("c.key"));
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(*spkiPin(pair->chain[0]), *again);
}

TEST_F(GenCertTest, FileErrorsAreReturned) {
  auto r = GenerateSelfSigned("x", Path("nodir/c.crt"), Path("c.key"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open " + Path("nodir/c.crt") + ": no such file or directory");
  // The certificate written before the key failed stays.
  r = GenerateSelfSigned("x", Path("c.crt"), Path("nodir/c.key"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(Path("c.crt")));
}

}  // namespace
}  // namespace nv::tlsconf
