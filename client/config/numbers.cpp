/*
 * Parses flag text into booleans, integers and doubles by Go's rules, and turns doubles back into
 * text. Both integer parsers share one scanner that reports bad digits and overflow separately, so
 * that they can answer with ErrParse or ErrRange. The float parser filters the characters itself
 * and leaves the conversion to strtod. Underscores are skipped while reading, and a text that had
 * some is checked for their placement afterwards.
 */
#include "client/config/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nv::config {

const Error& ErrParse = Error::Sentinel("parse error");
const Error& ErrRange = Error::Sentinel("value out of range");

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's rule for digit separators: each underscore sits between digits (a base prefix counts
// as a digit).
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. So "1_000" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint with base 0. *overflow is set when the digits are valid but do not fit.
bool ParseUintBase0(std::string_view s0, uint64_t* out, bool* overflow) {
  *overflow = false;
  std::string_view s = s0;
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it: a bare "0x" falls to the octal branch, where x is not a
    // digit and the text is refused. A lone "0" ends up there too, with nothing left to read, and
    // yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // After an overflow the loop goes on only to check the remaining characters, so an oversized
    // number with a bad digit is a parse error, not a range error.
    if (*overflow) continue;
    // Tests n * base + d against UINT64_MAX without computing it. In base 10 with n =
    // 1844674407370955161, a next digit 5 still fits, but a 6 lowers the quotient to
    // 1844674407370955160 and overflows.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = n;
  return true;
}

}  // namespace

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return ErrParse;
}

Result<uint64_t> ParseGoUint(std::string_view s) {
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseUintBase0(s, &v, &overflow)) return ErrParse;
  if (overflow) return ErrRange;
  return v;
}

Result<int64_t> ParseGoInt(std::string_view s) {
  if (s.empty()) return ErrParse;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseUintBase0(digits, &v, &overflow)) return ErrParse;
  // Underscores are checked against the whole text, sign included, as Go does.
  constexpr uint64_t kCut = uint64_t{1} << 63;
  // The negative range reaches one further: a magnitude of 2^63 is accepted with a minus sign and
  // out of range without it.
  if (overflow || (!neg && v >= kCut) || (neg && v > kCut)) return ErrRange;
  // Negated while still unsigned, because 2^63 has no positive int64_t; 0 - 2^63 wraps to 2^63,
  // which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<double> ParseGoFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower += Lower(c);
  if (lower == "inf" || lower == "infinity") {
    return (s[0] == '-') ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower == "nan" && body.size() == s.size()) return std::nan("");
  if (body.empty()) return ErrParse;
  bool hex = lower.size() >= 2 && lower[0] == '0' && lower[1] == 'x';
  // Only what Go's float literal grammar allows reaches strtod (no blanks, no "nan(...)").
  std::string clean;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || Lower(c) == 'e' ||
              (hex && (Lower(c) == 'x' || Lower(c) == 'p' || (Lower(c) >= 'a' && Lower(c) <= 'f')));
    if (!ok) return ErrParse;
    clean += c;
  }
  if (underscores && !UnderscoreOK(s)) return ErrParse;
  // strtod alone would take "0x1.8"; here a hex float needs its exponent, as in "0x1.8p1", which
  // is 3.
  if (hex && lower.find('p') == std::string::npos) return ErrParse;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size() || clean.empty()) return ErrParse;
  // ERANGE can also mean underflow, where the tiny or zero result is accepted.
  if (errno == ERANGE && std::isinf(v)) return ErrRange;
  return v;
}

std::string FormatGoFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+02", shortest digits
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  // Shortest 'g' switches to an exponent below 1e-4 or from 1e6 up.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // 0.00012 has the digits "12" and exp -4, so three zeros follow the point.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  if (exp + 1 >= nd) return out + digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
  // 123.45 has the digits "12345" and exp 2, so the point goes after the third digit.
  return out + digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
         digits.substr(static_cast<size_t>(exp + 1));
}

}  // namespace nv::config
