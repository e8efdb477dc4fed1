/*
 * Gives callers a UDP socket that appears to block, built on a nonblocking descriptor: ReadFrom
 * and send try the system call first and poll only when it would block. Open resolves the address,
 * binds or connects it, and adds a pipe whose read end is part of each poll. Close sets a flag
 * under the mutex and writes one byte to that pipe, so a waiting thread wakes, loops and finds the
 * flag. Nothing reads the byte back, so the pipe stays readable and wakes every other waiter too.
 */
#include "client/udpfwd/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net/socket.h"

namespace nv::udpfwd {
namespace {

// Uses the first address the resolver returns and tries no others. passive is set for an address
// to bind and clear for one to connect to.
Result<Peer> Resolve(const std::string& address, bool passive) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  // With no host, a passive lookup yields the wildcard address; fixing the family makes that the
  // IPv4 one instead of leaving the choice to the resolver.
  if (!host && passive) hints.ai_family = AF_INET;
  std::string port = hp->second.empty() ? "0" : hp->second;
  // The resolver takes any number as a service and keeps only its low 16 bits.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    // "99999" has five digits and fails on its value; longer digit strings fail on length first,
    // before std::stoul could throw on overflow.
    return Errorf("invalid port {}", port);
  }
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) {
    return Errorf("lookup {}: {}", hp->first,
                  rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  }
  Peer p;
  std::memcpy(&p.ss, res->ai_addr, res->ai_addrlen);
  p.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return p;
}

}  // namespace

// An address of another family, such as a default Peer, gives "".
std::string Peer::String() const {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return net::JoinHostPort(host, std::to_string(port));
}

Result<std::shared_ptr<UDPSocket>> UDPSocket::Open(const std::string& address, bool connect) {
  auto addr = Resolve(address, !connect);
  if (!addr) return addr.error();
  // SOCK_NONBLOCK is what makes the read and send loops get EAGAIN and move on to poll, where
  // Close can wake them.
  int fd = ::socket(addr->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  auto* sa = reinterpret_cast<const sockaddr*>(&addr->ss);
  int rc = connect ? ::connect(fd, sa, addr->len) : ::bind(fd, sa, addr->len);
  if (rc != 0) {
    // The error is built before ::close, which may overwrite errno.
    Error e = Error::FromErrno(connect ? "connect" : "bind", errno);
    ::close(fd);
    return e;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = Error::FromErrno("pipe", errno);
    ::close(fd);
    return e;
  }
  return std::shared_ptr<UDPSocket>(new UDPSocket(fd, wake[0], wake[1]));
}

Result<std::shared_ptr<UDPSocket>> UDPSocket::Listen(const std::string& address) {
  return Open(address, false);
}

Result<std::shared_ptr<UDPSocket>> UDPSocket::Connect(const std::string& address) {
  return Open(address, true);
}

UDPSocket::~UDPSocket() {
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool UDPSocket::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

Result<size_t> UDPSocket::ReadFrom(std::span<uint8_t> buf, Peer* from) {
  for (;;) {
    // Checked on every pass, so a thread woken by Close returns here instead of reading again.
    if (closed()) return ErrClosed;
    Peer p;
    // recvfrom takes the buffer's size in len and overwrites it with the address's size, so each
    // try sets it afresh.
    p.len = sizeof p.ss;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&p.ss), &p.len);
    if (n >= 0) {
      // n may be 0: an empty datagram is valid and does not mean the end of input.
      if (from) *from = p;
      return static_cast<size_t>(n);
    }
    // A connected socket reports the peer's earlier ICMP refusal on the next read; that is news
    // about one datagram, not the end of the socket.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno != EAGAIN) return Error::FromErrno("read udp", errno);
    // If Close runs between the closed() check and this poll, its byte is already in the pipe and
    // poll returns at once. Which descriptor was ready is not examined; the next pass finds out.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

Error UDPSocket::WriteTo(std::span<const uint8_t> data, const Peer& to) { return send(data, &to); }

Error UDPSocket::Write(std::span<const uint8_t> data) { return send(data, nullptr); }

// A null to sends to the connected peer.
Error UDPSocket::send(std::span<const uint8_t> data, const Peer* to) {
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
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

Error UDPSocket::Close() {
  std::lock_guard<std::mutex> l(mu_);
  // Later calls return here, so one byte at most is ever written to the pipe.
  if (closed_) return {};
  closed_ = true;
  uint8_t one = 1;
  (void)!::write(wake_[1], &one, 1);
  return {};
}

// Asks the kernel, so a socket bound to port 0 reports the port it was actually given.
std::string UDPSocket::LocalAddr() const {
  Peer p;
  p.len = sizeof p.ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&p.ss), &p.len);
  return p.String();
}

}  // namespace nv::udpfwd
