// Go-compatible text forms that log readers and error matchers rely on.
#pragma once

#include <string>
#include <string_view>

#include "common/rt/time.h"

namespace nv {

// Go's time.Duration.String(): "1m30s", "300ms", "2.5s", "1h0m0s", "0s", "1.5µs".
std::string FormatDuration(Duration d);
// Go's fmt %q of a string: double-quoted, with Go escapes for control characters, quotes,
// backslashes and invalid UTF-8 (\x..); printable Unicode is kept.
std::string GoQuote(std::string_view s);
// Go's %v of a bool.
inline const char* GoBool(bool b) { return b ? "true" : "false"; }
// Text that came from outside (a server, a SOCKS client) made safe for one log line: control
// characters and invalid UTF-8 are escaped as in GoQuote, without the surrounding quotes.
std::string EscapeForLog(std::string_view s);

}  // namespace nv
