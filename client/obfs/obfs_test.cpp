#include "client/obfs/obfs.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "client/crypto/test_print.h"
#include "client/obfs/noise.h"
#include "client/obfs/padding.h"

namespace nv::obfs {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(New, NamesAndDefaults) {
  auto none = New("none");
  ASSERT_TRUE(none.ok());
  EXPECT_NE(dynamic_cast<const None*>(none->get()), nullptr);

  auto pad = New("padding");
  auto* p = dynamic_cast<const Padding*>(pad->get());
  ASSERT_NE(p, nullptr);
  // This reads the field itself, so New must store 256; the fallback in maxPad() for a stored 0
  // would not pass here.
  EXPECT_EQ(p->MaxPad, 256);
  EXPECT_EQ(p->JitterMs, 0);

  auto jit = New("jitter");
  auto* j = dynamic_cast<const Padding*>(jit->get());
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->MaxPad, 256);
  EXPECT_EQ(j->JitterMs, 50);

  auto ad = New("adaptive");
  auto* a = dynamic_cast<const AdaptivePadding*>(ad->get());
  ASSERT_NE(a, nullptr);
  // The accessors are asked here, so the limits may be stored or left at 0, which they turn into
  // 512 and 8192.
  EXPECT_EQ(a->maxPad(), 512);
  EXPECT_EQ(a->largeThreshold(), 8192);

  auto no = New("noise");
  auto* n = dynamic_cast<const Noise*>(no->get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->intervalMs(), 200);
  EXPECT_EQ(n->maxSize(), 64);
  EXPECT_NE((*no)->AsActive(), nullptr);
  EXPECT_EQ((*pad)->AsActive(), nullptr);
}

TEST(New, UnknownNamesAreRefusedWithTheChoices) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Padding",
       "unknown obfuscator \"Padding\" (choose: none, padding, jitter, adaptive, noise)"},
      {"", "unknown obfuscator \"\" (choose: none, padding, jitter, adaptive, noise)"},
      {" none", "unknown obfuscator \" none\" (choose: none, padding, jitter, adaptive, noise)"},
      {"a\"b\n", "unknown obfuscator \"a\\\"b\\n\" (choose: none, padding, jitter, adaptive, noise)"},
  };
  for (const auto& c : cases) {
    auto r = New(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(None, PassesBytesThrough) {
  None n;
  Bytes d{0, 1, 2};
  EXPECT_EQ(*n.Wrap(d), d);
  EXPECT_EQ(**n.Unwrap(d), d);
  auto loc = n.Locate(d);
  ASSERT_TRUE(loc.ok() && loc->has_value());
  EXPECT_EQ((*loc)->data(), d.data());  // a view, no copy
}

TEST(Padding, EmptyPayloadWrapsIntoTwoTo258Bytes) {
  Padding p(256, 0);
  std::set<size_t> sizes;
  for (int i = 0; i < 2000; ++i) {
    auto w = p.Wrap({});
    ASSERT_TRUE(w.ok());
    ASSERT_GE(w->size(), 2u);
    // Two length bytes plus 0 to 256 bytes of padding: 258 is reached only when the draw gives its
    // upper bound, which is included.
    ASSERT_LE(w->size(), 258u);
    EXPECT_EQ((*w)[0], 0);
    EXPECT_EQ((*w)[1], 0);
    sizes.insert(w->size());
    auto u = p.Unwrap(*w);
    ASSERT_TRUE(u.ok());
    ASSERT_TRUE(u->has_value());
    EXPECT_TRUE((*u)->empty());
  }
  // With 257 equally likely sizes, 2000 draws hit nearly all of them, so 100 leaves a wide margin
  // against a chance failure.
  EXPECT_GT(sizes.size(), 100u);  // the pad length really varies
}

TEST(AdaptivePadding, BoundShrinksWithPayloadSize) {
  AdaptivePadding a;
  // The bound is 512 * (8192 - n) / 8192, rounded down. For n = 100 that is 505.75, so 505; for
  // 8176 it is exactly 1; for 8177 it is about 0.94, so 0.
  struct {
    size_t n;
    int bound;
  } cases[] = {{0, 512}, {100, 505}, {4096, 256}, {8176, 1}, {8177, 0}, {8192, 0}, {60000, 0}};
  for (auto c : cases) EXPECT_EQ(a.padBound(c.n), c.bound) << c.n;

  Bytes big(8192, 7);
  auto w = a.Wrap(big);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->size(), 8194u);
  for (int i = 0; i < 500; ++i) {
    auto s = a.Wrap(Bytes(100, 1));
    ASSERT_GE(s->size(), 102u);
    // 2 length bytes + 100 payload bytes + at most 505 of padding.
    ASSERT_LE(s->size(), 607u);
    EXPECT_EQ(**a.Unwrap(*s), Bytes(100, 1));
  }
}

TEST(PaddingForms, UnwrapErrorsAndCrossCompatibility) {
  Padding p;
  AdaptivePadding a;
  EXPECT_EQ(p.Unwrap(Bytes{1}).error().Message(), "obfs/padding: frame too short (1 bytes)");
  EXPECT_EQ(a.Unwrap(Bytes{}).error().Message(), "obfs/adaptive: frame too short (0 bytes)");
  // The prefix claims 5 bytes, but only 3 follow it: 2 + 5 is more than the frame's 5 bytes.
  Bytes short_body{0, 5, 1, 2, 3};
  EXPECT_EQ(p.Unwrap(short_body).error().Message(),
            "obfs/padding: real_len 5 exceeds frame size 5");
  EXPECT_EQ(a.Unwrap(short_body).error().Message(),
            "obfs/adaptive: real_len 5 exceeds frame size 5");

  // Any padding form unwraps any other: trailing bytes are ignored.
  Bytes payload{9, 8, 7};
  auto w = Padding(256, 0).Wrap(payload);
  EXPECT_EQ(**a.Unwrap(*w), payload);
  auto w2 = a.Wrap(payload);
  EXPECT_EQ(**p.Unwrap(*w2), payload);
}

TEST(Noise, WrapAndUnwrap) {
  Noise n;
  EXPECT_EQ(*n.Wrap(Bytes{5, 6}), (Bytes{1, 5, 6}));
  EXPECT_EQ(n.Unwrap(Bytes{}).error().Message(), "obfs/noise: frame too short");
  EXPECT_EQ(n.Unwrap(Bytes{0x02, 1, 2}).error().Message(), "obfs/noise: unknown tag 0x02");
  EXPECT_EQ(n.Unwrap(Bytes{0xab}).error().Message(), "obfs/noise: unknown tag 0xab");
  // A 0x00 tag marks a frame to drop: success without a value. A lone 0x01 below is a real payload
  // of length zero, and callers must be able to tell the two apart.
  auto noise = n.Unwrap(Bytes{0x00});
  ASSERT_TRUE(noise.ok());
  EXPECT_FALSE(noise->has_value());
  auto empty = n.Unwrap(Bytes{0x01});
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  for (int i = 0; i < 500; ++i) {
    auto f = n.noiseFrame();
    ASSERT_TRUE(f.ok());
    ASSERT_GE(f->size(), 2u);
    ASSERT_LE(f->size(), 65u);
    EXPECT_EQ((*f)[0], 0);
  }
}

TEST(Detect, FirstAcceptingCandidateOrTheLastError) {
  ObfuscatorPtr noise = std::make_shared<Noise>();
  ObfuscatorPtr pad = std::make_shared<Padding>();
  // Padding is tried first and must refuse: it reads 0x01 'h' as the length 0x0168 = 360, far
  // beyond 3 bytes. Noise then takes 0x01 as its data tag.
  auto d = Detect(Bytes{0x01, 'h', 'i'}, {pad, noise});
  ASSERT_TRUE(d.ok()) << Text(d.error());
  EXPECT_EQ(d->obfs, noise);
  EXPECT_EQ(*d->payload, (Bytes{'h', 'i'}));

  // Both refuse: 0x02 is no tag of noise, and padding reads the length 0x0200 = 512. The order
  // matters, as the message carries the error of the last candidate.
  auto bad = Detect(Bytes{0x02, 0x00}, {noise, pad});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "no candidate matched first frame: obfs/padding: real_len 512 exceeds frame size 2");
}

TEST(RandInt, RangeAndDegenerateBounds) {
  EXPECT_EQ(*randInt(0), 0);
  EXPECT_EQ(*randInt(-5), 0);
  EXPECT_EQ(*randInt(1), 0);
  std::set<int> seen;
  for (int i = 0; i < 300; ++i) {
    int v = *randInt(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Padding, JitterWaitsOnTheInjectedClock) {
  rt::FakeClock clock;
  Padding p(256, 50);
  p.clock = &clock;
  // Repeat so that at least one draw is a real (non-zero) delay.
  int waited = 0;
  for (int i = 0; i < 20; ++i) {
    // Wrap sleeps on the fake clock, which moves only when this thread advances it, so it has to
    // run on another thread.
    auto f = std::async(std::launch::async, [&] { return p.Wrap(Bytes{1}); });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.ArmedTimers() > 0) {
        // One step of 50 ms covers any draw, since the jitter is randInt(51), at most 50.
        clock.Advance(std::chrono::milliseconds(50));
        ++waited;
      }
    }
    EXPECT_TRUE(f.get().ok());
  }
  EXPECT_GT(waited, 0);
}

}  // namespace
}  // namespace nv::obfs
