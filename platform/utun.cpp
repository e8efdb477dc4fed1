#include "platform/utun.h"

#include <fcntl.h>
#include <net/if.h>
// After net/if.h, which it must not redefine.
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace nv::platform {
namespace {

bool ValidUtunName(const std::string& name) {
  if (name.size() <= 4 || name.size() >= IFNAMSIZ || name.compare(0, 4, "utun") != 0) return false;
  for (size_t i = 4; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

const Error& ErrWoken = Error::Sentinel("utun: read woken");

Result<std::unique_ptr<Utun>> Utun::Open(const std::string& name) {
  if (!name.empty() && !ValidUtunName(name)) {
    return Error::New("Interface name must be utun[0-9]*");
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::string want = name.empty() ? "utun%d" : name;
  // ifr is zeroed, so the name stays terminated; a longer one is cut as the kernel would.
  std::memcpy(ifr.ifr_name, want.data(), std::min<size_t>(want.size(), IFNAMSIZ - 1));
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("create " + want, e);
  }
  std::string got = ifr.ifr_name;
  int index = static_cast<int>(if_nametoindex(got.c_str()));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("eventfd", e);
  }
  return std::unique_ptr<Utun>(new Utun(fd, wake, got, index));
}

Utun::Utun(int fd, int wake_fd, std::string name, int index)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), index_(index) {}

Utun::~Utun() { Close(); }

bool Utun::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  active_++;
  return true;
}

void Utun::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (--active_ == 0) idle_.notify_all();
}

net::IoResult Utun::Read(std::span<uint8_t> buf) {
  if (buf.size() < 4) return {0, Error::New("read " + name_ + ": buffer too small")};
  return ReadV(buf.first<4>(), buf.subspan(4));
}

// Both helpers run between Enter and Leave.
net::IoResult Utun::tryRead(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt) {
  for (;;) {
    if (closing_.load(std::memory_order_acquire)) return {0, ErrClosed};
    ssize_t n = ::read(fd_, pkt.data(), pkt.size());
    if (n > 0) {
      uint32_t af = (pkt[0] >> 4) == 6 ? kUtunAFInet6 : kUtunAFInet;
      hdr[0] = hdr[1] = hdr[2] = 0;
      hdr[3] = static_cast<uint8_t>(af);
      return {static_cast<size_t>(n) + 4, {}};
    }
    if (n == 0 || errno == EAGAIN) return {};
    if (errno != EINTR) return {0, Error::FromErrno("read " + name_, errno)};
  }
}

Error Utun::waitReadable(int wake_fd) {
  for (;;) {
    if (closing_.load(std::memory_order_acquire)) return ErrClosed;
    pollfd pfd[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(pfd, wake_fd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + name_, errno);
    }
    if (pfd[1].revents) return ErrClosed;
    if (pfd[0].revents) return {};
    if (pfd[2].revents) return ErrWoken;
  }
}

net::IoResult Utun::ReadV(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt, int wake_fd) {
  if (!Enter()) return {0, ErrClosed};
  net::IoResult res;
  // Read first and wait only when the queue is empty: under load every read finds a packet,
  // and a poll per packet would double the system calls.
  for (;;) {
    res = tryRead(hdr, pkt);
    if (res.n > 0 || res.err) break;
    if ((res.err = waitReadable(wake_fd))) break;
  }
  Leave();
  return res;
}

net::IoResult Utun::TryReadV(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt) {
  if (!Enter()) return {0, ErrClosed};
  auto res = tryRead(hdr, pkt);
  Leave();
  return res;
}

Error Utun::WaitReadable(int wake_fd) {
  if (!Enter()) return ErrClosed;
  Error err = waitReadable(wake_fd);
  Leave();
  return err;
}

net::IoResult Utun::Write(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return {0, Error::FromErrno("write " + name_, EINVAL)};
  return WriteV(frame.first<4>(), frame.subspan(4));
}

net::IoResult Utun::WriteV(std::span<const uint8_t, 4> hdr, std::span<const uint8_t> pkt) {
  if (!Enter()) return {0, ErrClosed};
  net::IoResult res;
  uint32_t af = (uint32_t(hdr[0]) << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
  if (pkt.empty()) {
    res.err = Error::FromErrno("write " + name_, EINVAL);
  } else if (af != kUtunAFInet && af != kUtunAFInet6) {
    res.err = Error::FromErrno("write " + name_, EAFNOSUPPORT);
  } else {
    ssize_t n;
    do {
      n = ::write(fd_, pkt.data(), pkt.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      res.err = Error::FromErrno("write " + name_, errno);
    } else {
      res.n = static_cast<size_t>(n) + 4;
    }
  }
  Leave();
  return res;
}

Error Utun::Close() {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return close_err_;
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  idle_.wait(l, [&] { return active_ == 0; });
  if (::close(fd_) != 0) close_err_ = Error::FromErrno("close " + name_, errno);
  ::close(wake_fd_);
  return close_err_;
}

}  // namespace nv::platform
