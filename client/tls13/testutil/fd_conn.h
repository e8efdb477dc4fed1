// Test helpers of the TLS engine: a StreamConn over a socket descriptor, loopback TCP and
// socket pairs, and a child process running a real TLS server. Private to this package's tests
// and benchmark until the shared socket connection of common/net is available.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/net/stream_conn.h"

namespace nv::tls13::testutil {

class FdConn : public net::StreamConn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  int fd() const { return fd_; }

 private:
  Error Wait(short events, Time deadline);
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rd_{0}, wd_{0};  // deadlines as ns since epoch, 0 = none
};

// A connected pair of loopback stream sockets.
std::pair<net::StreamConnPtr, net::StreamConnPtr> SocketPair();
// Connects to 127.0.0.1:port, retrying for up to `wait_ms` while nothing listens yet.
Result<net::StreamConnPtr> DialLoopback(int port, int wait_ms = 5000);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  Result<net::StreamConnPtr> Accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
