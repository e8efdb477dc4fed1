#include "client/tls13/testutil/testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/net/socket.h"

namespace nv::tls13::testutil {

std::pair<net::StreamConnPtr, net::StreamConnPtr> SocketPair() {
  auto p = net::TcpPair();
  if (!p) std::abort();
  return {p->first, p->second};
}

Result<net::StreamConnPtr> DialLoopback(int port, int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto c = net::DialTCPTimeout("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    if (c) return net::StreamConnPtr(*c);
    if (std::chrono::steady_clock::now() > until) return c.error();
    // Polling a server that is still starting: there is no readiness signal to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

Process::Process(std::vector<std::string> argv) {
  char tmpl[] = "/tmp/nv-tls13-proc-XXXXXX";
  int out = mkstemp(tmpl);
  out_path_ = tmpl;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out);
  stdin_fd_ = in[1];
}

Process::~Process() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
}

int Process::Wait() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  int st = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &st, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int st;
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

void Process::WriteStdin(std::string_view s) {
  if (stdin_fd_ < 0) return;
  // The peer may have exited: its closed pipe must fail the write, not end the test with
  // SIGPIPE. Blocked for this thread only, and a SIGPIPE the write raised is taken back.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  (void)!::write(stdin_fd_, s.data(), s.size());
  if (!sigismember(&old, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

std::string Process::Output() const {
  std::ifstream f(out_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int RunCommand(const std::vector<std::string>& argv, std::string* out) {
  Process p(argv);
  int rc = p.Wait();
  if (out) *out = p.Output();
  return rc;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/nv-tls13-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nv::tls13::testutil
