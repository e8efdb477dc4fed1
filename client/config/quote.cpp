/*
 * Turns a string into double-quoted, escaped text. A helper decodes one UTF-8 sequence at a time,
 * and the quoting loop uses the code point to choose an escape and the length to move on.
 */
#include "client/config/quote.h"

#include <fmt/format.h>

namespace nv::config {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    *out = b0;
    return 1;
  }
  // The mask strips the length bits from the lead byte. For C3 A9, 0xC3 & 0x1f is 3, and adding
  // the low six bits of A9 gives U+00E9.
  char32_t r = b0 & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 would decode to 0, below the two-byte minimum 0x80), surrogates
  // and values past the Unicode range.
  if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *out = r;
  return n;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skips just the one bad byte, so decoding resumes at the next byte and a valid character
      // there is kept.
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r >= 0x80 && r < 0xa0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace nv::config
