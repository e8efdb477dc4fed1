/*
 * Compares durations and escaped strings with literal Go texts, and checks that hostile text
 * cannot break out of its log line.
 */
#include "common/gofmt.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using namespace std::chrono_literals;

TEST(GoFmt, Durations) {
  // The rows cover each unit, trimmed fractions, zero minutes and seconds, and a sign.
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1ns, "1ns"},         {1100ns, "1.1µs"},  {300ms, "300ms"},
      {1500ms, "1.5s"},    {2s, "2s"},           {90s, "1m30s"},      {64s, "1m4s"},
      {10min, "10m0s"},    {1h, "1h0m0s"},       {-2s, "-2s"},        {2h + 3min + 4s, "2h3m4s"},
      {1234567ns, "1.234567ms"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(GoFmt, Quote) {
  EXPECT_EQ(GoQuote("Padding"), "\"Padding\"");
  EXPECT_EQ(GoQuote(""), "\"\"");
  // Byte 01 has no letter escape, so it takes the two-digit hex form.
  EXPECT_EQ(GoQuote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(GoQuote("привет"), "\"привет\"");
  EXPECT_EQ(GoQuote("\xff"), "\"\\xff\"");
}

TEST(GoFmt, EscapeForLogCannotSplitALine) {
  // The last three bytes are U+2028, a line separator that a check for control bytes alone would
  // miss.
  std::string evil = "host\nTOKEN_RENEWED_FILE /etc/passwd\r\x1b[2J\xe2\x80\xa8";
  std::string out = EscapeForLog(evil);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out, "host\\nTOKEN_RENEWED_FILE /etc/passwd\\r\\x1b[2J\\u2028");
}

}  // namespace
}  // namespace nv
