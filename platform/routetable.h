// The kernel's routing table in the layout of `netstat -rn -f <family>` (the text nv-macemu's
// netstat prints), read through rtnetlink in the calling thread's network namespace without
// starting a program. For checks that run on a timer, where only the table's state matters.
#pragma once

#include <string>

#include "common/error.h"

namespace nv::platform {

// family: "inet" or "inet6".
Result<std::string> ReadRoutingTable(const std::string& family);

}  // namespace nv::platform
