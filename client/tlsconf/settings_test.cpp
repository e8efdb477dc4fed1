#include "client/tlsconf/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/tlsconf/certgen.h"

namespace nv::tlsconf {
namespace {

TEST(ParsePins, Lists) {
  const std::string a = "sha256:" + std::string(64, 'a');
  const std::string b_upper = "sha256:" + std::string(64, 'B');
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string want_err;
  } cases[] = {
      {"", {}, ""},
      {"  " + a + " ,, " + b_upper + ",", {a, b_upper}, ""},
      {"sha256:", {"sha256:"}, ""},
      {" , ", {}, ""},
      {"SHA256:aa", {}, R"(pin "SHA256:aa" must start with sha256)"},
      {a + ",md5:00", {}, R"(pin "md5:00" must start with sha256)"},
      {"sha256:abc", {}, R"(pin "sha256:abc": invalid hex: encoding/hex: odd length hex string)"},
      {"sha256:zz", {}, R"(pin "sha256:zz": invalid hex: encoding/hex: invalid byte: U+007A 'z')"},
      {"sha256:a\tb", {}, "pin \"sha256:a\\tb\": invalid hex: encoding/hex: invalid byte: U+0009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParsePins(c.in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
}

TEST(Client, Defaults) {
  for (bool skip : {false, true}) {
    Settings s = Client(skip);
    EXPECT_EQ(s.insecure_skip_verify, skip);
    EXPECT_EQ(s.min_version, kVersionTLS12);
    EXPECT_EQ(s.next_protos, std::vector<std::string>{"http/1.1"});
    EXPECT_TRUE(s.certificates.empty());
    EXPECT_FALSE(s.verify_connection);
  }
}

TEST(AddServerPins, CheckOrderAndTexts) {
  auto ca = NewTestCA("pins CA");
  ASSERT_TRUE(ca.ok());
  auto leaf = IssueTestCert(*ca, {.cn = "leaf", .hosts = {"localhost"}});
  ASSERT_TRUE(leaf.ok());
  auto pair = X509KeyPair(leaf->cert_pem, leaf->key_pem);
  ASSERT_TRUE(pair.ok());
  auto pin = spkiPin(pair->chain[0]);
  ASSERT_TRUE(pin.ok());
  ConnectionState with_cert;
  with_cert.peer_certificates = pair->chain;

  Settings none = Client(false);
  AddServerPins(none, {});
  EXPECT_FALSE(none.insecure_skip_verify);
  EXPECT_FALSE(none.verify_connection);

  const std::string other = "sha256:" + std::string(64, '0');
  Settings s = Client(false);
  AddServerPins(s, {other, *pin});
  EXPECT_TRUE(s.insecure_skip_verify);
  EXPECT_FALSE(s.verify_connection(with_cert));
  EXPECT_EQ(s.verify_connection(ConnectionState{}).Message(), "tlsconf: no server certificate");

  Settings wrong = Client(false);
  AddServerPins(wrong, {other, "sha256:"});
  EXPECT_EQ(wrong.verify_connection(with_cert).Message(),
            "tlsconf: pin mismatch — got " + *pin + ", want one of [" + other + " sha256:]");

  // Upper-case digits never match: computed pins are lower case.
  std::string upper = *pin;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  Settings up = Client(false);
  AddServerPins(up, {upper});
  EXPECT_TRUE(up.verify_connection(with_cert));

  // An earlier check runs first and its error wins.
  int calls = 0;
  Settings chained = Client(false);
  chained.verify_connection = [&](const ConnectionState&) {
    ++calls;
    return Error::New("earlier check");
  };
  AddServerPins(chained, {*pin});
  EXPECT_EQ(chained.verify_connection(with_cert).Message(), "earlier check");
  EXPECT_EQ(calls, 1);
}

// The check keeps what it decoded of the last certificate it saw: certificates that follow one
// another (the pinned one, another, a damaged copy of the pinned one) are each told as before,
// in any order.
TEST(AddServerPins, EachCertificateIsToldApartWhateverCameBefore) {
  auto ca = NewTestCA("pins CA");
  ASSERT_TRUE(ca.ok());
  std::vector<std::string> ders;
  for (const char* cn : {"pinned", "other"}) {
    auto leaf = IssueTestCert(*ca, {.cn = cn, .hosts = {"localhost"}});
    ASSERT_TRUE(leaf.ok());
    auto pair = X509KeyPair(leaf->cert_pem, leaf->key_pem);
    ASSERT_TRUE(pair.ok());
    ders.push_back(pair->chain[0]);
  }
  ders.push_back(ders[0].substr(0, ders[0].size() - 1));  // cut short: no certificate at all
  auto pin = spkiPin(ders[0]);
  auto other_pin = spkiPin(ders[1]);
  ASSERT_TRUE(pin.ok() && other_pin.ok());
  const std::vector<std::string> want = {
      "",
      "tlsconf: pin mismatch — got " + *other_pin + ", want one of [" + *pin + "]",
      "tlsconf: marshal public key: malformed certificate",
  };
  Settings s = Client(false);
  AddServerPins(s, {*pin});
  for (int i : {0, 0, 1, 0, 1, 1, 2, 0, 2, 1, 0}) {
    SCOPED_TRACE(i);
    ConnectionState cs;
    cs.peer_certificates = {ders[i]};
    EXPECT_EQ(s.verify_connection(cs).Message(), want[i]);
  }
}

TEST(X509KeyPair, LoaderErrors) {
  auto ca = NewTestCA("pairs CA");
  ASSERT_TRUE(ca.ok());
  auto one = IssueTestCert(*ca, {.cn = "one", .hosts = {}});
  auto two = IssueTestCert(*ca, {.cn = "two", .hosts = {}});
  ASSERT_TRUE(one.ok() && two.ok());
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"ok", one->cert_pem + ca->cert_pem, one->key_pem, ""},
      {"no pem", "hello", one->key_pem, "tls: failed to find any PEM data in certificate input"},
      {"switched", one->key_pem, one->cert_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"no key pem", one->cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"cert as key", one->cert_pem, one->cert_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"mismatch", one->cert_pem, two->key_pem, "tls: private key does not match public key"},
      {"bad key", one->cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = X509KeyPair(c.cert, c.key);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->chain.size(), 2u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }

  Settings s = Client(false);
  EXPECT_EQ(AddClientCert(s, "/nonexistent/c.crt", "/nonexistent/c.key").Message(),
            "open /nonexistent/c.crt: no such file or directory");
  EXPECT_TRUE(s.certificates.empty());
}

}  // namespace
}  // namespace nv::tlsconf
