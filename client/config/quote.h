// Go's %q quoting of a string, kept private to the flag parser's messages.
#pragma once

#include <string>
#include <string_view>

namespace nv::config {

// Double-quoted with Go escapes: \a \b \f \n \r \t \v \\ \", other control bytes as \xNN,
// bytes that are not valid UTF-8 as \xNN, C1 controls as \u00NN; printable Unicode as is.
std::string GoQuote(std::string_view s);

}  // namespace nv::config
