#include "common/encoding.h"

#include <cstdio>

namespace nv {

std::string HexEncode(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xF];
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::span<const uint8_t> b, const char* alpha, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Decode(std::string_view s, const char* alpha, bool need_pad) {
  int val[256];
  for (int& v : val) v = -1;
  for (int i = 0; i < 64; ++i) val[static_cast<unsigned char>(alpha[i])] = i;
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') {
    pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  }
  std::string_view body = s.substr(0, s.size() - pad);
  if (need_pad ? (s.size() % 4 != 0) : (pad != 0 && s.size() % 4 != 0)) return std::nullopt;
  if (body.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = val[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}
}  // namespace

std::optional<std::vector<uint8_t>> HexDecode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {
// Go's %#U of one byte taken as a rune: "U+0067 'g'", or just "U+0007" when not printable.
std::string RuneText(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "U+%04X", b);
  std::string out(buf);
  if (!((b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad))) return out;
  out += " '";
  if (b < 0x80) {
    out += static_cast<char>(b);
  } else {
    out += static_cast<char>(0xc0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3f));
  }
  return out + "'";
}

Error InvalidHexByte(char c) {
  return Error::New("encoding/hex: invalid byte: " + RuneText(static_cast<uint8_t>(c)));
}
}  // namespace

Result<std::vector<uint8_t>> HexDecodeGo(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = HexVal(s[j - 1]), b = HexVal(s[j]);
    if (a < 0) return InvalidHexByte(s[j - 1]);
    if (b < 0) return InvalidHexByte(s[j]);
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    if (HexVal(s[j - 1]) < 0) return InvalidHexByte(s[j - 1]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> b) { return Encode(b, kStd, true); }
std::string Base64URLEncode(std::span<const uint8_t> b) { return Encode(b, kUrl, false); }
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s) { return Decode(s, kStd, true); }
std::optional<std::vector<uint8_t>> Base64URLDecode(std::string_view s) {
  return Decode(s, kUrl, false);
}

}  // namespace nv
