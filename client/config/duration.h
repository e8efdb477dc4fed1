// Go-syntax durations for command-line values: "300ms", "1h2m3.5s", "-1.5h", "0".
// Their text form is nv::FormatDuration of common/gofmt.h.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::config {

// Parses a duration exactly as Go's time.ParseDuration does: a sign, then one or more
// decimal numbers each followed by a unit (ns, us, µs, μs, ms, s, m, h). Errors carry Go's
// texts ("time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"").
Result<Duration> ParseDuration(std::string_view s);

}  // namespace nv::config
