// Known answers for the primitives under the key schedule, and the key-exchange checks that
// protect against hostile peers.
#include <gtest/gtest.h>

#include "client/tls13/key_schedule.h"

namespace nv::tls13 {
namespace {

// Reads two digits per byte, so "0b0c" gives 0x0b, 0x0c. A trailing odd digit is ignored, and
// std::stoi throws if a pair does not start with a hex digit.
Bytes FromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// Asking for 42 bytes from a 32-byte hash forces a second, truncated block, so the chaining and
// the counter are both covered.
TEST(Crypto, HkdfRfc5869Case1) {
  Bytes ikm(22, 0x0b);
  Bytes salt = FromHex("000102030405060708090a0b0c");
  Bytes info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  Bytes prk = HkdfExtract(HashAlg::kSha256, salt, ikm);
  EXPECT_EQ(Hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(Hex(HkdfExpand(HashAlg::kSha256, prk, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, AeadRoundTripAndTamper) {
  for (AeadAlg a : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    Aead aead(a, Bytes(AeadKeyLen(a), 3));
    // One nonce serves the whole round because a single message is sealed; the repeated Opens also
    // show that the context still works after a rejected tag.
    Bytes nonce(12, 9), aad = {1, 2, 3};
    Bytes data(1000, 0x77), tag(16);
    ASSERT_TRUE(aead.Seal(nonce, aad, data, tag.data()));
    EXPECT_NE(data, Bytes(1000, 0x77));
    Bytes copy = data;
    ASSERT_TRUE(aead.Open(nonce, aad, copy, tag.data()));
    EXPECT_EQ(copy, Bytes(1000, 0x77));
    // Open decrypts in place even when it fails, so each case starts again from the sealed bytes.
    copy = data;
    copy[500] ^= 1;
    EXPECT_FALSE(aead.Open(nonce, aad, copy, tag.data()));
    copy = data;
    Bytes other_aad = {1, 2, 4};
    EXPECT_FALSE(aead.Open(nonce, other_aad, copy, tag.data()));
  }
}

// Both sides must derive the same secret, and malformed peer shares must come back as errors.
TEST(Crypto, KeyExchangeBothGroupsAndHostileShares) {
  for (uint16_t g : {kGroupX25519, kGroupP256}) {
    auto a = GenerateKey(g), b = GenerateKey(g);
    ASSERT_TRUE(a.ok() && b.ok());
    auto pa = PublicShare(a->get()), pb = PublicShare(b->get());
    EXPECT_EQ(pa->size(), g == kGroupX25519 ? 32u : 65u);
    auto s1 = Ecdh(g, a->get(), *pb), s2 = Ecdh(g, b->get(), *pa);
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_EQ(*s1, *s2);
  }
  auto x = GenerateKey(kGroupX25519);
  // Small-order point: the shared secret would be all zeros.
  EXPECT_FALSE(Ecdh(kGroupX25519, x->get(), Bytes(32, 0)).ok());
  EXPECT_FALSE(Ecdh(kGroupX25519, x->get(), Bytes(31, 1)).ok());
  auto p = GenerateKey(kGroupP256);
  // The right length and prefix take this share past the format check, so it is the curve check
  // that has to reject it.
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  EXPECT_FALSE(Ecdh(kGroupP256, p->get(), off_curve).ok());
  Bytes compressed(33, 1);
  compressed[0] = 2;
  EXPECT_FALSE(Ecdh(kGroupP256, p->get(), compressed).ok());
}

TEST(Crypto, ExpandLabelLayout) {
  // HKDF-Expand-Label builds struct {length, "tls13 " + label, context}; check against a direct
  // HKDF-Expand with that info.
  Bytes secret(32, 5);
  // The info bytes are the output length 16 in two bytes, the label length 9 for "tls13 key" (6 +
  // 3), the label, and a zero length for the empty context.
  Bytes info = {0, 16, 9, 't', 'l', 's', '1', '3', ' ', 'k', 'e', 'y', 0};
  EXPECT_EQ(ExpandLabel(HashAlg::kSha256, secret, "key", {}, 16),
            HkdfExpand(HashAlg::kSha256, secret, info, 16));
}

}  // namespace
}  // namespace nv::tls13
