/*
 * Turns text such as "1h2m3.5s" into a signed count of nanoseconds. ParseDuration strips the sign,
 * then loops over number and unit pairs, adding each product to an unsigned total. The digit
 * helpers cut what they read off the front of the view they are given, so the loop learns whether
 * digits were present by comparing sizes. Failures come back as errors that quote the original
 * text.
 */
#include "client/config/duration.h"

#include <cstdint>

#include "common/gofmt.h"

namespace nv::config {
namespace {

// One more than INT64_MAX, because the total is held without its sign and must be able to reach
// the magnitude of INT64_MIN.
constexpr uint64_t kLimit = uint64_t{1} << 63;

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + GoQuote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so v * 10 + 9 cannot wrap and the check after it sees the true
    // value.
    if (v > kLimit / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kLimit) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Consumes fraction digits; digits past what fits are dropped, as they cannot matter.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still walked over, so that s ends up at the unit.
    if (overflow) continue;
    if (v > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    v = y;
    // The fraction stays an integer with its divisor: ".05" gives x = 5 and scale = 100.
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return Invalid(orig);
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      LeadingFraction(s, &f, &scale);
      post = b != s.size();
    }
    if (!pre && !post) return Invalid(orig);
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + GoQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + GoQuote(u) + " in duration " + GoQuote(orig));
    }
    // Dividing the limit avoids overflow in the test: for hours it yields 2562047, so "3000000h"
    // is refused here.
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For ".5s" this is 5 * (1000000000 / 10) = 500000000; the cast drops anything below a
      // nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  // Negating while unsigned lets 2^63 become INT64_MIN without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

}  // namespace nv::config
