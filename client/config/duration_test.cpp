/*
 * Checks ParseDuration against tables of accepted and refused texts, and FormatGoFloat against
 * expected spellings. Each row carries its input into the failure message, so a broken case can be
 * told from its neighbours.
 */
#include "client/config/duration.h"

#include <gtest/gtest.h>

#include "client/config/numbers.h"

namespace nv::config {
namespace {

using std::chrono::nanoseconds;

// The accepted rows include both ends of the int64_t range, a fraction too small to count and one
// with more digits than fit.
TEST(Duration, ParsesGoSyntax) {
  const struct {
    const char* in;
    int64_t ns;
  } ok[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5000000000},
      {"30ms", 30000000},
      {"-1.5h", -5400000000000},
      {"1h2m3.5s", 3723500000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"3us", 3000},
      {"7ns", 7},
      {"0.0000000001s", 0},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"1.000000000000000000001s", 1000000000},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    // Stops the test before d is dereferenced without a value.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  // 9223372036854775808ns is refused here but accepted with a minus sign, since only the negative
  // range reaches 2^63.
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

// Pins where the exponent form begins: 100000 and 0.0001 stay plain, while 1e6 and 1.5e-5 switch
// to an exponent of two digits.
TEST(Numbers, FloatFormatting) {
  const struct {
    double f;
    const char* out;
  } cases[] = {{0, "0"},           {1, "1"},       {0.25, "0.25"},
               {100000, "100000"}, {1e6, "1e+06"}, {1.5e-5, "1.5e-05"},
               {0.0001, "0.0001"}, {-2.5, "-2.5"}, {123456.7, "123456.7"}};
  for (const auto& c : cases) EXPECT_EQ(FormatGoFloat(c.f), c.out) << c.f;
}

}  // namespace
}  // namespace nv::config
