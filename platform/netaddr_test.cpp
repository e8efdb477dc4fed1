/*
 * Checks address and prefix parsing, canonical output, mask conversion and containment against
 * fixed examples, including texts that must be rejected.
 */
#include "platform/netaddr.h"

#include <gtest/gtest.h>

namespace nv::platform {
namespace {

TEST(NetAddr, ParseAndCanonical) {
  struct {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"010.0.0.1", nullptr},
      {"10.0.0", nullptr},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"", nullptr},
      {"-inet6", nullptr},
      {"1.2.3.4 ", nullptr},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
  };
  for (auto& c : cases) {
    auto a = ParseIP(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    // ASSERT ends the test here, so the dereference below never touches an empty result.
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out);
  }
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->Is4Like());
  // Parsing keeps the mapped form as IPv6; only Unmap turns it into IPv4.
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4")->Unmap().String(), "1.2.3.4");
}

TEST(NetAddr, Prefixes) {
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(ParsePrefix("fd00::1/8")->Masked().String(), "fd00::/8");
  EXPECT_FALSE(ParsePrefix("10.0.0.0/33"));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/024"));
  EXPECT_FALSE(ParsePrefix("10.0.0.0"));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/"));
  EXPECT_EQ(DottedMask(24), "255.255.255.0");
  EXPECT_EQ(DottedMask(0), "0.0.0.0");
  EXPECT_EQ(DottedMask(17), "255.255.128.0");
  EXPECT_EQ(MaskBits("255.255.128.0"), 17);
  // The mask has a gap, so no prefix length describes it.
  EXPECT_EQ(MaskBits("255.0.255.0"), -1);
  // The two /1 networks split IPv4 by the top bit; 203 is above 127, so the address belongs to the
  // upper half only.
  EXPECT_TRUE(PrefixContains(*ParsePrefix("128.0.0.0/1"), *ParseIP("203.0.113.5")));
  EXPECT_FALSE(PrefixContains(*ParsePrefix("0.0.0.0/1"), *ParseIP("203.0.113.5")));
}

}  // namespace
}  // namespace nv::platform
