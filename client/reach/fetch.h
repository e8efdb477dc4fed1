// One front-page fetch over a given lookup and dialer (internal to reach).
#pragma once

#include <string>

#include "client/reach/reach.h"

namespace nv::reach {

// GET https://host/ with redirects, within 12 s of the start and the caller's context.
Outcome Fetch(const rt::ContextPtr& ctx, const std::string& host, const Lookup& lookup,
              const Dial& dial);
// True when "https://" + host + "/" is a URL a request can be built for.
bool ValidURLHost(const std::string& host);

}  // namespace nv::reach
