// Small string helpers with Go's meanings, shared so that every list the client reads from a
// flag or a query is split the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nv {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// The pieces of s between commas, white space trimmed, empty ones dropped, in order.
std::vector<std::string> SplitCSV(std::string_view s);

// Go's url.QueryEscape: spaces become "+", everything but unreserved characters is %XX-escaped.
std::string QueryEscape(std::string_view s);

}  // namespace nv
