// Known answers computed with python3-cryptography (X25519, HKDF-SHA256), not with our code.
#include "client/peer/peerkey.h"

#include <sys/stat.h>

#include <fstream>

#include "client/peer/testutil.h"
#include "common/gofmt.h"

namespace nv::peer {
namespace {

using testutil::KeyFromPrivate;
using testutil::TempDir;

// Private keys 01..20 and 65..84 (hex of bytes 1..32 and 101..132).
const char* kPrivA = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char* kPrivB = "65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384";
const char* kPubA = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
const char* kPubB = "5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36";
const char* kPair = "d7b692b8bd825c7056f6e660f7f934fb0d06b4873991c0597f07b2196445554c";

TEST(PeerKeyTest, PairKeyMatchesIndependentDerivationFromBothSides) {
  PeerKey a = KeyFromPrivate(kPrivA), b = KeyFromPrivate(kPrivB);
  EXPECT_EQ(a.PublicHex(), kPubA);
  EXPECT_EQ(b.PublicHex(), kPubB);
  auto ab = a.DeriveKey(kPubB), ba = b.DeriveKey(kPubA);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(HexEncode(*ab), kPair);
  EXPECT_EQ(HexEncode(*ba), kPair);
  // Upper-case hex of the member's key reads the same.
  std::string upper = kPubB;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(HexEncode(*a.DeriveKey(upper)), kPair);
}

TEST(PeerKeyTest, RekeyDerivationMatchesIndependentAnswer) {
  // Ephemeral keys 0x07.. and 0x09..; the old data key is the pair key above.
  Key32 e1, e2pub, pair;
  e1.fill(7);
  auto p = HexDecode("57db4b359f23ae5e146e4e2512056704722506348c150c14753d0c933d04d421");
  std::copy(p->begin(), p->end(), e2pub.begin());
  auto k = HexDecode(kPair);
  std::copy(k->begin(), k->end(), pair.begin());
  auto shared = x25519(e1, e2pub);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(HexEncode(rekeyKey(*shared, pair)),
            "30590b2e5d1d45c41ebc97d36858d380ff0a39627bb81a0513c04c917ee2afe2");
}

TEST(PeerKeyTest, BadMemberKeysAreRefused) {
  PeerKey a = KeyFromPrivate(kPrivA);
  struct Case {
    std::string pub, want;
  } cases[] = {
      {std::string(63, 'a'), "peerkey: bad remote public key \"" + std::string(63, 'a') + "\""},
      {"zz" + std::string(62, '0'), "peerkey: bad remote public key"},
      // The all-zero point gives the all-zero shared secret.
      {std::string(64, '0'), "peerkey: X25519: "},
  };
  for (const auto& c : cases) {
    auto r = a.DeriveKey(c.pub);
    ASSERT_FALSE(r.ok()) << c.pub;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

TEST(PeerKeyTest, MissingFileIsCreatedOnceWithMode0600) {
  TempDir d;
  std::string path = d.path + "/peer.key";
  auto k = LoadOrGeneratePeerKey(path);
  ASSERT_TRUE(k.ok());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 64), HexEncode(k->priv));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Clamped as X25519 asks.
  EXPECT_EQ(k->priv[0] & 7, 0);
  EXPECT_EQ(k->priv[31] & 0xC0, 0x40);
  auto again = LoadOrGeneratePeerKey(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->PublicHex(), k->PublicHex());
}

TEST(PeerKeyTest, KeyFileContents) {
  std::string upper = kPrivA;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {std::string(kPrivA) + "\n", true},        {upper + "\r\n", true},
      {"  " + std::string(kPrivA) + "  ", true}, {std::string(kPrivA).substr(0, 63), false},
      {std::string(kPrivA) + "ab", false},       {"", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.path + "/k";
    ASSERT_FALSE(WriteFile(path, c.content, 0600));
    auto k = LoadOrGeneratePeerKey(path);
    EXPECT_EQ(k.ok(), c.ok) << GoQuote(c.content);
    if (c.ok) {
      EXPECT_EQ(k->PublicHex(), kPubA);
    } else {
      EXPECT_EQ(k.error().Message(), "peerkey: invalid key at " + path);
      // A bad file is reported, never replaced.
      std::ifstream in(path);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.content);
    }
  }
}

TEST(PeerKeyTest, UnreadableFileIsAnErrorAndNothingIsWritten) {
  TempDir d;
  // A path below a regular file cannot be read (ENOTDIR) and must not be created either.
  std::string file = d.path + "/plain";
  ASSERT_FALSE(WriteFile(file, "x", 0600));
  auto k = LoadOrGeneratePeerKey(file + "/peer.key");
  ASSERT_FALSE(k.ok());
  EXPECT_NE(k.error().Message().find("peerkey: read"), std::string::npos) << k.error().Message();
  // A directory in place of the key file stays a directory.
  std::string dir = d.path + "/keydir";
  std::filesystem::create_directory(dir);
  EXPECT_FALSE(LoadOrGeneratePeerKey(dir).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
}  // namespace nv::peer
