// The coordination server's HTTP requests: bearer token, an overall time limit, and the
// manager's context, whose end aborts a request in flight.
#pragma once

#include <string>

#include "common/error.h"
#include "common/rt/context.h"

namespace nv::peer {

struct CoordResponse {
  long status = 0;
  std::string body;  // at most 4 MiB
};

// body == nullptr: GET; else POST with Content-Type application/json.
Result<CoordResponse> coordRequest(const rt::ContextPtr& ctx, Duration timeout,
                                   const std::string& url, const std::string& token,
                                   const std::string* body);

}  // namespace nv::peer
