// Fleet-report helpers the session loop uses on every connect.
#pragma once

#include <string>

namespace nv::clientapp {

// The report URL to use through the tunnel gateway: a URL on port 7070 is rewritten to
// http://<gateway>:7070 (the gateway bracketed when it is IPv6), with the path /v1/metrics when
// it had none and the query kept; any other URL, and any input that does not parse, comes back
// trimmed and unchanged.
std::string ReportURLViaGateway(const std::string& raw, const std::string& gateway);

}  // namespace nv::clientapp
