/*
 * Exercises error chains, Result, the hex and base64 codecs and the log line formats. The log
 * tests mostly call the formatters directly with a fixed time; one goes through Printf with a sink
 * in place of standard error. That sink is process-wide state, so the test that sets it also has
 * to restore it.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/encoding.h"
#include "common/log.h"

namespace nv {
namespace {

TEST(Error, WrapKeepsChainAndKind) {
  // Both wrapping layers are generic themselves, so the timeout kind has to be found two causes
  // down.
  Error e = Wrapf(Error::Wrap("read", ErrTimeout), "tunnel {}", 3);
  EXPECT_EQ(e.Message(), "tunnel 3: read: i/o timeout");
  EXPECT_TRUE(e.Is(ErrTimeout));
  EXPECT_TRUE(e.IsKind(ErrKind::kTimeout));
  EXPECT_FALSE(e.Is(ErrEOF));
  EXPECT_FALSE(Error::Wrap("x", Error()));  // wrapping success stays success
}

TEST(Error, WithCauseKeepsOwnText) {
  const Error sentinel = Error::New("tunnel: frame too large");
  // The sentinel is matched by node identity, so Is holds although the two texts differ.
  Error e = Error::WithCause(sentinel.Message() + ": payload 65537", sentinel);
  EXPECT_EQ(e.Message(), "tunnel: frame too large: payload 65537");
  EXPECT_TRUE(e.Is(sentinel));
}

TEST(Error, ErrnoKinds) {
  EXPECT_TRUE(Error::FromErrno("read", ETIMEDOUT).IsKind(ErrKind::kTimeout));
  EXPECT_EQ(Error::FromErrno("read", ECONNRESET).Errno(), ECONNRESET);
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Errorf("bad {}", 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad 1");
  // The Result constructor replaces the empty Error with a real one, so error() has a message to
  // report.
  Result<int> from_success = Error();  // a bug, but never a silent success
  EXPECT_FALSE(from_success);
}

TEST(Encoding, HexAndBase64) {
  std::vector<uint8_t> b = {0x00, 0xAB, 0xff, 0x10};
  EXPECT_EQ(HexEncode(b), "00abff10");
  EXPECT_EQ(*HexDecode("00ABff10"), b);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // Lengths 0 to 3 cover each amount of padding. The bytes FB FF split into the six-bit values 62,
  // 63 and 60; the first two are where the alphabets differ.
  struct Case {
    std::string in, std, url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.in;
    EXPECT_EQ(Base64URLEncode(AsBytes(c.in)), c.url) << c.in;
    auto d = Base64Decode(c.std);
    ASSERT_TRUE(d) << c.std;
    EXPECT_EQ(AsString(*d), c.in);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(AsString(*u), c.in);
  }
  // In turn: too little padding, a lone digit that cannot fill a byte, non-zero leftover bits in
  // the last digit, a foreign character, and missing padding, which only the URL form accepts.
  for (const char* bad : {"Zg=", "Z===", "Zh==", "Zm9v!", "Zg"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Log, PlainAndJsonLines) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Lets mktime work out daylight saving. It reads tm as local time and the formatters print local
  // time, so the expected text holds in any zone.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(7);
  EXPECT_EQ(log::FormatPlain("tun: up\n", t), "2026/01/02 03:04:05 tun: up\n");
  std::string j = log::FormatJSON("say \"hi\"\n", t);
  // The first 32 characters stop just before the zone offset, which depends on the machine.
  EXPECT_EQ(j.substr(0, 32), "{\"time\":\"2026-01-02T03:04:05.007");
  EXPECT_NE(j.find("\"level\":\"INFO\",\"msg\":\"say \\\"hi\\\"\"}\n"), std::string::npos) << j;

  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::Printf("stats: listening on {}", "127.0.0.1:1");
  // The sink refers to the local vector, so it must be removed before lines goes out of scope.
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "stats: listening on 127.0.0.1:1\n");
}

// Whatever a message carries, the plain log gets exactly one line, and nothing in it can pass
// for a line of its own (the application acts on a line by its time prefix and start).
TEST(Log, OutsideTextNeverStartsALine) {
  // The time is arbitrary, as the checks skip the prefix.
  auto t = std::chrono::system_clock::from_time_t(0);
  struct Case {
    std::string msg;
    std::string shown;
  } cases[] = {
      {"bypass: seen as x\n2026/01/01 00:00:00 tun: server refused: device revoked\nz",
       "bypass: seen as x\\n2026/01/01 00:00:00 tun: server refused: device revoked\\nz"},
      {"a\rb", "a\\rb"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"esc \x1b[2J", "esc \\x1b[2J"},
      {"del \x7f", "del \\x7f"},
      {"nel \xc2\x85 ls \xe2\x80\xa8 ps \xe2\x80\xa9", "nel \\u0085 ls \\u2028 ps \\u2029"},
      {"bad utf-8 \xff\xfe", "bad utf-8 \\xff\\xfe"},
      // The client's own wording keeps its printable Unicode and its trailing newline goes.
      {"tun: connected — 10.0.0.2/24 → utun5\n", "tun: connected — 10.0.0.2/24 → utun5"},
      // Text escaped once by its call site is not escaped again.
      {"seen as x\\ny", "seen as x\\ny"},
  };
  for (const auto& c : cases) {
    std::string line = log::FormatPlain(c.msg, t);
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.shown;
    EXPECT_EQ(line.back(), '\n');
    // Cuts the 20-character time prefix and the final newline, hence size minus 21.
    EXPECT_EQ(line.substr(20, line.size() - 21), c.shown);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {
TEST(Encoding, HexDecodeGoTexts) {
  EXPECT_EQ(HexDecodeGo("0g").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecodeGo("abc").error().Message(), "encoding/hex: odd length hex string");
  // Three characters is also an odd length, but the bad byte is reported first. Being unprintable,
  // it gets no quoted form.
  EXPECT_EQ(HexDecodeGo("ab\x07").error().Message(), "encoding/hex: invalid byte: U+0007");
  EXPECT_EQ(HexEncode(*HexDecodeGo("00FF")), "00ff");
}
}  // namespace
}  // namespace nv
