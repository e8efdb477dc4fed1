// Hex and base64. Hex the programs write is lower case; hex they read may be either case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nv {

std::string HexEncode(std::span<const uint8_t> b);
inline std::string HexEncode(std::string_view s) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// nullopt for odd length or a non-hex character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s);

// Go's hex.DecodeString, with its error texts ("encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string"), for places whose errors are shown verbatim.
Result<std::vector<uint8_t>> HexDecodeGo(std::string_view s);

// Standard alphabet with padding (RFC 4648 section 4), and the URL alphabet without padding.
std::string Base64Encode(std::span<const uint8_t> b);
std::string Base64URLEncode(std::span<const uint8_t> b);  // raw, no '='
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict decoders: nullopt on a bad character, bad length or bad padding.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s);
std::optional<std::vector<uint8_t>> Base64URLDecode(std::string_view s);  // accepts no padding

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace nv
