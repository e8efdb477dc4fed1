/*
 * Parses comma-separated lists and percent-encodes query values. SplitCSV passes each piece
 * through TrimSpace before copying it out, so a piece holding only blanks counts as empty.
 */
#include "common/strings.h"

#include <cctype>

namespace nv {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Blank or empty input has no first character to keep; going on would give substr an npos
  // offset, which throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    // An npos count takes the rest of s. After a trailing comma, start equals s.size(), which
    // substr still accepts.
    std::string_view piece =
        TrimSpace(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and c >> 4 must stay within 0 to
  // 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nv
