/*
 * Tests sealing and opening messages through Cipher, its replay window, and the random source in a
 * forked process. Most cases seal with Encrypt or SealTo and then open the result or a damaged
 * copy, comparing exact bytes or exact errors. An Error that converts to true is a failure, so
 * ASSERT_FALSE around SealTo, Seal or RandRead means the call succeeded. The replay cases depend
 * on the order of their Decrypt calls, since each accepted message changes the window.
 */
#include "client/crypto/cipher.h"

#include <gtest/gtest.h>

#include "client/crypto/test_print.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace nv::crypto {
namespace {

std::vector<uint8_t> Key(uint8_t fill) { return std::vector<uint8_t>(kKeySize, fill); }

std::shared_ptr<Cipher> MustCipher(uint8_t fill = 1) {
  auto c = Cipher::NewChaCha20(Key(fill));
  EXPECT_TRUE(c.ok()) << Text(c.error());
  return *c;
}

TEST(Cipher, KeyLengthErrorsCarryThePrefix) {
  // One byte below and one above the required 32, so a check in either direction alone would not
  // pass.
  for (size_t n : {31, 33}) {
    auto c = Cipher::NewChaCha20(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "chacha20: chacha20poly1305: bad key length");
    EXPECT_TRUE(c.error().Is(ErrBadKeyLength));
  }
}

TEST(Cipher, EmptyPlaintextRoundTripsAsAPresentEmptyBuffer) {
  auto c = MustCipher();
  EXPECT_EQ(c->Overhead(), 28);
  auto sealed = c->Encrypt({});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = c->Decrypt(*sealed);
  ASSERT_TRUE(opened.ok()) << Text(opened.error());
  EXPECT_TRUE(opened->empty());
}

// Below 12 bytes there is no whole nonce and the length error is returned. From 12 to 27 the tag
// is incomplete, and from 28 to 31 the length is possible but the tag is wrong; both give ErrOpen.
TEST(Cipher, ShortAndForgedInputs) {
  auto c = MustCipher();
  for (size_t n = 0; n < 12; ++n) {
    std::vector<uint8_t> d(n, 0);
    EXPECT_EQ(c->Decrypt(d).error().Message(), "chacha20: ciphertext too short") << n;
    EXPECT_EQ(c->OpenInPlace(d).error(), ErrCiphertextTooShort) << n;
  }
  for (size_t n = 12; n < 28 + 4; ++n) {
    std::vector<uint8_t> d(n, 0x5a);
    EXPECT_EQ(c->Decrypt(d).error(), ErrOpen) << n;
    EXPECT_EQ(c->OpenInPlace(d).error(), ErrOpen) << n;
  }
}

TEST(Cipher, FreshNonceEveryMessageAndTamperingIsCaught) {
  auto c = MustCipher();
  std::vector<uint8_t> pt(1000, 0x42);
  auto a = c->Encrypt(pt), b = c->Encrypt(pt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 12),
            std::vector<uint8_t>(b->begin(), b->begin() + 12));
  EXPECT_EQ(*c->Decrypt(*a), pt);
  EXPECT_EQ(*c->Decrypt(*b), pt);
  EXPECT_EQ(pt, std::vector<uint8_t>(1000, 0x42));  // plaintext untouched

  // These positions hit both ends of the nonce, the first ciphertext byte, its middle and the last
  // tag byte: the message is 12 + 1000 + 16 = 1028 bytes, so the last index is 1027.
  for (size_t pos : {size_t(0), size_t(11), size_t(12), size_t(500), a->size() - 1}) {
    auto t = *a;
    t[pos] ^= 0x10;
    EXPECT_EQ(c->Decrypt(t).error(), ErrOpen) << pos;
  }
}

TEST(Cipher, SealToGathersPartsAndSealsInPlace) {
  auto c = MustCipher();
  std::vector<uint8_t> head{1, 2, 3}, body(300, 9);
  // 28 + 3 + 300 + 5 = 336 bytes. The tail starts at 12 + 3 + 300 = 315 and ends at 320, where the
  // tag begins.
  std::vector<uint8_t> out(kOverhead + head.size() + body.size() + 5);
  // The last part already sits where its ciphertext goes.
  auto tail = std::span<uint8_t>(out).subspan(kNonceSize + head.size() + body.size(), 5);
  std::fill(tail.begin(), tail.end(), 0xee);
  ASSERT_FALSE(c->SealTo(out, {head, body, tail}));
  auto opened = c->OpenInPlace(out);
  ASSERT_TRUE(opened.ok()) << Text(opened.error());
  std::vector<uint8_t> want = head;
  want.insert(want.end(), body.begin(), body.end());
  want.insert(want.end(), 5, 0xee);
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), want);
  EXPECT_EQ(opened->data(), out.data() + kNonceSize);

  // 10 bytes cannot hold even the 28 of overhead. Below, 30 bytes are one short of the 31 that a
  // 3-byte part needs.
  std::vector<uint8_t> small(10);
  EXPECT_TRUE(c->SealTo(small, {}));
  std::vector<uint8_t> wrong(kOverhead + 2);
  EXPECT_TRUE(c->SealTo(wrong, {head}));
}

TEST(Cipher, ReplayWindowRemembersTheLastAcceptedNonces) {
  auto c = MustCipher();
  c->WithReplayProtection(512);
  auto first = c->Encrypt(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(c->Decrypt(*first).ok());
  EXPECT_EQ(c->Decrypt(*first).error().Message(), "chacha20: replay detected");

  // 511 other messages keep it in the window, the 512th pushes it out.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(c->Decrypt(*c->Encrypt({})).ok());
  // A refused replay leaves the window as it was, so this check does not renew the first nonce and
  // the next message still evicts it.
  EXPECT_EQ(c->Decrypt(*first).error(), ErrReplay);
  ASSERT_TRUE(c->Decrypt(*c->Encrypt({})).ok());
  // Accepting the evicted nonce stores it again, which is why the following repeat is refused.
  EXPECT_TRUE(c->Decrypt(*first).ok());
  EXPECT_EQ(c->Decrypt(*first).error(), ErrReplay);
}

TEST(Cipher, ForgeryDoesNotEnterTheReplayWindow) {
  auto c = MustCipher(1);
  c->WithReplayProtection(4);
  // A different key makes the message fail authentication under c while its nonce is still well
  // formed.
  auto other = MustCipher(2);
  auto forged = other->Encrypt(std::vector<uint8_t>{7});
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(c->Decrypt(*forged).error(), ErrOpen);

  // A genuine message with the forged message's nonce is still accepted.
  std::vector<uint8_t> pt{7};
  std::vector<uint8_t> genuine(kOverhead + 1);
  std::copy(forged->begin(), forged->begin() + kNonceSize, genuine.begin());
  // Sealing through the AEAD directly allows a chosen nonce, which Encrypt does not. Had the
  // forgery's nonce been remembered, the Decrypt below would return ErrReplay.
  ASSERT_FALSE(c->aead().Seal(std::span(genuine).first(kNonceSize), {}, {pt},
                              std::span(genuine).subspan(kNonceSize, 1),
                              std::span(genuine).last<kTagSize>()));
  auto opened = c->Decrypt(genuine);
  ASSERT_TRUE(opened.ok()) << Text(opened.error());
  EXPECT_EQ(*opened, pt);
}

TEST(Cipher, ConcurrentUseFromManyThreads) {
  auto c = MustCipher();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      // Each thread has its own length and fill, from 100 bytes up to 100 + 7 * 37 = 359, so
      // mixing data between threads would show as a mismatch.
      std::vector<uint8_t> pt(100 + t * 37, uint8_t(t));
      for (int i = 0; i < 300; ++i) {
        auto s = c->Encrypt(pt);
        if (!s.ok()) { ++failures; continue; }
        auto o = c->Decrypt(*s);
        if (!o.ok() || *o != pt) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RandRead, AForkedChildNeverRepeatsItsParentsBufferedBytes) {
  // Prime this thread's random block, then fork: both sides draw the next bytes. Handing the
  // child the parent's unread bytes would repeat nonces under a shared key.
  uint8_t first[12];
  ASSERT_FALSE(RandRead(first));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t mine[12] = {};
    bool ok = !RandRead(mine);
    ok = ok && write(fds[1], mine, sizeof mine) == ssize_t(sizeof mine);
    // _exit skips the exit handlers and stdio flushing inherited from the parent, so the child
    // does not run the test program's shutdown.
    _exit(ok ? 0 : 1);
  }
  uint8_t parent[12], child[12] = {};
  ASSERT_FALSE(RandRead(parent));
  ASSERT_EQ(read(fds[0], child, sizeof child), ssize_t(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(status, 0);
  EXPECT_NE(std::vector<uint8_t>(parent, parent + 12), std::vector<uint8_t>(child, child + 12));
}

}  // namespace
}  // namespace nv::crypto
