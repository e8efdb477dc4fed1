/*
 * Provides the sockets, child processes and temporary directories that the tests run on. FdConn
 * pairs a short poll with a non-blocking call, and rechecks the closed flag and the deadlines on
 * each round, so a change made by another thread takes effect without a wakeup. Listener and
 * DialLoopback produce such connections over loopback, and SocketPair joins the two. Process sends
 * a child's output to a file, which RunCommand reads after the child has ended.
 */
#include "client/tls13/testutil/fd_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nv::tls13::testutil {

namespace {
// Zero stands for no deadline, and Wait tests for it.
int64_t ToNs(Time t) {
  return t == kNoDeadline ? 0
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                t.time_since_epoch())
                                .count();
}
}  // namespace

FdConn::FdConn(int fd) : fd_(fd) {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FdConn::~FdConn() { ::close(fd_); }

// Returns once the socket is ready, the connection is closed or the deadline has passed. The Time
// argument is ignored; the stored deadlines count.
Error FdConn::Wait(short events, Time) {
  for (;;) {
    if (closed_) return ErrClosed;
    int64_t dl = (events & POLLIN) ? rd_.load() : wd_.load();
    int timeout = 100;
    if (dl) {
      int64_t now = ToNs(Clock_t::now());
      if (now >= dl) return ErrTimeout;
      // Rounds up so that a remainder under a millisecond does not become a busy loop: 2.5 ms left
      // gives 3. The cap of 100 bounds how long a close or a new deadline goes unnoticed.
      timeout = int(std::min<int64_t>((dl - now) / 1000000 + 1, 100));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    // Hangups and socket errors also count as ready; the recv or send that follows reports them.
    if (r > 0) return Error();
    if (r < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

net::IoResult FdConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (Error e = Wait(POLLIN, {})) return {0, e};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {size_t(n), Error()};
    // A local shutdown also makes recv return 0, so the flag separates our own close from the
    // peer's end of stream.
    if (n == 0) return {0, closed_ ? ErrClosed : ErrEOF};
    if (errno == EAGAIN || errno == EINTR) continue;
    return {0, closed_ ? ErrClosed : Error::FromErrno("read", errno)};
  }
}

net::IoResult FdConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (Error e = Wait(POLLOUT, {})) return {done, e};
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // could end the test process.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return {done, closed_ ? ErrClosed : Error::FromErrno("write", errno)};
  }
  return {done, Error()};
}

Error FdConn::Close() {
  // Only shuts the socket down; the descriptor is released in the destructor. Otherwise its number
  // could be reused while another thread is still polling it. Repeated calls do nothing.
  if (closed_.exchange(true)) return Error();
  ::shutdown(fd_, SHUT_RDWR);
  return Error();
}

Error FdConn::SetDeadline(Time t) {
  rd_ = wd_ = ToNs(t);
  return Error();
}
Error FdConn::SetReadDeadline(Time t) {
  rd_ = ToNs(t);
  return Error();
}
Error FdConn::SetWriteDeadline(Time t) {
  wd_ = ToNs(t);
  return Error();
}

// Works on a single thread because the kernel completes the connection through the listen backlog
// before Accept is called.
std::pair<net::StreamConnPtr, net::StreamConnPtr> SocketPair() {
  Listener l;
  auto c = DialLoopback(l.port());
  auto s = l.Accept();
  return {*c, *s};
}

Result<net::StreamConnPtr> DialLoopback(int port, int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return net::StreamConnPtr(std::make_shared<FdConn>(fd));
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() > until) return Error::FromErrno("connect", err);
    // Polling a server that is still starting: there is no readiness signal to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() {
  Listener l;
  return l.port();
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd_); }

Result<net::StreamConnPtr> Listener::Accept() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Error::FromErrno("accept", errno);
  return net::StreamConnPtr(std::make_shared<FdConn>(fd));
}

Process::Process(std::vector<std::string> argv) {
  char tmpl[] = "/tmp/nv-tls13-proc-XXXXXX";
  int out = mkstemp(tmpl);
  out_path_ = tmpl;
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would stop
  // it from ever seeing end of file. The copies made by dup2 do not carry the flag.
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
    // Reached only if execvp fails. _exit skips the exit handlers copied from the parent.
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
  // Closing stdin first lets a child that reads until end of file finish; otherwise the wait could
  // hang.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  int st = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &st, 0) != pid_) return -1;
  // The child is reaped, so the destructor must not signal a pid that may now belong to another
  // process.
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int st;
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

void Process::WriteStdin(std::string_view s) {
  if (stdin_fd_ >= 0) (void)!::write(stdin_fd_, s.data(), s.size());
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
  // The error_code overload reports failure without throwing, which matters inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nv::tls13::testutil
