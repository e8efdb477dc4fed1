/*
 * Sends and receives UDP datagrams over a non-blocking socket, either bound to a local address or
 * connected to one peer. Reads and waiting sends try the system call first and poll only when it
 * would block. That poll also watches a pipe, into which Close and SetReadDeadline write a byte,
 * so another thread can interrupt a wait. The mutex guards the closed flag and the read deadline,
 * never the socket calls themselves. IPv4 addresses are mapped on the way into an IPv6 socket and
 * unmapped on the way out, so callers see plain IPv4.
 */
#include "common/net/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/net/socket.h"
#include "common/rt/clock.h"

namespace nv::net {
namespace {

// Takes the first result of the lookup; later ones are not tried. passive asks for an address to
// bind rather than one to send to.
Result<UDPAddr> Resolve(const std::string& address, bool passive) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  // An empty host to bind, as in ":53", means the IPv4 wildcard; IPv6 has to be asked for with
  // "[::]".
  if (!host && passive) hints.ai_family = AF_INET;
  // Port 0 lets a bind pick a free port.
  std::string port = hp->second.empty() ? "0" : hp->second;
  // The resolver takes any number as a service and keeps only its low 16 bits.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    // The length is tested first, so stoul never sees a number too long for it: "65536" fails by
    // value, "100000" by length.
    return Errorf("invalid port {}", port);
  }
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) {
    return Errorf("lookup {}: {}", hp->first,
                  rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  }
  UDPAddr p;
  std::memcpy(&p.ss, res->ai_addr, res->ai_addrlen);
  p.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return p;
}

// An IPv4-mapped IPv6 address as the plain IPv4 address it stands for.
void Unmap(UDPAddr& p) {
  if (p.ss.ss_family != AF_INET6) return;
  auto* a6 = reinterpret_cast<const sockaddr_in6*>(&p.ss);
  if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return;
  // Built apart and copied back at the end, because a6 points into p.ss, which is cleared before
  // the copy.
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = a6->sin6_port;
  std::memcpy(&a4.sin_addr, &a6->sin6_addr.s6_addr[12], 4);
  p.ss = {};
  std::memcpy(&p.ss, &a4, sizeof a4);
  p.len = sizeof a4;
}

// An IPv4 destination in the form a dual-stack IPv6 socket sends to.
UDPAddr Mapped(const UDPAddr& p) {
  if (p.ss.ss_family != AF_INET) return p;
  auto* a4 = reinterpret_cast<const sockaddr_in*>(&p.ss);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = a4->sin_port;
  a6.sin6_addr.s6_addr[10] = 0xff;
  a6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a6.sin6_addr.s6_addr[12], &a4->sin_addr, 4);
  UDPAddr m;
  std::memcpy(&m.ss, &a6, sizeof a6);
  m.len = sizeof a6;
  return m;
}

}  // namespace

// Given by TryWriteTo alone, when the datagram was not queued; the socket stays usable.
const Error& ErrWouldBlock = Error::Sentinel("write udp: send buffer full");

Result<UDPAddr> ResolveUDPAddr(const std::string& address) {
  auto p = Resolve(address, false);
  // Gives a mapped literal the same form as the sender addresses ReadFrom reports.
  if (p) Unmap(*p);
  return p;
}

std::string UDPAddr::IP() const {
  // Zeroed so that an address of any other family, such as an unset one, comes out as an empty
  // string, which String relies on.
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, host,
                sizeof host);
  }
  return host;
}

int UDPAddr::Port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string UDPAddr::String() const {
  std::string ip = IP();
  if (ip.empty()) return "";
  return JoinHostPort(ip, std::to_string(Port()));
}

// Shared by Listen and Connect. Until the socket object exists, each failure path has to close fd
// itself, and errno is saved before that close can change it.
Result<std::shared_ptr<UDPSocket>> UDPSocket::Open(const std::string& address, bool connect) {
  auto addr = Resolve(address, !connect);
  if (!addr) return addr.error();
  int fd = ::socket(addr->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  if (addr->ss.ss_family == AF_INET6 && !connect) {
    // "[::]" takes IPv4 senders too; they arrive as mapped addresses and are unmapped on read.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  auto* sa = reinterpret_cast<const sockaddr*>(&addr->ss);
  int rc = connect ? ::connect(fd, sa, addr->len) : ::bind(fd, sa, addr->len);
  if (rc != 0) {
    Error e = Error::FromErrno(connect ? "connect" : "bind", errno);
    ::close(fd);
    return e;
  }
  int wake[2];
  // Non-blocking, so a wake-up written while the mutex is held cannot stall on a full pipe; the
  // bytes already in it wake a poll just as well.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = Error::FromErrno("pipe", errno);
    ::close(fd);
    return e;
  }
  return std::shared_ptr<UDPSocket>(new UDPSocket(fd, addr->ss.ss_family, wake[0], wake[1]));
}

Result<std::shared_ptr<UDPSocket>> UDPSocket::Listen(const std::string& address) {
  return Open(address, false);
}

Result<std::shared_ptr<UDPSocket>> UDPSocket::Connect(const std::string& address) {
  return Open(address, true);
}

// The descriptors are closed here and not in Close, so a thread still inside poll or recvfrom
// cannot end up on a number reused for another file.
UDPSocket::~UDPSocket() {
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool UDPSocket::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

Time UDPSocket::readDeadline() const {
  std::lock_guard<std::mutex> l(mu_);
  return readDeadline_;
}

void UDPSocket::SetReadDeadline(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  readDeadline_ = t;
  // Wakes a read in progress so that it looks at the new deadline.
  uint8_t one = 1;
  (void)!::write(wake_[1], &one, 1);
}

// Returns one datagram per call, cut to buf if it is longer. from may be null. The deadline is
// looked at only when nothing is queued, so a datagram already here is returned even after it has
// passed.
Result<size_t> UDPSocket::ReadFrom(std::span<uint8_t> buf, UDPAddr* from) {
  for (;;) {
    if (closed()) return ErrClosed;
    UDPAddr p;
    p.len = sizeof p.ss;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&p.ss), &p.len);
    // 0 is an empty datagram, not an end of stream.
    if (n >= 0) {
      if (from) {
        Unmap(p);
        *from = p;
      }
      return static_cast<size_t>(n);
    }
    // A connected socket reports the peer's earlier ICMP refusal on the next read; that is news
    // about one datagram, not the end of the socket.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno != EAGAIN) return Error::FromErrno("read udp", errno);
    int timeout = -1;
    if (Time dl = readDeadline(); dl != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock_t::now());
      if (left.count() <= 0) return ErrTimeout;
      // The cast above drops fractions, so one millisecond is added to keep poll from ending
      // early: 1.9 ms left becomes 1, then 2. The cap keeps the value within an int; a longer wait
      // just goes round the loop again.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A timeout is not reported here: the loop reads once more, and only then finds the deadline
    // passed.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
    if (fds[1].revents & POLLIN) {
      // Drain the wake-up of a deadline change; a Close leaves its byte for the other readers.
      if (!closed()) {
        uint8_t b[16];
        (void)!::read(wake_[0], b, sizeof b);
      }
    }
  }
}

Error UDPSocket::WriteTo(std::span<const uint8_t> data, const UDPAddr& to) {
  return send(data, &to, true);
}

Error UDPSocket::TryWriteTo(std::span<const uint8_t> data, const UDPAddr& to) {
  return send(data, &to, false);
}

Error UDPSocket::Write(std::span<const uint8_t> data) { return send(data, nullptr, true); }

// A null dest sends to the connected peer. With wait false a full buffer gives ErrWouldBlock at
// once; with wait true only room, Close or an error ends the wait, as no write deadline exists.
Error UDPSocket::send(std::span<const uint8_t> data, const UDPAddr* dest, bool wait) {
  UDPAddr mapped;
  const UDPAddr* to = dest;
  // An IPv6 socket does not take an IPv4 sockaddr. mapped is declared outside the block because to
  // points at it through every retry.
  if (dest && family_ == AF_INET6 && dest->ss.ss_family == AF_INET) {
    mapped = Mapped(*dest);
    to = &mapped;
  }
  for (;;) {
    if (closed()) return ErrClosed;
    ssize_t n = to ? ::sendto(fd_, data.data(), data.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to->ss), to->len)
                   : ::send(fd_, data.data(), data.size(), 0);
    if (n >= 0) return {};
    // A full send buffer waits for room rather than failing a datagram burst; an earlier ICMP
    // refusal reported here concerns a datagram already gone.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno != EAGAIN) return Error::FromErrno("write udp", errno);
    if (!wait) return ErrWouldBlock;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

// Ends reads and waiting sends with ErrClosed. The flag is set under the mutex before the byte is
// written, so a woken thread finds it set. A second call does nothing.
Error UDPSocket::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return {};
  closed_ = true;
  uint8_t one = 1;
  (void)!::write(wake_[1], &one, 1);
  return {};
}

std::string UDPSocket::LocalAddr() const {
  UDPAddr p;
  p.len = sizeof p.ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&p.ss), &p.len);
  Unmap(p);
  return p.String();
}

int UDPSocket::LocalPort() const {
  UDPAddr p;
  p.len = sizeof p.ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&p.ss), &p.len);
  // No unmapping needed: Port reads either family, and a mapped address keeps the same port.
  return p.Port();
}

}  // namespace nv::net
