// Go strconv-compatible number and boolean parsing and formatting, as flag values need them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nv::config {

// Error texts of Go's flag values: the tail of "invalid value %q for flag -%s: %v".
extern const Error& ErrParse;  // "parse error"
extern const Error& ErrRange;  // "value out of range"

// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseGoBool(std::string_view s);
// strconv.ParseInt(s, 0, 64) and ParseUint(s, 0, 64): sign (signed only), 0x/0o/0b/0 base
// prefixes, underscores between digits.
Result<int64_t> ParseGoInt(std::string_view s);
Result<uint64_t> ParseGoUint(std::string_view s);
// strconv.ParseFloat(s, 64): decimal and hex floats, inf, infinity, nan; overflow is a range
// error.
Result<double> ParseGoFloat(std::string_view s);
// strconv.FormatFloat(f, 'g', -1, 64): the shortest text that reads back exactly.
std::string FormatGoFloat(double f);

}  // namespace nv::config
