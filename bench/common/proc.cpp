/*
 * Starts child processes with posix_spawnp and reads figures about processes from /proc.
 * StartTestServer builds on Child: it takes the read end of the child's output pipe, reads one
 * line and hands the running Child to the caller, whose pointer then decides how long the server
 * lives.
 */
#include "bench/common/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace nv::bench {

Child::Child(const std::vector<std::string>& argv, int* stdout_pipe) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int p[2] = {-1, -1};
  // Both pipe ends close on exec; the duplicate made as descriptor 1 does not carry that flag, so
  // the child keeps only its output.
  if (stdout_pipe) {
    if (::pipe2(p, O_CLOEXEC) != 0) std::perror("pipe");
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or a reader would never see end of file once the child
  // is gone.
  if (stdout_pipe) {
    ::close(p[1]);
    *stdout_pipe = p[0];
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string StartTestServer(std::vector<std::string> argv, const std::string& key,
                            const std::string& token, std::unique_ptr<Child>& child) {
  int fd = -1;
  for (const char* a : {"-key", key.c_str(), "-token", token.c_str(), "-quiet"})
    argv.push_back(a);
  child = std::make_unique<Child>(argv, &fd);
  std::string line;
  for (char ch; fd >= 0 && ::read(fd, &ch, 1) == 1 && ch != '\n';) line += ch;
  if (fd >= 0) ::close(fd);
  // Takes the last word: for "listening on X" the last space is at 12 and the result is "X".
  // Without a space, npos + 1 wraps to 0 and the whole line is returned.
  return line.substr(line.rfind(' ') + 1);
}

ProcStats ReadStats(pid_t pid) {
  ProcStats s;
  std::ifstream st(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(st, line);) {
    // stol skips the padding before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  if (DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (dirent* e = ::readdir(d)) s.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return s;
}

long CpuTicks(pid_t pid) {
  std::ifstream st(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(st, line);
  // The command name (field 2) may hold spaces; the fields after it are plain numbers.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") " so that the first word read is field 3: in "7 (a b) S 1" the parenthesis is at 6
  // and the rest starts at 8, with "S".
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string Hex(size_t n) {
  std::random_device rd;
  std::string s;
  // Two digits per byte, so 5 becomes "05" and the result has 2n characters.
  for (size_t i = 0; i < n; i++) s += fmt::format("{:02x}", rd() & 0xff);
  return s;
}

}  // namespace nv::bench
