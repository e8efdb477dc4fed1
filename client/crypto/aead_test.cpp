// Known-answer tests from RFC 8439 (section 2.8.2 and appendix A.5), written out from the RFC's
// hex dumps so that our OpenSSL wiring is checked against an independent source.
#include "client/crypto/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/crypto/test_print.h"
#include "common/test_names.h"

namespace nv::crypto {
namespace {

// Keeps only the hex digits and joins them in pairs, so spaces in the dumps do not matter: "1a e1"
// becomes the bytes 0x1a and 0xe1. An odd digit at the end is dropped without an error.
std::vector<uint8_t> Hex(std::string s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One known-answer case. Entries are filled by position and nearly all fields are strings, so two
// swapped values still compile and show up only as a failing test. The tag must decode to kTagSize
// bytes, because the test builds fixed-size spans over it.
struct Vector {
  const char* name;
  std::string key, nonce, aad, plaintext_hex, ciphertext, tag;
  std::string plaintext_text;  // used when plaintext_hex is empty
  // Failure messages name the case instead of dumping its bytes.
  friend void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }
};

const Vector kVectors[] = {
    {"rfc8439_2_8_2",
     "80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f 90 91 92 93 94 95 96 97 98 99 9a 9b 9c 9d "
     "9e 9f",
     "07 00 00 00 40 41 42 43 44 45 46 47", "50 51 52 53 c0 c1 c2 c3 c4 c5 c6 c7", "",
     "d3 1a 8d 34 64 8e 60 db 7b 86 af bc 53 ef 7e c2 a4 ad ed 51 29 6e 08 fe a9 e2 b5 a7 36 ee "
     "62 d6 3d be a4 5e 8c a9 67 12 82 fa fb 69 da 92 72 8b 1a 71 de 0a 9e 06 0b 29 05 d6 a5 b6 "
     "7e cd 3b 36 92 dd bd 7f 2d 77 8b 8c 98 03 ae e3 28 09 1b 58 fa b3 24 e4 fa d6 75 94 55 85 "
     "80 8b 48 31 d7 bc 3f f4 de f0 8e 4b 7a 9d e5 76 d2 65 86 ce c6 4b 61 16",
     "1a e1 0b 59 4f 09 e2 6a 7e 90 2e cb d0 60 06 91",
     "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
     "future, sunscreen would be it."},
    {"rfc8439_a_5",
     "1c 92 40 a5 eb 55 d3 8a f3 33 88 86 04 f6 b5 f0 47 39 17 c1 40 2b 80 09 9d ca 5c bc 20 70 "
     "75 c0",
     "00 00 00 00 01 02 03 04 05 06 07 08", "f3 33 88 86 00 00 00 00 00 00 4e 91", "",
     "64 a0 86 15 75 86 1a f4 60 f0 62 c7 9b e6 43 bd 5e 80 5c fd 34 5c f3 89 f1 08 67 0a c7 6c "
     "8c b2 4c 6c fc 18 75 5d 43 ee a0 9e e9 4e 38 2d 26 b0 bd b7 b7 3c 32 1b 01 00 d4 f0 3b 7f "
     "35 58 94 cf 33 2f 83 0e 71 0b 97 ce 98 c8 a8 4a bd 0b 94 81 14 ad 17 6e 00 8d 33 bd 60 f9 "
     "82 b1 ff 37 c8 55 97 97 a0 6e f4 f0 ef 61 c1 86 32 4e 2b 35 06 38 36 06 90 7b 6a 7c 02 b0 "
     "f9 f6 15 7b 53 c8 67 e4 b9 16 6c 76 7b 80 4d 46 a5 9b 52 16 cd e7 a4 e9 90 40 c5 a4 04 33 "
     "22 5e e2 82 a1 b0 a0 6c 52 3e af 45 34 d7 f8 3f a1 15 5b 00 47 71 8c bc 54 6a 0d 07 2b 04 "
     "b3 56 4e ea 1b 42 22 73 f5 48 27 1a 0b b2 31 60 53 fa 76 99 19 55 eb d6 31 59 43 4e ce bb "
     "4e 46 6d ae 5a 10 73 a6 72 76 27 09 7a 10 49 e6 17 d9 1d 36 10 94 fa 68 f0 ff 77 98 71 30 "
     "30 5b ea ba 2e da 04 df 99 7b 71 4d 6c 6f 2c 29 a6 ad 5c b4 02 2b 02 70 9b",
     "ee ad 9d 67 89 0c bb 22 39 23 36 fe a1 85 1f 38",
     "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
     "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
     "Internet-Drafts as reference material or to cite them other than as "
     "/\xe2\x80\x9cwork in progress./\xe2\x80\x9d"},
};

class Rfc8439 : public ::testing::TestWithParam<Vector> {};

// Takes one vector through sealing, opening and tampering on a single ChaCha20Poly1305 instance,
// so that later steps run on contexts that earlier ones have used. An Error converts to true when
// it holds a failure, which is why success is written as ASSERT_FALSE.
TEST_P(Rfc8439, SealsAndOpensTheRfcBytes) {
  const Vector& v = GetParam();
  auto key = Hex(v.key), nonce = Hex(v.nonce), aad = Hex(v.aad), ct = Hex(v.ciphertext),
       tag = Hex(v.tag);
  auto pt = v.plaintext_hex.empty() ? Bytes(v.plaintext_text) : Hex(v.plaintext_hex);
  // Catches a slip in copying the vector before any cryptography runs; the cipher adds no padding,
  // so both lengths must agree.
  ASSERT_EQ(pt.size(), ct.size());
  auto a = ChaCha20Poly1305::New(key);
  ASSERT_TRUE(a.ok()) << Text(a.error());

  // Seal twice on the same pooled context: the second use must not inherit the first's state.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> out(pt.size());
    uint8_t got_tag[kTagSize];
    ASSERT_FALSE((*a)->Seal(nonce, aad, {pt}, out, std::span<uint8_t, kTagSize>(got_tag)));
    EXPECT_EQ(out, ct) << "round " << round;
    EXPECT_EQ(std::vector<uint8_t>(got_tag, got_tag + kTagSize), tag) << "round " << round;
  }

  // Sealing the same bytes split at odd places gives the same result.
  std::vector<uint8_t> split(pt.size());
  uint8_t split_tag[kTagSize];
  std::span<const uint8_t> p(pt);
  // The cuts fall after bytes 1 and 71, neither on a 64-byte ChaCha20 block boundary, so the
  // keystream position has to carry over from one part to the next. The plaintext must have at
  // least 71 bytes for these spans to be valid.
  ASSERT_FALSE((*a)->Seal(nonce, aad, {p.first(1), p.subspan(1, 70), p.subspan(71)}, split,
                          std::span<uint8_t, kTagSize>(split_tag)));
  EXPECT_EQ(split, ct);

  std::vector<uint8_t> opened(ct.size());
  ASSERT_FALSE(
      (*a)->Open(nonce, aad, ct, std::span<const uint8_t, kTagSize>(tag.data(), kTagSize), opened));
  EXPECT_EQ(opened, pt);

  // In place.
  std::vector<uint8_t> buf = ct;
  // The same buffer is both input and output. The comparison with ct above has to come first in
  // spirit only: buf is a copy, so ct stays intact for the steps below.
  ASSERT_FALSE(
      (*a)->Open(nonce, aad, buf, std::span<const uint8_t, kTagSize>(tag.data(), kTagSize), buf));
  EXPECT_EQ(buf, pt);

  // One flipped bit anywhere (ciphertext, tag, associated data) fails authentication.
  auto bad_ct = ct;
  bad_ct[ct.size() / 2] ^= 0x01;
  // Only the error is checked after a failed Open. The data is decrypted into opened before the
  // tag is verified, so its contents mean nothing at this point.
  EXPECT_EQ((*a)->Open(nonce, aad, bad_ct, std::span<const uint8_t, kTagSize>(tag.data(), kTagSize),
                       opened),
            ErrOpen);
  auto bad_tag = tag;
  // Flips the top bit of the last tag byte, so a comparison that stopped short of the full 16
  // bytes would be noticed.
  bad_tag[15] ^= 0x80;
  EXPECT_EQ((*a)->Open(nonce, aad, ct,
                       std::span<const uint8_t, kTagSize>(bad_tag.data(), kTagSize), opened),
            ErrOpen);
  auto bad_aad = aad;
  // The associated data does not change the ciphertext, only the tag, so this case shows that it
  // is really fed to the authentication. It needs a vector whose associated data is not empty.
  bad_aad[0] ^= 0x01;
  EXPECT_EQ((*a)->Open(nonce, bad_aad, ct,
                       std::span<const uint8_t, kTagSize>(tag.data(), kTagSize), opened),
            ErrOpen);
  // And the context that saw the failure still opens good messages.
  ASSERT_FALSE(
      (*a)->Open(nonce, aad, ct, std::span<const uint8_t, kTagSize>(tag.data(), kTagSize), opened));
  EXPECT_EQ(opened, pt);
}

// Runs the test body once for each entry of kVectors, so a new vector needs only a new entry
// there.
INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8439, ::testing::ValuesIn(kVectors),
                         CaseName());

// Covers an empty key, the neighbours of the valid 32 bytes on both sides, and half and double
// that size.
TEST(ChaCha20Poly1305, RejectsKeysOfTheWrongLength) {
  for (size_t n : {0, 16, 31, 33, 64}) {
    std::vector<uint8_t> key(n, 7);
    auto a = ChaCha20Poly1305::New(key);
    // Stops here if a key was accepted, since reading the error below makes sense only for a
    // failed result.
    ASSERT_FALSE(a.ok()) << n;
    EXPECT_EQ(a.error(), ErrBadKeyLength);
  }
}

}  // namespace
}  // namespace nv::crypto
