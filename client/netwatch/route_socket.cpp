// The Linux stand-in for the routing socket: rtnetlink multicast groups of the network namespace
// the socket was opened in.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/netwatch/netwatch.h"

namespace nv::netwatch {

namespace {

// Closes the descriptor once nothing refers to it any more: the quit hook may still be writing
// to the wake descriptor while the reader leaves.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

bool Interesting(uint16_t type) {
  switch (type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<int> openWatchSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::Wrap("route socket", Error::FromErrno("socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Wrap("route socket", Error::FromErrno("bind", e));
  }
  return fd;
}

bool emitRouteMessages(std::span<const uint8_t> buffer, Queue& queue) {
  size_t off = 0;
  while (buffer.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buffer.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buffer.size() - off) return false;
    if (Interesting(h.nlmsg_type)) {
      queue.TrySend(Signal{});
      return true;
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step > buffer.size() - off) return false;
    off += step;
  }
  return false;
}

void readLoop(int socket, const rt::ContextPtr& quit, const QueuePtr& queue, const Emitter& emit) {
  OwnedFd sock(socket);
  // The quit hook wakes the poll below, so the reader ends at once rather than at the next
  // routing message. Without a wake descriptor, quit is looked at once a second instead.
  auto wake = std::make_shared<OwnedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::function<bool()> unhook;
  if (wake->fd >= 0) {
    unhook = quit->AfterFunc([wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
    });
  }
  std::vector<uint8_t> buf(readBufferSize);
  while (!quit->IsDone()) {
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(fds, wake->fd >= 0 ? 2 : 1, wake->fd >= 0 ? -1 : 1000);
    if ((n < 0 && errno != EINTR) || (fds[0].revents & POLLNVAL)) break;
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(sock.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // The kernel dropped notices because the socket's buffer was full: something changed.
      if (errno == ENOBUFS) {
        queue->TrySend(Signal{});
        continue;
      }
      break;
    }
    // Only the kernel speaks for the routing table.
    if (got == 0 || from.nl_pid != 0) continue;
    emit(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)), *queue);
  }
  if (unhook) unhook();
  queue->Close();
}

}  // namespace nv::netwatch
