// The subset of XML property lists that launchd daemon lists use: a top-level dictionary of
// strings, booleans, arrays of strings and dictionaries of strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace nv::macemu {

struct DaemonList {
  std::string label;
  std::vector<std::string> program_arguments;
  std::map<std::string, std::string> environment;
  std::string stdout_path, stderr_path;
  bool run_at_load = false;
  bool keep_alive = false;
};

// Reads a daemon list; an error names what is wrong ("plist: ...").
Result<DaemonList> ParseDaemonList(const std::string& xml);

}  // namespace nv::macemu
