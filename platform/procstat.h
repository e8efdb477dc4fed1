// What tells one process from another that later gets the same process id: its start time.
#pragma once

#include <cstdint>
#include <optional>

namespace nv::platform {

struct ProcStat {
  uint64_t start = 0;  // field 22 of /proc/<pid>/stat: clock ticks after boot
  bool zombie = false;
};

// The process's start time and whether it has ended unreaped; none when there is no such
// process (or its line cannot be read).
std::optional<ProcStat> ReadProcStat(int pid);

}  // namespace nv::platform
