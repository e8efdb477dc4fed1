#include "common/devicesign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace nv::devicesign {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPubHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

KeyPair TestKey() {
  auto kp = KeyFromIdentityText(kSeedHex);
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

std::vector<uint8_t> FromBase64(const std::string& s) {
  std::vector<uint8_t> out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(s.data()),
                          static_cast<int>(s.size()));
  size_t pad = s.size() >= 2 && s.substr(s.size() - 2) == "==" ? 2 : (s.back() == '=' ? 1 : 0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST(DeviceSign, KnownAnswerKeyAndSignature) {
  KeyPair kp = TestKey();
  EXPECT_EQ(PublicHex(kp), kPubHex);
  EXPECT_EQ(ExportHex(kp), std::string(kSeedHex) + kPubHex);
  auto sig = Sign(kp, "");
  ASSERT_TRUE(sig);
  std::string expect =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b";
  std::string got;
  for (uint8_t b : *sig) {
    char buf[3];
    snprintf(buf, sizeof buf, "%02x", b);
    got += buf;
  }
  EXPECT_EQ(got, expect);

  // The RFC 8032 answer verifies; any changed bit, message or key does not.
  EXPECT_TRUE(Verify(kp.pub, "", *sig));
  auto bad = *sig;
  bad[63] ^= 0x80;
  EXPECT_FALSE(Verify(kp.pub, "", bad));
  EXPECT_FALSE(Verify(kp.pub, "x", *sig));
  auto other = kp.pub;
  other[0] ^= 1;
  EXPECT_FALSE(Verify(other, "", *sig));
  EXPECT_FALSE(Verify(std::span<const uint8_t>(kp.pub.data(), 31), "", *sig));
}

TEST(DeviceSign, IdentityTextReading) {
  // Seed only, full form with a mismatching public half, padding: all sign with the seed's key.
  std::string wrongPub(64, '0');
  for (std::string text :
       {std::string(kSeedHex), std::string(kSeedHex) + wrongPub,
        "  " + std::string(kSeedHex) + kPubHex + "\n",
        std::string("9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60")}) {
    auto kp = KeyFromIdentityText(text);
    ASSERT_TRUE(kp) << text;
    EXPECT_EQ(PublicHex(*kp), kPubHex) << text;
  }
  for (std::string text : {std::string(""), std::string("   "), std::string(kSeedHex).substr(0, 62),
                           std::string(kSeedHex) + "0", std::string(kSeedHex).replace(10, 2, "zz"),
                           std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQ\n")}) {
    EXPECT_FALSE(KeyFromIdentityText(text)) << text;
  }
}

TEST(DeviceSign, SplitUrlTable) {
  struct Case {
    const char* url;
    const char* authority;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.com:8445/v1/console/device-ticket", "api.example.com:8445",
       "/v1/console/device-ticket"},
      {"https://api.example.com/v1/config", "api.example.com", "/v1/config"},
      {"https://api.example.com/v1/x?", "api.example.com", "/v1/x?"},
      {"https://api.example.com/v1/x?a=1&b=%20#frag", "api.example.com", "/v1/x?a=1&b=%20"},
      {"https://Api.Example.com:08445/a%2Fb%20c", "Api.Example.com:8445", "/a%2Fb%20c"},
      {"https://api.example.com", "api.example.com", ""},
      {"https://api.example.com:/p", "api.example.com", "/p"},
      {"https://user:pw@h.example:9/p", "h.example:9", "/p"},
      {"https://[::1]:8445/p?q", "::1:8445", "/p?q"},
      {"https://[fe80::1]/p", "fe80::1", "/p"},
      {"/relative/only?x", "", "/relative/only?x"},
  };
  for (const Case& c : cases) {
    UrlLines l = SplitUrl(c.url);
    EXPECT_EQ(l.authority, c.authority) << c.url;
    EXPECT_EQ(l.target, c.target) << c.url;
  }
}

TEST(DeviceSign, CanonicalTextAndHeaderShape) {
  std::string canon =
      CanonicalRequest("GET", "https://h.example:8445/v1/console/device-ticket", 1700000000, "");
  EXPECT_EQ(canon, std::string("GET\nh.example:8445\n/v1/console/device-ticket\n1700000000\n") +
                       kEmptySha);
  EXPECT_EQ(CanonicalRequest("POST", "https://h/x", -5, "abc"),
            "POST\nh\n/x\n-5\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  KeyPair kp = TestKey();
  auto h = Header(kp, "GET", "https://h.example:8445/v1/config", "", 1700000000);
  ASSERT_TRUE(h);
  std::string prefix = std::string("pub=") + kPubHex + "; ts=1700000000; sig=";
  ASSERT_EQ(h->substr(0, prefix.size()), prefix);
  std::string sig = h->substr(prefix.size());
  EXPECT_EQ(sig.size(), 88u);
  auto raw = Sign(kp, CanonicalRequest("GET", "https://h.example:8445/v1/config", 1700000000, ""));
  EXPECT_EQ(FromBase64(sig), std::vector<uint8_t>(raw->begin(), raw->end()));
}

TEST(DeviceSign, ProofTexts) {
  KeyPair kp = TestKey();
  EXPECT_EQ(ProofText("enroll", kp, 42), std::string("norvane-enroll\n") + kPubHex + "\n42");
  EXPECT_EQ(ProofText("revoke", kp, std::nullopt), std::string("norvane-revoke\n") + kPubHex);
  auto e = EnrollProof(kp, 42), p = PairProof(kp, 42), r = RevokeProof(kp);
  ASSERT_TRUE(e && p && r);
  EXPECT_EQ(e->pub, kPubHex);
  EXPECT_EQ(e->ts, 42);
  EXPECT_NE(e->sig, p->sig);
  auto raw = Sign(kp, std::string("norvane-pair\n") + kPubHex + "\n42");
  EXPECT_EQ(FromBase64(p->sig), std::vector<uint8_t>(raw->begin(), raw->end()));
  raw = Sign(kp, std::string("norvane-revoke\n") + kPubHex);
  EXPECT_EQ(FromBase64(r->sig), std::vector<uint8_t>(raw->begin(), raw->end()));
}

TEST(DeviceSign, GeneratedKeysDiffer) {
  auto a = GenerateKey(), b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(ExportHex(*a), ExportHex(*b));
  EXPECT_EQ(PublicHex(*KeyFromIdentityText(ExportHex(*a))), PublicHex(*a));
}

}  // namespace
}  // namespace nv::devicesign
