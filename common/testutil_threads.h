// Test helper: the threads of this process, as the kernel counts them. Tests that hold many
// waiting connections compare it before and after: a connection that waits holds no thread.
#pragma once

#include <cstddef>
#include <fstream>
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

}  // namespace nv
