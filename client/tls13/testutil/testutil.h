// Test helpers of the TLS engine: loopback connections (the shared socket StreamConn), a child
// process running a real TLS server, temporary directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/net/stream_conn.h"

namespace nv::tls13::testutil {

// A connected pair of loopback TCP connections.
std::pair<net::StreamConnPtr, net::StreamConnPtr> SocketPair();
// Connects to 127.0.0.1:port, retrying for up to `wait_ms` while nothing listens yet (a child
// server that is still starting).
Result<net::StreamConnPtr> DialLoopback(int port, int wait_ms = 5000);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A child process with its stdin writable and stdout+stderr captured to a file.
class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process();  // kills and reaps the child
  bool Running();
  int Wait();  // closes stdin, waits for exit, returns the exit status
  void WriteStdin(std::string_view s);
  std::string Output() const;  // everything written so far
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string out_path_;
};

// Runs a command to completion; returns its exit status and fills `out` with its output.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr);

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace nv::tls13::testutil
