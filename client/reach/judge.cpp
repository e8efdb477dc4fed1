// Reading an answer: block pages, bot challenges and the short forms of fetch errors.
#include <array>
#include <string_view>

#include "client/reach/reach.h"
#include "common/utf8.h"

namespace nv::reach {
namespace {

// Searched in this order; the first found wins. Lower case, UTF-8.
constexpr std::array<std::string_view, 19> kRefusals = {
    "выключите vpn",
    "fab_nmk_",
    "отключите vpn",
    "disable your vpn",
    "turn off your vpn",
    "доступ ограничен",
    "доступ запрещ",
    "проблема с ip",
    "недоступен в вашем регионе",
    "недоступно в вашем регионе",
    "access denied",
    "access restricted",
    "not available in your country",
    "not available in your region",
    "unavailable in your country",
    "unavailable in your region",
    "is not available in your location",
    "blocked in your country",
    "attention required! | cloudflare",
};

// Tried only when no refusal phrase is found, again in list order. Entries are compared with
// folded text, so they must be lower case with single spaces.
constexpr std::array<std::string_view, 11> kChallenges = {
    "fab_chlg_",
    "abt-challenge",
    "/__wbaas/challenges/",
    "antibot challenge",
    "just a moment...",
    "cf-chl-",
    "ddos-guard",
    "checking your browser",
    "проверка браузера",
    "enable javascript to continue",
    "включите javascript для продолжения",
};

// Decodes one UTF-8 sequence; invalid bytes decode as U+FFFD of length 1.
uint32_t Decode(std::string_view s, size_t i, size_t* len) {
  uint32_t cp = 0;
  // A length of 0 means the bytes don't decode; it is raised to 1 below so that FoldText's loop
  // still moves on.
  size_t n = Utf8Len(s, i, &cp);
  *len = n == 0 ? 1 : n;
  return n == 0 ? 0xFFFD : cp;
}

// Lower case for the scripts the phrases are written in (Latin, Greek, Cyrillic); other code
// points are kept as they are.
uint32_t ToLower(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Capitals and small letters alternate here, but which comes first changes: capitals are even
    // below 0x138 and from 0x14A to 0x177, odd elsewhere. So 0x100 becomes 0x101, and 0x139
    // becomes 0x13A.
    bool evenUpper = (c < 0x138) || (c > 0x149 && c < 0x178);
    // This capital's small form lies outside the block, so the pair rule doesn't fit it.
    if (c == 0x178) return 0xFF;
    if (evenUpper) return (c % 2 == 0) ? c + 1 : c;
    return (c % 2 == 1) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
  if (c >= 0x400 && c <= 0x40F) return c + 80;                // Ѐ..Џ
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // А..Я
  // Cyrillic pairs with the capital on the even code point. The gap from 0x4C0 to 0x4CF doesn't
  // follow that rule and is left unchanged.
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return c % 2 == 0 ? c + 1 : c;
  }
  return c;
}

bool IsSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Only hay is lowered, so needle must already be lower case.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != hay.end();
}

std::string LastPart(std::string_view text) {
  size_t p = text.rfind(": ");
  if (p != std::string_view::npos && p + 2 < text.size()) text = text.substr(p + 2);
  return std::string(text.substr(0, 80));
}

}  // namespace

std::string FoldText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < body.size();) {
    size_t len;
    uint32_t c = Decode(body, i, &len);
    i += len;
    if (IsSpace(c)) {
      // A space is only owed here and written before the next visible character, so runs shrink to
      // one and none is left at either end: " Access\n   Denied " becomes "access denied".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    AppendUtf8(out, ToLower(c));
  }
  return out;
}

// Phrases go before the status, so a 200 page can count as blocked, and a 403 page with a
// challenge phrase is a challenge, not "HTTP 403". At most one of the two fields is set.
Judgement Judge(int status, std::string_view body) {
  std::string text = FoldText(body);
  for (auto p : kRefusals) {
    if (text.find(p) != std::string::npos) return {std::string(p), ""};
  }
  for (auto p : kChallenges) {
    if (text.find(p) != std::string::npos) return {"", std::string(p)};
  }
  if (status == 403 || status == 429 || status == 451)
    return {"HTTP " + std::to_string(status), ""};
  return {};
}

// The order decides when several texts match: the timeout flag hides the text altogether, and a
// reset during a TLS handshake is reported as a reset, not as "tls: ...".
std::string ShortError(std::string_view text, bool timeout) {
  if (timeout) return "timeout";
  // The HTTP library's own texts are capitalised ("Connection reset by peer"), so the
  // matching ignores case.
  if (ContainsFold(text, "connection reset")) return "connection reset";
  if (ContainsFold(text, "connection refused")) return "connection refused";
  if (ContainsFold(text, "no such host") || ContainsFold(text, "no address")) return "no address";
  if (ContainsFold(text, "tls") || ContainsFold(text, "x509") ||
      ContainsFold(text, "certificate")) {
    return "tls: " + LastPart(text);
  }
  return LastPart(text);
}

}  // namespace nv::reach
