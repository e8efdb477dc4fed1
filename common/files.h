// Writing a whole file in place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace nv {

// Writes data over the file at path, truncating it first. A new file gets mode; an existing
// one keeps its own. Errors read "open|write|close <path>: <errno text>".
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace nv
