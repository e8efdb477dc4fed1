/*
 * Renders durations and strings in Go's text forms. FormatDuration works on an unsigned nanosecond
 * count, has Frac split off the decimal fraction, and prepends minutes and hours when reached.
 * GoQuote and EscapeForLog share AppendEscaped and differ only in the outer quotes and in whether
 * quotes and backslashes are escaped.
 */
#include "common/gofmt.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace nv {

namespace {

// Formats v/10^prec with trailing zeros of the fraction removed, as Go's fmtFrac does.
std::string Frac(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, so zeros are dropped until the first non-zero digit:
    // 1500000000 with prec 9 gives ".5" and leaves 1 in rest.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  return print ? "." + digits : "";
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned also handles the smallest int64_t, whose magnitude does not fit the
  // signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole;
    std::string frac = Frac(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t whole;
    std::string frac = Frac(u, 9, &whole);  // whole seconds
    // For 90 s this gives "30s", then 90 / 60 = 1 puts "1m" in front. Smaller units stay even when
    // zero, so an hour is "1h0m0s".
    out = std::to_string(whole % 60) + frac + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quote_mode) {
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    // Length 0 means no valid sequence here: one byte is escaped and the scan resumes at the next,
    // so a bad byte cannot swallow good text after it.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        // Log mode leaves backslashes alone, so text already escaped by a caller passes through
        // unchanged.
        case '\\': out += quote_mode ? "\\\\" : "\\"; break;
        case '"': out += quote_mode ? "\\\"" : "\""; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
            out += buf;
          } else {
            out += c;
          }
      }
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
               (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E)) {
      // C1 controls, line/paragraph separators and bidi/format marks can forge or hide text.
      std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace nv
