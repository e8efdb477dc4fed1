#pragma once

#include <string>

#include "common/error.h"

namespace nv::clientapp {

struct JoinAnswer {
  long status = 0;
  std::string statusText;  // "403 Forbidden"
  std::string body;        // at most 1 MiB
};

// POSTs a JSON body; certificates are checked unless skipVerify.
Result<JoinAnswer> JoinPost(const std::string& url, const std::string& body, bool skipVerify);

}  // namespace nv::clientapp
