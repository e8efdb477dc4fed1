#include "common/net/socket.h"

#include "common/net/dial_parts.h"
#include "common/net/readable_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace nv::net {

namespace {
std::string GoQuotePort(const std::string& p) { return "\"" + p + "\""; }
}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](const char* why) {
    return Errorf("address {}: {}", std::string(hp), why);
  };
  if (hp.empty()) return err("missing port in address");
  std::string host, port;
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') {
      if (end + 1 == hp.size()) return err("missing port in address");
      return err("missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    port = std::string(hp.substr(end + 2));
    if (port.find(':') != std::string::npos) return err("too many colons in address");
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return err("missing port in address");
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos) return err("too many colons in address");
    port = std::string(hp.substr(colon + 1));
  }
  return std::make_pair(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool IsIPLiteral(std::string_view s) {
  std::string h(s);
  auto pct = h.find('%');
  if (pct != std::string::npos) h = h.substr(0, pct);
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

namespace {

// Fills sockaddr for a literal IP; false for a name.
bool LiteralSockaddr(const std::string& host, int port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* in4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in4;
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  std::string h = host;
  std::string zone;
  auto pct = h.find('%');
  if (pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h = h.substr(0, pct);
  }
  if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (!zone.empty()) {
      unsigned idx = ::if_nametoindex(zone.c_str());
      if (idx == 0) idx = static_cast<unsigned>(std::strtoul(zone.c_str(), nullptr, 10));
      in6->sin6_scope_id = idx;
    }
    *len = sizeof *in6;
    return true;
  }
  return false;
}

Result<int> ParsePort(const std::string& p) {
  if (p.empty() || p.size() > 5) return Errorf("invalid port {}", GoQuotePort(p));
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Errorf("invalid port {}", GoQuotePort(p));
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return Errorf("invalid port {}", GoQuotePort(p));
  return v;
}

}  // namespace

namespace {

Result<int> ConnectOne(const SockAddr& sa, const rt::ContextPtr& ctx, const DialOptions& opts,
                       const std::string& address) {
  auto fd = OpenTCPSocket(sa, opts);
  if (!fd) return fd;
  auto fail = [&](Error e) -> Result<int> {
    ::close(*fd);
    return e;
  };
  if (::connect(*fd, sa.get(), sa.len) != 0 && errno != EINPROGRESS) {
    return fail(ConnectError(address, errno));
  }
  // Wait for the connect to finish, waking every 50 ms to notice a cancelled context.
  for (;;) {
    if (ctx->IsDone()) return fail(ConnectEnded(address, *ctx));
    int wait_ms = 50;
    if (ctx->Deadline() != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      ctx->Deadline() - std::chrono::system_clock::now())
                      .count() + 1;
      if (left < wait_ms) wait_ms = left < 1 ? 1 : static_cast<int>(left);
    }
    pollfd p{*fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno != EINTR) return fail(Error::FromErrno("poll", errno));
    if (n > 0) break;
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return fail(ConnectError(address, soerr));
  return fd;
}

}  // namespace

Result<int> OpenTCPSocket(const SockAddr& sa, const DialOptions& opts) {
  int fd = ::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetKeepAlive(fd, opts.keepalive_period);
  if (!opts.bind_device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, opts.bind_device.c_str(),
                   static_cast<socklen_t>(opts.bind_device.size())) != 0) {
    return fail(Error::FromErrno("setsockopt SO_BINDTODEVICE", errno));
  }
  if (!opts.local_ip.empty()) {
    sockaddr_storage ls;
    socklen_t ll;
    if (!LiteralSockaddr(opts.local_ip, 0, &ls, &ll)) {
      return fail(Errorf("invalid local address {}", opts.local_ip));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), ll) != 0) {
      return fail(Error::FromErrno("bind", errno));
    }
  }
  if (opts.control) {
    if (Error e = opts.control(fd)) return fail(e);
  }
  return fd;
}

Error ConnectError(const std::string& address, int err) {
  return Error::Wrap("dial tcp " + address, Error::FromErrno("connect", err));
}

Error ConnectEnded(const std::string& address, const rt::Context& ctx) {
  Error why = ctx.Err().IsKind(ErrKind::kDeadline) ? Error::WithCause("i/o timeout", ErrTimeout)
                                                   : ctx.Err();
  return Error::Wrap("dial tcp " + address, why);
}

Result<std::vector<SockAddr>> LookupTCP(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error::Wrap("dial tcp", hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return Error::Wrap("dial tcp " + address, port.error());
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;

  std::vector<SockAddr> addrs;
  SockAddr one;
  if (LiteralSockaddr(host, *port, &one.ss, &one.len)) {
    addrs.push_back(one);
    return addrs;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return Errorf("dial tcp: lookup {}: {}", host,
                  rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SockAddr sa;
    std::memcpy(&sa.ss, ai->ai_addr, ai->ai_addrlen);
    sa.len = ai->ai_addrlen;
    addrs.push_back(sa);
  }
  ::freeaddrinfo(res);
  return addrs;
}

Result<std::shared_ptr<FdConn>> DialTCP(const std::string& address, const rt::ContextPtr& ctx,
                                        const DialOptions& opts) {
  auto addrs = LookupTCP(address);
  if (!addrs) return addrs.error();
  Error last;
  for (const SockAddr& sa : *addrs) {
    auto fd = ConnectOne(sa, ctx, opts, address);
    if (!fd) {
      last = fd.error();
      if (ctx->IsDone()) break;
      continue;
    }
    auto c = FdConn::NewTCP(*fd, sa.get());
    if (!c) ::close(*fd);
    return c;
  }
  return last ? last : Errorf("dial tcp {}: no addresses", address);
}

Result<std::shared_ptr<FdConn>> DialTCPTimeout(const std::string& address, Duration timeout,
                                               const DialOptions& opts) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), timeout);
  auto r = DialTCP(address, ctx, opts);
  cancel();
  return r;
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address,
                                                         ListenFor what) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error::Wrap("listen tcp", hp.error());
  auto port = ParsePort(hp->second.empty() ? "0" : hp->second);
  if (!port) return Error::Wrap("listen tcp " + address, port.error());
  sockaddr_storage ss;
  socklen_t len;
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  if (host == "localhost") host = "127.0.0.1";
  if (!LiteralSockaddr(host, *port, &ss, &len)) return Errorf("listen tcp {}: not an IP", address);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set here once for every connection accepted, which inherits them.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetKeepAlive(fd);
  // Before listen: no connection can have been made without them. Either both or neither (a
  // socket believed cut on exit that is not would end a crashed transfer with a clean end).
  bool for_relays = false;
  if (what == ListenFor::kRelays) {
    const int unsent = int(kLocalUnsentLimit);
    const linger cut{1, 0};
    for_relays =
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) == 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &cut, sizeof cut) == 0;
    if (!for_relays) {
      const linger off{0, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 512) != 0) {
    Error e = Error::Wrap("listen tcp " + address, Error::FromErrno("bind", errno));
    ::close(fd);
    return e;
  }
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->fd_ = fd;
  l->for_relays_ = for_relays;
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0) return Error::FromErrno("eventfd", errno);
  l->spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l->local_ = SockAddrToAddr(reinterpret_cast<sockaddr*>(&ss), "tcp");
  return l;
}

TcpListener::~TcpListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  if (spare_ >= 0) ::close(spare_);
}

int TcpListener::Port() const {
  auto hp = SplitHostPort(local_.address);
  return hp ? std::atoi(hp->second.c_str()) : 0;
}

namespace {

// Closes the connections waiting on the listening socket fd (at most a burst's worth) without
// a descriptor of this process's: a child that shares this process's memory but has a copy of
// its descriptor table (as posix_spawn starts one) closes the spare there, which makes room,
// and takes them. Doing it here instead, by closing the spare and accepting, lets any thread
// that opens a descriptor in between take the freed slot; the listener then refuses no one until
// a descriptor frees up, and at a limit that connections already served hold, none ever does.
struct Refusal {
  int fd;
  int spare;
  int most;  // the connections waiting when the refusal began
  // The listener's connections come cut on exit (ListenFor::kRelays): a refusal is a clean
  // close, so the cut is turned off first.
  bool uncut;
  int refused = 0;
  int err = 0;
};

// The child, on a stack of its own: plain system calls (no library wrapper that a sanitizer
// intercepts with state of the thread it borrowed), and what it finds goes into the Refusal.
int RefuseInChild(void* arg) {
  auto* r = static_cast<Refusal*>(arg);
  ::syscall(SYS_close, r->spare);
  while (r->refused < r->most) {
    const int c = int(::syscall(SYS_accept4, r->fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (c >= 0) {
      if (r->uncut) {
        static const linger off{0, 0};
        ::syscall(SYS_setsockopt, c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      }
      ::syscall(SYS_close, c);
      r->refused++;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      r->err = errno;
      break;
    }
  }
  return 0;
}

// Closes an accepted connection that will not be served: an end of stream for its client, as
// from a listener whose connections are not cut on exit.
void CloseRefused(int c, bool uncut) {
  if (uncut) {
    const linger off{0, 0};
    (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  ::close(c);
}

// The number refused, or -1 with errno set when none was (EAGAIN: none was waiting).
int RefuseWaiting(int fd, int spare, bool uncut) {
  // Only the connections waiting now. One that comes while the child refuses is left to the
  // next accept, which serves it if the limit has lifted meanwhile: on a busy machine a child
  // that took every arrival could refuse a steady stream of clients long after descriptors
  // were free again.
  int most = 4096;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
    // For a listening socket the kernel reports its accept queue here.
    if (info.tcpi_unacked == 0) {
      errno = EAGAIN;
      return -1;
    }
    most = std::min(most, int(info.tcpi_unacked));
  }
  constexpr size_t kStack = 64 * 1024;
  std::unique_ptr<char[]> stack(new (std::nothrow) char[kStack]);
  if (!stack) {
    errno = ENOMEM;
    return -1;
  }
  Refusal r{fd, spare, most, uncut};
  // No handler of this process's may run in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: this thread goes on only once the child has ended.
  const pid_t pid =
      ::clone(RefuseInChild, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &r);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = cloneErr;
    return -1;
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (r.refused > 0) return r.refused;
  errno = r.err;
  return -1;
}

}  // namespace

Result<std::shared_ptr<FdConn>> TcpListener::TryAccept() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return ErrClosed;
    }
    // A spare lost to another thread that took its slot first is taken again once one is free.
    if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // No-delay and keepalive come with the connection: it inherits the listener's options.
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      auto conn = FdConn::NewTCP(c, reinterpret_cast<sockaddr*>(&peer));
      if (!conn) {
        CloseRefused(c, for_relays_);
      } else if (for_relays_) {
        (*conn)->InheritRelayOptions(kLocalUnsentLimit);
      }
      return conn;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
      const int out = errno;
      if (RefuseWaiting(fd_, spare_, for_relays_) > 0) return Error::FromErrno("accept", out);
      // EAGAIN: none was waiting (at the limit an accept fails whether one is or not).
      if (errno != EAGAIN) {
        // No child to be had (or the system's file table is full, which the child's own copy
        // of the spare does not relieve): the spare is given up here, for one connection.
        ::close(spare_);
        c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int again = errno;
        if (c >= 0) CloseRefused(c, for_relays_);
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (c >= 0) return Error::FromErrno("accept", out);
        if (again == EINTR || again == ECONNABORTED) continue;
        if (again != EAGAIN) return Error::FromErrno("accept", again);
      }
      return std::shared_ptr<FdConn>();  // nothing pending
    }
    if (errno != EAGAIN) {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return ErrClosed;
      return Error::FromErrno("accept", errno);
    }
    return std::shared_ptr<FdConn>();
  }
}

Result<std::shared_ptr<FdConn>> TcpListener::Accept() {
  for (;;) {
    auto c = TryAccept();
    if (!c || *c) return c;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

Error TcpListener::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Error();
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;  // never read: the event stays readable, so Accept keeps seeing it
  (void)!::write(wake_, &one, sizeof one);
  return Error();  // the descriptor itself is closed by the destructor, after Accept has left
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {
// No thread to serve it (the system's task limit): the client is refused with a reset at once,
// and the process goes on serving the next one.
void ServeOrRefuse(std::shared_ptr<FdConn> conn,
                   const std::function<void(std::shared_ptr<FdConn>)>& serve,
                   const std::function<void(const Error&)>& on_error, ShortageLog& no_thread) {
  std::shared_ptr<FdConn> held = conn;
  try {
    serve(std::move(conn));
  } catch (const std::system_error& e) {
    (void)held->Reset();
    if (on_error && no_thread.TellShortage()) {
      on_error(Error::FromErrno("accept: no thread to serve the connection, refused",
                                e.code().value()));
    }
  }
}
}  // namespace

void AcceptLoop(TcpListener& l, const rt::ContextPtr& ctx,
                const std::function<void(std::shared_ptr<FdConn>)>& serve,
                const std::function<void(const Error&)>& on_error) {
  Duration retry = Duration::zero();
  ShortageLog shortage, no_thread;
  while (!ctx->IsDone()) {
    auto c = l.Accept();
    if (c) {
      retry = Duration::zero();
      ServeOrRefuse(std::move(*c), serve, on_error, no_thread);
      continue;
    }
    if (c.error().Is(ErrClosed) || ctx->IsDone()) return;
    if (on_error && shortage.Tell(c.error())) on_error(c.error());
    if (OutOfDescriptors(c.error()) && l.CanRefuse()) continue;  // refused, not queued
    retry = retry == Duration::zero() ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
    rt::SleepCtx(ctx, retry);
  }
}

void AcceptOnWatch(TcpListener& l, const rt::ContextPtr& ctx,
                   const std::function<void(std::shared_ptr<FdConn>)>& serve,
                   const std::function<void(const Error&)>& on_error) {
  Duration retry = Duration::zero();
  ShortageLog shortage, no_thread;
  ReadableWatch& watch = ReadableWatch::Shared();
  while (!ctx->IsDone()) {
    // What stopped the burst: a failed accept (the listener closed, descriptors short), which
    // this thread tells and waits out as AcceptLoop does, off the watch.
    struct Stopped {
      rt::Event ev;
      Error err;  // written before ev fires, read after
      bool stop = false;  // the watch's own: no call after the one that failed
    };
    auto st = std::make_shared<Stopped>();
    uint64_t id = watch.WatchEach(l.Fd(), [&, st] {
      if (st->stop) return;
      // A bounded turn: the watch serves parked connections between bursts.
      for (int i = 0; i < kAcceptTurn; i++) {
        auto c = l.TryAccept();
        if (!c) {
          // Refused for want of descriptors: gone from the queue, told, and the turn goes on.
          if (OutOfDescriptors(c.error()) && l.CanRefuse() && !c.error().Is(ErrClosed)) {
            if (on_error && shortage.Tell(c.error())) on_error(c.error());
            continue;
          }
          st->stop = true;
          st->err = c.error();
          st->ev.Fire();
          return;
        }
        if (!*c) return;  // none left: the next comes with the next turn
        retry = Duration::zero();
        ServeOrRefuse(std::move(*c), serve, on_error, no_thread);
      }
    });
    if (id == 0) return AcceptLoop(l, ctx, serve, on_error);  // no watch: this thread accepts
    rt::WaitAny({&ctx->Done(), &st->ev});
    watch.Cancel(id);
    // A turn under way uses serve and this frame's state: it ends before they go.
    if (!ReadableWatch::OnWatchThread()) {
      auto turned = std::make_shared<rt::Event>();
      if (watch.Post([turned] { turned->Fire(); })) turned->Wait();
    }
    if (!st->ev.Fired()) return;  // ctx is done
    const Error err = st->err;
    if (err.Is(ErrClosed) || ctx->IsDone()) return;
    if (on_error && shortage.Tell(err)) on_error(err);
    retry = retry == Duration::zero() ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
    rt::SleepCtx(ctx, retry);
  }
}

bool OutOfDescriptors(const Error& err) {
  const int n = err.Errno();
  return n == EMFILE || n == ENFILE;
}

bool LocalShortage(const Error& err) {
  const int n = err.Errno();
  return n == EMFILE || n == ENFILE || n == ENOMEM || n == ENOBUFS;
}

bool ShortageLog::Tell(const Error& err) {
  if (!LocalShortage(err)) return true;
  return TellShortage();
}

bool ShortageLog::TellShortage() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  const bool within = in_ && now - last_ < kShortageQuiet && now - told_ < std::chrono::minutes(1);
  in_ = true;
  last_ = now;
  if (within) return false;
  told_ = now;
  return true;
}

Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> TcpPair() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  if (!l) return l.error();
  auto a = DialTCPTimeout((*l)->LocalAddr().address, std::chrono::seconds(5));
  if (!a) return a.error();
  auto b = (*l)->Accept();
  if (!b) return b.error();
  return std::make_pair(*a, *b);
}

Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error::FromErrno("socketpair", errno);
  }
  auto a = FdConn::New(sv[0]);
  auto b = FdConn::New(sv[1]);
  if (!a || !b) {
    ::close(sv[0]);
    ::close(sv[1]);
    return a ? b.error() : a.error();
  }
  return std::make_pair(*a, *b);
}

}  // namespace nv::net
