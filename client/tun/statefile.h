// State files in a shared temporary folder: trusted only as regular files owned by the
// effective user (never through a link), and replaced whole by a fresh file renamed into place
// instead of being written through whatever sits at the path.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace nv::tun {

std::optional<std::string> ReadOwnedFile(const std::string& path);
Error ReplaceFile(const std::string& path, const std::string& data, unsigned mode);
void RemoveStateFile(const std::string& path);

}  // namespace nv::tun
