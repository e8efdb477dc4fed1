/*
 * Checks the header codec against fixed byte images. One table runs in both directions, so an
 * encoder and decoder that shared the same mistake would still fail; a second table holds headers
 * the decoder must refuse, each with the error expected.
 */
#include "client/mux/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv::mux {
namespace {

struct Case {
  const char* name;
  std::vector<uint8_t> wire;
  Header h;
};

// Byte images written out by hand from the header layout, not produced by the encoder.
const Case kCases[] = {
    {"open", {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, {0, Type::kWindowUpdate, kFlagSYN, 1, 0}},
    {"ack with window",
     {0, 1, 0, 2, 0, 0, 0, 2, 0, 2, 0, 0},
     {0, Type::kWindowUpdate, kFlagACK, 2, 131072}},
    {"data", {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 5, 220}, {0, Type::kData, 0, 3, 1500}},
    {"fin", {0, 1, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0}, {0, Type::kWindowUpdate, kFlagFIN, 5, 0}},
    {"rst", {0, 1, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0}, {0, Type::kWindowUpdate, kFlagRST, 7, 0}},
    {"ping request", {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, {0, Type::kPing, kFlagSYN, 0, 9}},
    {"ping answer",
     {0, 2, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
     {0, Type::kPing, kFlagACK, 0, 0xffffffff}},
    {"go-away protocol error", {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, Type::kGoAway, 0, 0, 1}},
    {"high stream id",
     {0, 0, 0, 5, 0xff, 0xff, 0xff, 0xfd, 0, 0, 0, 0},
     {0, Type::kData, kFlagSYN | kFlagFIN, 0xfffffffd, 0}},
};

// SCOPED_TRACE adds the case's name to a failure, since all rows share the same assertions.
TEST(FrameTest, EncodeAndDecodeTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto enc = EncodeHeader(c.h);
    EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.end()), c.wire);
    // The fixed-size span does not check the vector's length, so every wire image must hold at
    // least kHeaderSize bytes.
    auto dec = DecodeHeader(std::span<const uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize));
    // ASSERT rather than EXPECT, because the next line reads the decoded value; a failure here
    // also skips the remaining rows.
    ASSERT_TRUE(dec.ok()) << dec.error().Message();
    EXPECT_EQ(*dec, c.h);
  }
}

TEST(FrameTest, RejectsBadVersionAndType) {
  struct Bad {
    std::vector<uint8_t> wire;
    Error want;
  };
  // Types 4 and 0xff are the two ends of the refused range; the rows with a bad version carry
  // valid types, so only the version can fail them.
  const Bad bad[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidVersion},
      {{0xff, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidVersion},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidMsgType},
      {{0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidMsgType},
  };
  for (const auto& b : bad) {
    auto dec = DecodeHeader(std::span<const uint8_t, kHeaderSize>(b.wire.data(), kHeaderSize));
    ASSERT_FALSE(dec.ok());
    EXPECT_TRUE(dec.error().Is(b.want)) << dec.error().Message();
  }
}

}  // namespace
}  // namespace nv::mux
