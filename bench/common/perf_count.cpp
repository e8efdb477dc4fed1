/*
 * Runs perf stat as a child on a given pid and talks to it through two fifos in a temporary
 * directory. The constructor starts it with its counters off, then sends enable and waits for a
 * reply; Stop interrupts it, reaps it and parses its output file. A positive perf_ means a child
 * still to be reaped; without one, Stop returns counts of -1.
 */
#include "bench/common/perf_count.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace nv::bench {

PerfCount::PerfCount(pid_t pid) {
  char tmpl[] = "/tmp/nv-perf-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  const std::string ctl = dir_ + "/ctl", ack = dir_ + "/ack";
  if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) return;
  std::vector<std::string> argv = {"perf", "stat", "-x", ",", "-o", dir_ + "/out",
                                   "-e", "context-switches,raw_syscalls:sys_enter,task:task_newtask",
                                   "-D", "-1", "--control", "fifo:" + ctl + "," + ack,
                                   "-p", std::to_string(pid)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&perf_, "perf", &fa, nullptr, args.data(), environ) != 0) perf_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (perf_ <= 0) return;
  // The control fifo opens once perf has opened its end (a perf that fails exits instead); its
  // ack says the counters are on.
  ack_ = ::open(ack.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A nonblocking open for writing fails while the fifo has no reader, hence the retry every 10
  // ms, for about 10 s at most.
  for (int i = 0; i < 1000 && ctl_ < 0; i++) {
    ctl_ = ::open(ctl.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ctl_ >= 0) break;
    // 0 means still running. Any other result leaves no child to signal, so perf_ is cleared to
    // keep Stop off a stale pid.
    if (::waitpid(perf_, nullptr, WNOHANG) != 0) {
      perf_ = -1;  // perf ended (or is gone): nothing to count
      break;
    }
    ::usleep(10000);
  }
  if (ctl_ < 0 || ack_ < 0) return;
  (void)!::write(ctl_, "enable\n", 7);
  pollfd p{ack_, POLLIN, 0};
  char b[8];
  if (::poll(&p, 1, 10000) == 1) (void)!::read(ack_, b, sizeof b);
}

PerfCounts PerfCount::Stop() {
  PerfCounts c;
  if (perf_ <= 0) return c;
  ::kill(perf_, SIGINT);
  ::waitpid(perf_, nullptr, 0);
  perf_ = -1;
  std::ifstream out(dir_ + "/out");
  for (std::string line; std::getline(out, line);) {
    // "<count>,<unit>,<event>,..."
    size_t a = line.find(','), b = a == std::string::npos ? a : line.find(',', a + 1);
    // An event perf could not count has no leading digit and keeps its -1. In
    // "1234,,context-switches,..." the commas a and b are at 4 and 5, so the event name starts at
    // 6.
    if (b == std::string::npos || line.empty() || line[0] < '0' || line[0] > '9') continue;
    long v = std::atol(line.c_str());
    std::string ev = line.substr(b + 1, line.find(',', b + 1) - b - 1);
    if (ev == "context-switches") c.ctxsw = v;
    if (ev == "raw_syscalls:sys_enter") c.syscalls = v;
    if (ev == "task:task_newtask") c.threads = v;
  }
  return c;
}

PerfCount::~PerfCount() {
  if (perf_ > 0) Stop();
  if (ctl_ >= 0) ::close(ctl_);
  if (ack_ >= 0) ::close(ack_);
  // rmdir needs an empty directory, so the files go first.
  if (!dir_.empty()) {
    for (const char* f : {"/ctl", "/ack", "/out"}) ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
}

}  // namespace nv::bench
