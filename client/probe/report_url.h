// The report URLs: the one to use through the tunnel gateway, and the health page beside it.
#pragma once

#include <optional>
#include <string>

namespace nv::probe {

// The report URL to use through the tunnel gateway: a URL on port 7070 is rewritten to
// http://<gateway>:7070 (the gateway bracketed when it is IPv6), with the path /v1/metrics when
// it had none and the query kept; any other URL, and any input that does not parse, comes back
// trimmed and unchanged.
std::string ReportURLViaGateway(const std::string& raw, const std::string& gateway);

// The report URL with the path "/healthz" and no query; nullopt when it does not parse or names
// no host.
std::optional<std::string> healthURL(const std::string& reportURL);

}  // namespace nv::probe
