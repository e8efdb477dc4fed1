// The processes a benchmark starts (the tunnel server, proxies) and what /proc tells of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace nv::bench {

// A child process, ended with SIGTERM when this goes away. Its standard input and error are
// /dev/null; so is its output unless stdout_pipe is given, which then receives the read end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, int* stdout_pipe = nullptr);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts the test server with argv and the tunnel's key and token (quiet); the address named
// by the first line it prints (its first listener), or "" when it printed none.
std::string StartTestServer(std::vector<std::string> argv, const std::string& key,
                            const std::string& token, std::unique_ptr<Child>& child);

// What /proc tells of a process: resident memory, threads, open descriptors.
struct ProcStats {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

ProcStats ReadStats(pid_t pid);

// CPU time the process has used so far (user and system, every thread), in clock ticks; 0 when
// /proc has no record of it.
long CpuTicks(pid_t pid);

// n random bytes, in hex.
std::string Hex(size_t n);

}  // namespace nv::bench
