// UTF-8 decoding and encoding of single code points, as Go's unicode/utf8 does it: overlong
// forms, surrogates and values past U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv {

// Length of the valid UTF-8 sequence at s[i] (i < s.size()) with its code point in *cp, or 0
// when the bytes there are not one.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp);

// Appends cp (a valid code point) in UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace nv
