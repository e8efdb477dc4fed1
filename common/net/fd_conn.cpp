#include "common/net/fd_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "common/net/readable_watch.h"
#include "common/rt/clock.h"

namespace nv::net {

namespace {

// An eventfd rather than a pipe: one descriptor instead of two, which matters when a busy client
// runs close to its descriptor limit. Created close-on-exec atomically, so no
// child process can inherit it.

Error SignalFd(int fd) {
  static const uint64_t kOne = 1;
  for (;;) {
    ssize_t n = ::write(fd, &kOne, sizeof kOne);
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Error();  // already pending: the waiter will wake anyway
    return Error::FromErrno("write wake event", errno);
  }
}

// Closes a descriptor that the shared watch may have kept disarmed registrations of (watched).
int CloseFd(int fd, bool watched) {
  if (watched) ReadableWatch::Shared().Forget(fd);
  return ::close(fd);
}

void CloseWake(std::atomic<int>* fd) {
  if (int w = fd->exchange(-1); w >= 0) ::close(w);
}

}  // namespace

Addr SockAddrToAddr(const sockaddr* sa, const char* network) {
  char ip[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return {network, std::string(ip) + ":" + std::to_string(ntohs(in->sin_port))};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host(ip);
    if (in6->sin6_scope_id != 0) host += "%" + std::to_string(in6->sin6_scope_id);
    return {network, "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port))};
  }
  return {network, ""};
}

Result<std::shared_ptr<FdConn>> FdConn::New(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return Error::Wrap(fmt::format("set nonblocking mode for fd {}", fd),
                       Error::FromErrno("fcntl", errno));
  }
  std::shared_ptr<FdConn> c(new FdConn());
  c->fd_ = fd;
  int type = 0;
  socklen_t type_len = sizeof type;
  c->is_socket_ = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0;
  c->is_stream_ = c->is_socket_ && type == SOCK_STREAM;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    c->remote_ = SockAddrToAddr(reinterpret_cast<sockaddr*>(&ss), "tcp");
  } else {
    c->remote_ = {"tcp", ""};
  }
  return c;
}

Result<std::shared_ptr<FdConn>> FdConn::NewTCP(int fd, const sockaddr* peer) {
  std::shared_ptr<FdConn> c(new FdConn());
  c->fd_ = fd;
  c->is_socket_ = true;
  c->is_stream_ = true;
  c->remote_ = SockAddrToAddr(peer, "tcp");
  return c;
}

Addr FdConn::LocalAddr() const {
  std::lock_guard<std::mutex> l(mu_);
  if (local_known_) return local_;
  local_ = {"tcp", ""};
  // Once closed, the number may already name another descriptor.
  if (closed_.load()) return local_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ = SockAddrToAddr(reinterpret_cast<sockaddr*>(&ss), "tcp");
  }
  local_known_ = true;
  return local_;
}

FdConn::~FdConn() { Close(); }

namespace {

int64_t ToNs(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t NowNs() { return ToNs(std::chrono::system_clock::now()); }

}  // namespace

// The loads and stores of closed_, the deadlines and waiting_ that decide whether a waiter must
// be woken are sequentially consistent: a setter stores its deadline (or closed_) and then looks
// for a waiter, a waiter stores its presence and then reads the deadline, so one of the two
// always sees the other, and a setter that finds no waiter may skip the wake-up.
Error FdConn::CheckDeadline(bool read) const {
  if (closed_.load()) return ErrClosed;
  int64_t until = (read ? read_until_ : write_until_).load();
  if (until != 0 && until <= NowNs()) return ErrTimeout;
  return Error();
}

Error FdConn::WakeWaiting(int dirs) {
  bool anyone = false;
  for (int dir = 0; dir < 2; ++dir) {
    if (!(dirs & (1 << dir))) continue;
    wakes_[dir].fetch_add(1);
    anyone = anyone || waiting_[dir].load();
  }
  // A waiter made the event before it said it was there (Wake).
  return anyone ? SignalFd(wake_.load()) : Error();
}

// Under rmu_ or wmu_, which Close takes before it closes the event: made by the first waiter,
// since most connections (those that park on the watch) never have one wait.
Error FdConn::Wake(int* out) {
  int w = wake_.load();
  if (w < 0) {
    w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return Error::FromErrno("eventfd", errno);
    int none = -1;
    // Both directions' waiters may make one at once: the first stays.
    if (!wake_.compare_exchange_strong(none, w)) {
      ::close(w);
      w = none;
    }
  }
  *out = w;
  return Error();
}

void FdConn::TookWake(int dir) {
  uint64_t drain;  // one read empties the counter, however many signals it holds
  const int w = wake_.load();
  (void)!::read(w, &drain, sizeof drain);
  const int other = 1 - dir;
  if (waiting_[other].load() && wakes_[other].load() != seen_[other].load()) {
    (void)SignalFd(w);
  }
}

namespace {

// Marks a direction's waiter as present for as long as it may poll.
class Waiting {
 public:
  explicit Waiting(std::atomic<bool>& w) : w_(w) { w_.store(true); }
  ~Waiting() { w_.store(false); }

 private:
  std::atomic<bool>& w_;
};

}  // namespace

Error FdConn::WaitFd(bool read) {
  const int dir = read ? 0 : 1;
  const std::atomic<int64_t>& until_ns = read ? read_until_ : write_until_;
  int wake;
  if (closed_.load()) return ErrClosed;
  if (Error e = Wake(&wake)) return e;
  Waiting present(waiting_[dir]);
  for (;;) {
    // The wake event is polled too: a deadline change or Close after this point signals it
    // (and counts the signal in wakes_, which a waiter of the other direction that drains it
    // compares with seen_), so the timeout computed here can never be stale for long.
    seen_[dir].store(wakes_[dir].load());
    if (closed_.load()) return ErrClosed;
    int timeout_ms = -1;
    if (int64_t until = until_ns.load(); until != 0) {
      int64_t left = until - NowNs();
      if (left <= 0) return ErrTimeout;
      int64_t ms = (left + 999'999) / 1'000'000;  // round up
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd_, static_cast<short>(read ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    if (n == 0) continue;  // timed out: the deadline check above decides
    if (fds[1].revents & POLLIN) {
      TookWake(dir);
      continue;  // re-check deadline and closed state
    }
    if (fds[0].revents & POLLNVAL) return Error::FromErrno("poll", EBADF);
    if (fds[0].revents) return Error();
  }
}

// One read of what is there, under rmu_: *again when the socket had nothing (EAGAIN).
IoResult FdConn::ReadLocked(std::span<uint8_t> buf, bool* again, int flags) {
  *again = false;
  if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
  for (;;) {
    if (Error e = CheckDeadline(true)) return {0, e};
    ssize_t n = is_socket_ ? ::recv(fd_, buf.data(), buf.size(), flags)
                           : ::read(fd_, buf.data(), buf.size());
    int err = errno;
    if (closed_.load(std::memory_order_acquire)) {
      return {n > 0 ? static_cast<size_t>(n) : 0, ErrClosed};
    }
    if (n > 0 || (n == 0 && buf.empty())) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEOF};
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      *again = true;
      return {};
    }
    if (err == ETIMEDOUT) return {0, ErrTimeout};
    return {0, Error::FromErrno("read", err)};
  }
}

IoResult FdConn::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> rl(rmu_);
  for (;;) {
    bool again;
    IoResult r = ReadLocked(buf, &again, 0);
    if (!again) return r;
    if (Error e = WaitFd(true)) return {0, e};
  }
}

IoResult FdConn::TryRead(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> rl(rmu_);
  bool again;
  return ReadLocked(buf, &again, 0);
}

IoResult FdConn::TryPeek(std::span<uint8_t> buf) {
  if (!is_socket_) return {0, Error::New("peek: not a socket")};
  std::lock_guard<std::mutex> rl(rmu_);
  bool again;
  return ReadLocked(buf, &again, MSG_PEEK);
}

Error FdConn::WaitReadable() {
  std::lock_guard<std::mutex> rl(rmu_);
  if (Error e = CheckDeadline(true)) return e;
  return WaitFd(true);
}

bool FdConn::NotifyReadable(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.load(std::memory_order_acquire) || read_until_.load() != 0) return false;
  watch_ = ReadableWatch::Shared().Watch(fd_, std::move(ready));
  if (watch_ != 0) watched_.store(true);
  return watch_ != 0;
}

bool FdConn::NotifyFailed(std::function<void()> failed) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.load(std::memory_order_acquire) || fail_watch_ != 0 || !is_socket_) return false;
  fail_watch_ = ReadableWatch::Shared().WatchError(fd_, std::move(failed));
  if (fail_watch_ != 0) watched_.store(true);
  return fail_watch_ != 0;
}

bool FdConn::NotifyWritable(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.load(std::memory_order_acquire) || write_until_.load() != 0) return false;
  wwatch_ = ReadableWatch::Shared().WatchWritable(fd_, std::move(ready));
  if (wwatch_ != 0) watched_.store(true);
  return wwatch_ != 0;
}

IoResult FdConn::TryWrite(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> wl(wmu_);
  if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
  size_t done = 0;
  while (done < buf.size()) {
    if (Error e = CheckDeadline(false)) return {done, e};
    ssize_t n = is_socket_
                    ? ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                    : ::write(fd_, buf.data() + done, buf.size() - done);
    int err = errno;
    if (closed_.load(std::memory_order_acquire)) {
      return {done + (n > 0 ? static_cast<size_t>(n) : 0), ErrClosed};
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {done, Error::New("write: eof")};
    if (err == EINTR) continue;
    if (err == EAGAIN) return {done, Error()};  // full: the caller waits for room
    if (err == ETIMEDOUT) return {done, ErrTimeout};
    return {done, Error::FromErrno("write", err)};
  }
  return {done, Error()};
}

bool FdConn::WritableWithin(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> l(wmu_);
  return ReadyWithin(1, wait);
}

// Called without mu_ (the waiter's callback may take its own locks), before the descriptor can
// be closed: the watch is done with it when this returns.
void FdConn::FireWatch(uint64_t id) {
  if (id != 0) ReadableWatch::Shared().Fire(id);
}

IoResult FdConn::Write(std::span<const uint8_t> buf) {
  iovec iov{const_cast<uint8_t*>(buf.data()), buf.size()};
  return WriteVec(&iov, 1, buf.size());
}

IoResult FdConn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  auto whole = Adjacent(parts);
  if (!whole) return WriteScattered(parts);
  if (whole->empty()) return {0, Error()};
  return Write(*whole);
}

// Scattered parts (a frame header beside a payload that lives elsewhere) go out with one
// system call as well, so the peer wakes once for the frame instead of once for its header.
IoResult FdConn::WriteScattered(std::span<const std::span<const uint8_t>> parts) {
  constexpr size_t kMaxParts = 16;
  if (parts.size() > kMaxParts) return StreamConn::WriteGather(parts);
  iovec iov[kMaxParts];
  size_t count = 0, total = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    iov[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
    total += part.size();
  }
  return WriteVec(iov, count, total);
}

// Writes all `total` bytes of iov[0..count) under the write lock; a lone part goes out with a
// plain send, which is what nearly every write is.
IoResult FdConn::WriteVec(iovec* iov, size_t count, size_t total) {
  std::lock_guard<std::mutex> wl(wmu_);
  if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
  size_t done = 0, first = 0;
  while (done < total) {
    if (Error e = CheckDeadline(false)) return {done, e};
    ssize_t n;
    if (count - first == 1) {
      n = is_socket_ ? ::send(fd_, iov[first].iov_base, iov[first].iov_len, MSG_NOSIGNAL)
                     : ::write(fd_, iov[first].iov_base, iov[first].iov_len);
    } else {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      n = is_socket_ ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL)
                     : ::writev(fd_, iov + first, static_cast<int>(count - first));
    }
    int err = errno;
    if (closed_.load(std::memory_order_acquire)) {
      return {done + (n > 0 ? static_cast<size_t>(n) : 0), ErrClosed};
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        size_t k = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + k;
        iov[first].iov_len -= k;
        left -= k;
        if (iov[first].iov_len == 0) first++;
      }
      continue;
    }
    if (n == 0) return {done, Error::New("write: eof")};
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (Error e = WaitFd(false)) return {done, e};
      continue;
    }
    if (err == ETIMEDOUT) return {done, ErrTimeout};
    return {done, Error::FromErrno("write", err)};
  }
  return {done, Error()};
}

Error FdConn::SetDeadlines(bool read, bool write, Time t) {
  uint64_t watch = 0, wwatch = 0;
  Error err = SetDeadlinesLocked(read, write, t, &watch, &wwatch);
  FireWatch(watch);
  FireWatch(wwatch);
  return err;
}

Error FdConn::SetDeadlinesLocked(bool read, bool write, Time t, uint64_t* watch, uint64_t* wwatch) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.load()) return ErrClosed;
  const int64_t ns = t == kNoDeadline ? 0 : ToNs(t);
  // A waiter needs waking only when its deadline comes sooner: one pushed later (a read-idle
  // timeout refreshed on every frame) is found when the earlier timeout expires and the wait
  // re-checks, which spares a signal and a wake-up per frame.
  auto sooner = [ns](int64_t old) { return ns != 0 && (old == 0 || ns < old); };
  Error er, ew;
  if (read) {
    int64_t old = read_until_.exchange(ns);
    if (sooner(old)) er = WakeWaiting(1);
    // The waiter goes back to a blocking wait, which keeps deadlines.
    if (ns != 0) *watch = std::exchange(watch_, 0);
  }
  if (write) {
    int64_t old = write_until_.exchange(ns);
    if (sooner(old)) ew = WakeWaiting(2);
    if (ns != 0) *wwatch = std::exchange(wwatch_, 0);
  }
  if (er && ew) return Error::WithCause(er.Message() + "\n" + ew.Message(), er);
  return er ? er : ew;
}

int FdConn::Shut(int how) {
  uint64_t watch = 0, wwatch = 0, fail_watch = 0;
  int shut_err = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_.store(true);
    fail_watch = std::exchange(fail_watch_, 0);
  }
  // Out of the watch before the shutdown below, which would otherwise report a hang-up to it:
  // a wake-up of the watch's thread per connection, for a failure no one is waiting for any
  // more. (Without mu_: what the watch drops may release the last hold on this connection's
  // owner.)
  if (fail_watch != 0) ReadableWatch::Shared().Cancel(fail_watch);
  // A close follows at once (SHUT_RDWR, or a reset): it sends the end itself, and no thread is
  // left inside a call on the descriptor by then (the waiters are woken below, and the close
  // waits for them), so neither a shutdown nor taking the watches out of the set is needed.
  const bool closing = how == SHUT_RDWR || how < 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (how >= 0 && cut_if_left_open_.exchange(false)) {
      // An end the owner chose: the peer reads what was sent, then the end of stream.
      linger off{0, 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    if (how >= 0 && !closing && ::shutdown(fd_, how) != 0) shut_err = errno;
    watch = std::exchange(watch_, 0);
    wwatch = std::exchange(wwatch_, 0);
    (void)WakeWaiting(3);
  }
  if (closing) {
    if (watch != 0) ReadableWatch::Shared().FireBeforeClose(watch);
    if (wwatch != 0) ReadableWatch::Shared().FireBeforeClose(wwatch);
  } else {
    FireWatch(watch);
    FireWatch(wwatch);
  }
  // Waits until the Read and the Write in progress (woken above) have returned; every later one
  // finds the FdConn closed under these locks.
  std::scoped_lock io(rmu_, wmu_);
  CloseWake(&wake_);
  return shut_err;
}

Error FdConn::Close() {
  close_once_.Do([this] {
    Shut(SHUT_RDWR);
    if (fd_ >= 0 && CloseFd(fd_, watched_.load()) != 0) {
      close_err_ = Error::FromErrno("close", errno);
    }
  });
  return close_err_;
}

void FdConn::CutIfLeftOpen(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.load() || !is_socket_ || cut_if_left_open_.load() == on) return;
  linger l0{on ? 1 : 0, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l0, sizeof l0) == 0) cut_if_left_open_.store(on);
}

void FdConn::LimitUnsent(size_t limit) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.load() || !is_socket_ || unsent_limit_.load() == limit) return;
  const int v = int(limit);
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0) {
    unsent_limit_.store(limit);
  }
}

void FdConn::InheritRelayOptions(size_t unsent_limit) {
  unsent_limit_.store(unsent_limit);
  cut_if_left_open_.store(true);
}

Error FdConn::Reset() {
  close_once_.Do([this] {
    // A socket that is cut on exit already resets on its close.
    if (fd_ >= 0 && is_socket_ && !cut_if_left_open_.load()) {
      linger l{1, 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // No shutdown first: it would send the end of stream that the reset is there to withhold.
    Shut(-1);
    if (fd_ >= 0 && CloseFd(fd_, watched_.load()) != 0) {
      close_err_ = Error::FromErrno("close", errno);
    }
  });
  return close_err_;
}

namespace {

// A socket closed by its owner while the peer may still be reading what was sent last. It waits
// for the peer's end of stream, dropping what comes before it, and closes the descriptor then;
// it gives up `limit` after the peer took the last byte of the send queue, or kLingerMax after
// the start. No thread waits: the shared readable watch calls it when input comes and when its
// timer ticks.
class Lingerer : public std::enable_shared_from_this<Lingerer> {
 public:
  // Takes fd (already shut for writing) in every case.
  static void Start(int fd, std::chrono::milliseconds limit, bool watched) {
    if (Drain(fd)) {
      CloseFd(fd, watched);
      return;
    }
    // Each one holds a descriptor for as long as the peer decides; beyond a share of the
    // limit a close is abrupt, so that no peer that neither reads nor ends can leave the
    // process without descriptors for new connections.
    if (!Admit()) {
      CloseFd(fd, watched);
      return;
    }
    std::shared_ptr<Lingerer> l(new Lingerer(fd, limit));
    std::lock_guard<std::mutex> g(l->mu_);
    l->WatchInput();
    if (!l->done_) l->StartTicks();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Lingering closes at once take at most an eighth of the descriptor limit. The limit is read
  // again once a second at most: it moves only when the process raises it, near its start.
  static bool Admit() {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now().time_since_epoch()).count();
    int64_t bound = bound_.load(std::memory_order_relaxed);
    if (now - boundAt_.load(std::memory_order_relaxed) >= 1000 || bound == 0) {
      rlimit rl{};
      bound = 4096;
      if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        bound = int64_t(std::max<rlim_t>(8, rl.rlim_cur / 8));
      }
      bound_.store(bound, std::memory_order_relaxed);
      boundAt_.store(now, std::memory_order_relaxed);
    }
    int n = live_.load(std::memory_order_relaxed);
    do {
      if (n >= bound) return false;
    } while (!live_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }

  Lingerer(int fd, std::chrono::milliseconds limit)
      : fd_(fd),
        limit_(limit),
        tick_(std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(10),
                                                    std::chrono::seconds(1))),
        start_(Clock::now()),
        busy_(start_) {}

  // Reads what is there without waiting; true once the stream has ended (or failed). A peer
  // that keeps sending gets a turn of at most 1 MiB: the watch thread serves others too.
  static bool Drain(int fd) {
    uint8_t buf[16384];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    return false;
  }

  void WatchInput() {
    input_ = ReadableWatch::Shared().Watch(fd_, [self = shared_from_this()] {
      std::lock_guard<std::mutex> g(self->mu_);
      self->input_ = 0;
      if (self->done_) return;
      if (Drain(self->fd_)) {
        self->Finish();
      } else {
        self->WatchInput();
      }
    });
    if (input_ == 0) Finish();
  }

  // The send queue is looked at on the process's timer service: most lingering closes end
  // (the peer's end of stream) before the first tick, and a timer of their own would cost a
  // descriptor and its set-up each.
  void StartTicks() {
    timer_ = rt::SystemClock().AfterFunc(tick_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Tick();
    });
  }

  void Tick() {
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return;
    const auto now = Clock::now();
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0) busy_ = now;
    if (now - busy_ >= limit_ || now - start_ >= kLingerMax) {
      Finish();
    } else {
      timer_->Reset(tick_);
    }
  }

  // Under mu_, from the input watch (which has taken itself out already) or a tick: the input
  // watch is cancelled before the descriptor goes. The caller holds a reference of its own.
  void Finish() {
    done_ = true;
    ReadableWatch::Shared().Cancel(std::exchange(input_, 0));
    if (timer_) timer_->Stop();
    CloseFd(fd_, true);
    live_.fetch_sub(1, std::memory_order_relaxed);
  }

  static inline std::atomic<int> live_{0};
  static inline std::atomic<int64_t> bound_{0}, boundAt_{0};

  std::mutex mu_;
  const int fd_;
  const std::chrono::milliseconds limit_, tick_;
  const Clock::time_point start_;
  Clock::time_point busy_;  // when the send queue last held bytes the peer had not taken
  uint64_t input_ = 0;
  rt::TimerPtr timer_;
  bool done_ = false;
};

}  // namespace

Error FdConn::CloseLingering(std::chrono::milliseconds limit) {
  close_once_.Do([this, limit] {
    const int shut_err = Shut(SHUT_WR);
    if (fd_ < 0) return;
    // Only a connected stream socket can wait for its peer's end; a reset one closes at once.
    if (!is_stream_ || shut_err != 0) {
      if (CloseFd(fd_, watched_.load()) != 0) close_err_ = Error::FromErrno("close", errno);
      return;
    }
    Lingerer::Start(fd_, limit, watched_.load());
  });
  return close_err_;
}

Error FdConn::CloseWrite() {
  std::lock_guard<std::mutex> l(wmu_);
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  if (::shutdown(fd_, SHUT_WR) != 0) return Error::FromErrno("shutdown", errno);
  return Error();
}

bool FdConn::ReadPending() {
  std::lock_guard<std::mutex> l(rmu_);
  if (closed_.load(std::memory_order_acquire) || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool FdConn::ReadableWithin(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> l(rmu_);
  return ReadyWithin(0, wait);
}

bool FdConn::ReadyWithin(int dir, std::chrono::milliseconds wait) {
  const int64_t until = NowNs() + static_cast<int64_t>(wait.count()) * 1'000'000;
  int wake;
  // Closed: the Read or Write tells; without an event to wait with, so does it.
  if (closed_.load() || Wake(&wake)) return true;
  Waiting present(waiting_[dir]);
  for (;;) {
    seen_[dir].store(wakes_[dir].load());
    // Closed, or a deadline of this direction passed (its Read or Write fails at once): the
    // Read or Write tells.
    if (CheckDeadline(dir == 0) || fd_ < 0) return true;
    int64_t left = until - NowNs();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd_, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>((left + 999'999) / 1'000'000));
    if (n < 0 && errno != EINTR) return true;
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      // A Close or a deadline change: drained here as WaitFd would, then re-checked.
      TookWake(dir);
      continue;
    }
    return true;
  }
}

namespace {

// The probe count a new TCP socket starts with (read once; -1 when unknown).
int SystemKeepAliveProbes() {
  static const int n = [] {
    int v = -1;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_keepalive_probes", "re")) {
      if (std::fscanf(f, "%d", &v) != 1) v = -1;
      std::fclose(f);
    }
    return v;
  }();
  return n;
}

}  // namespace

void SetKeepAlive(int fd, Duration period) {
  int one = 1, idle = kKeepAliveIdleSeconds, intvl = kKeepAliveIntervalSeconds,
      cnt = kKeepAliveProbes;
  if (period > Duration::zero()) {
    idle = intvl =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  }
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  // The kernel's own count is most often the same: a socket starts with it.
  if (cnt != SystemKeepAliveProbes()) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

Error ProtectFd(int fd, const ProtectFn& protect_fn) {
  if (protect_fn) {
    bool ok = protect_fn(fd);
    log::Printf("norvane-debug: protect adopted fd={} ok={}", fd, ok ? "true" : "false");
    if (!ok) return Errorf("protect adopted fd {} failed", fd);
  }
  int one = 1;
  SetKeepAlive(fd);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Error();
}

Result<StreamConnPtr> ConnFromFd(int fd) {
  if (fd < 0) return Errorf("invalid fd {}", fd);
  auto c = FdConn::New(fd);
  if (!c) return c.error();
  return StreamConnPtr(std::move(*c));
}

Result<StreamConnPtr> DialPlatform(const DialFn& dial_fn, const ProtectFn& protect_fn,
                                   const std::string& address) {
  if (!dial_fn) return StreamConnPtr();
  int fd = dial_fn(address);
  if (fd < 0) return Errorf("platform socket for {}: fd {}", address, fd);
  if (Error e = ProtectFd(fd, protect_fn)) {
    ::close(fd);
    return e;
  }
  auto c = ConnFromFd(fd);
  if (!c) ::close(fd);
  return c;
}

}  // namespace nv::net
