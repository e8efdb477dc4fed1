// Test helper: the threads of this process, as the kernel counts them. Tests that hold many
// waiting connections compare it before and after: a connection that waits holds no thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace nv {

inline size_t ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The threads of this process by name ("nv-mux-read x3, nv-worker x2"): a thread-count check
// that fails says which role kept them.
inline std::string ProcessThreadNames() {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) {
    if (!out.empty()) out += ", ";
    out += name + " x" + std::to_string(n);
  }
  return out;
}

}  // namespace nv
