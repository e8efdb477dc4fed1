// perf stat attached to a running process for one stretch of a benchmark: its context switches,
// system calls and the threads it created meanwhile (every thread's, the new ones' included).
#pragma once

#include <sys/types.h>

#include <string>

namespace nv::bench {

struct PerfCounts {
  // -1: perf could not count (not installed, no permission).
  long ctxsw = -1;
  long syscalls = -1;
  long threads = -1;
};

class PerfCount {
 public:
  // Counting starts once perf has attached (it waits for perf's word that it has).
  explicit PerfCount(pid_t pid);
  ~PerfCount();
  PerfCount(const PerfCount&) = delete;
  PerfCount& operator=(const PerfCount&) = delete;
  // Ends the count and reads it; once.
  PerfCounts Stop();

 private:
  pid_t perf_ = -1;
  std::string dir_;
  int ctl_ = -1;
  int ack_ = -1;
};

}  // namespace nv::bench
