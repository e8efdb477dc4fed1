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
#include <cstdlib>
#include <cstring>

// Newer than some kernel headers this builds against.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace nv::platform {
namespace {

bool ValidUtunName(const std::string& name) {
  if (name.size() <= 4 || name.size() >= IFNAMSIZ || name.compare(0, 4, "utun") != 0) return false;
  for (size_t i = 4; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool OffloadWanted() {
  const char* e = std::getenv("NV_TUN_OFFLOAD");
  return !(e && std::strcmp(e, "0") == 0);
}

// Checksum and TCP segmentation, with UDP segmentation where the kernel has it. False when the
// kernel takes none of them: it then hands over plain packets behind a header of zeros.
bool EnableOffloads(int fd) {
  int size = sizeof(offload::VnetHdr);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) return false;
  unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  return ::ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0 ||
         ::ioctl(fd, TUNSETOFFLOAD, base) == 0;
}

}  // namespace

const Error& ErrWoken = Error::Sentinel("utun: read woken");

Result<std::unique_ptr<Utun>> Utun::Open(const std::string& name) {
  if (!name.empty() && !ValidUtunName(name)) {
    return Error::New("Interface name must be utun[0-9]*");
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open /dev/net/tun", errno);
  bool vnet = OffloadWanted();
  ifreq ifr{};
  std::string want = name.empty() ? "utun%d" : name;
  for (;;) {
    ifr = ifreq{};
    // A utun exists only while its owner holds it; here an interface made persistent by
    // another program (ip tuntap add) would be joined and left carrying our addresses and
    // routes. Named units are therefore only ever created: one that exists is busy.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0) |
                                       (name.empty() ? 0 : IFF_TUN_EXCL));
    // ifr is zeroed, so the name stays terminated; a longer one is cut as the kernel would.
    std::memcpy(ifr.ifr_name, want.data(), std::min<size_t>(want.size(), IFNAMSIZ - 1));
    if (::ioctl(fd, TUNSETIFF, &ifr) == 0) break;
    int e = errno;
    if (vnet && e == EINVAL) {  // a kernel without the header: the plain interface
      vnet = false;
      continue;
    }
    ::close(fd);
    return Error::FromErrno("create " + want, e);
  }
  bool offloads = vnet && EnableOffloads(fd);
  std::string got = ifr.ifr_name;
  int index = static_cast<int>(if_nametoindex(got.c_str()));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("eventfd", e);
  }
  return std::unique_ptr<Utun>(new Utun(fd, wake, got, index, vnet, offloads));
}

Utun::Utun(int fd, int wake_fd, std::string name, int index, bool vnet, bool offloads)
    : fd_(fd),
      wake_fd_(wake_fd),
      name_(std::move(name)),
      index_(index),
      vnet_(vnet),
      offloads_(offloads) {}

Utun::~Utun() { Close(); }

bool Utun::Enter() {
  active_.fetch_add(1);
  if (!closing_.load()) return true;
  Leave();
  return false;
}

void Utun::Leave() {
  if (active_.fetch_sub(1) != 1 || !closing_.load()) return;
  std::lock_guard<std::mutex> l(mu_);
  idle_.notify_all();
}

net::IoResult Utun::Read(std::span<uint8_t> buf) {
  if (buf.size() < 4) return {0, Error::New("read " + name_ + ": buffer too small")};
  return ReadV(buf.first<4>(), buf.subspan(4));
}

namespace {

net::IoResult Deliver(std::span<const uint8_t> from, std::span<uint8_t, 4> hdr,
                      std::span<uint8_t> pkt) {
  size_t n = std::min(from.size(), pkt.size());
  if (from.data() != pkt.data()) std::memcpy(pkt.data(), from.data(), n);
  uint32_t af = (from[0] >> 4) == 6 ? kUtunAFInet6 : kUtunAFInet;
  hdr[0] = hdr[1] = hdr[2] = 0;
  hdr[3] = static_cast<uint8_t>(af);
  return {n + 4, {}};
}

}  // namespace

// The helpers run between Enter and Leave.
Error Utun::nextLocked(std::span<uint8_t> scratch, std::span<const uint8_t>& got) {
  constexpr size_t kVnet = sizeof(offload::VnetHdr);
  got = {};
  if (vnet_) {
    if (rxNext_ < rxq_.Count()) {
      got = rxq_.At(rxNext_++);
      return {};
    }
    if (rxBuf_.empty()) rxBuf_.resize(kVnet + 65536);
  }
  for (;;) {
    if (closing_.load(std::memory_order_acquire)) return ErrClosed;
    std::span<uint8_t> into = vnet_ ? std::span<uint8_t>(rxBuf_) : scratch;
    ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0 && !vnet_) {
      got = into.first(static_cast<size_t>(n));
      return {};
    }
    if (n > static_cast<ssize_t>(kVnet)) {
      offload::VnetHdr vh;
      std::memcpy(&vh, rxBuf_.data(), kVnet);
      auto body = into.subspan(kVnet, static_cast<size_t>(n) - kVnet);
      if (vh.gso_type == offload::kGsoNone && !(vh.flags & offload::kNeedsCsum)) {
        got = body;
        return {};
      }
      rxq_.Clear();
      rxNext_ = 0;
      // A job the header does not describe cannot be cut into packets: it is dropped, as a
      // network drops what it cannot parse.
      if (offload::Segment(vh, body, rxq_) || rxq_.Count() == 0) continue;
      got = rxq_.At(rxNext_++);
      return {};
    }
    if (n >= 0) {
      if (n == 0 || !vnet_) return {};
      continue;  // a header with no packet behind it
    }
    if (errno == EAGAIN) return {};
    if (errno != EINTR) return Error::FromErrno("read " + name_, errno);
  }
}

net::IoResult Utun::tryRead(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt) {
  std::unique_lock<std::mutex> l(rxMu_, std::defer_lock);
  if (vnet_) l.lock();
  std::span<const uint8_t> got;
  if (Error e = nextLocked(pkt, got)) return {0, e};
  if (got.empty()) return {};
  return Deliver(got, hdr, pkt);
}

net::IoResult Utun::TryReadMany(size_t max,
                                const std::function<void(std::span<const uint8_t>)>& take) {
  if (!Enter()) return {0, ErrClosed};
  net::IoResult res;
  {
    std::lock_guard<std::mutex> l(rxMu_);
    if (!vnet_ && rxBuf_.empty()) rxBuf_.resize(65536);
    while (res.n < max) {
      std::span<const uint8_t> got;
      Error e = nextLocked(rxBuf_, got);
      if (e && res.n == 0) res.err = e;
      if (e || got.empty()) break;
      take(got);
      res.n++;
    }
  }
  Leave();
  return res;
}

Error Utun::waitReadable(int wake_fd) {
  for (;;) {
    if (closing_.load(std::memory_order_acquire)) return ErrClosed;
    if (vnet_) {  // packets cut from the last job count as queued
      std::lock_guard<std::mutex> l(rxMu_);
      if (rxNext_ < rxq_.Count()) return {};
    }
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

namespace {

Error CheckWrite(const std::string& name, std::span<const uint8_t, 4> hdr,
                 std::span<const uint8_t> pkt) {
  uint32_t af = (uint32_t(hdr[0]) << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
  if (pkt.empty()) return Error::FromErrno("write " + name, EINVAL);
  if (af != kUtunAFInet && af != kUtunAFInet6) return Error::FromErrno("write " + name, EAFNOSUPPORT);
  return {};
}

}  // namespace

// Under txMu_, between Enter and Leave.
net::IoResult Utun::writeLocked(std::span<const uint8_t> pkt, const offload::VnetHdr& vh) {
  iovec iov[2] = {{const_cast<offload::VnetHdr*>(&vh), sizeof vh},
                  {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
  ssize_t n;
  do {
    n = vnet_ ? ::writev(fd_, iov, 2) : ::write(fd_, pkt.data(), pkt.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, Error::FromErrno("write " + name_, errno)};
  size_t got = static_cast<size_t>(n);
  if (vnet_) got = got >= sizeof vh ? got - sizeof vh : 0;
  return {got, {}};
}

Error Utun::flushLocked() {
  if (tx_.Empty()) return {};
  offload::VnetHdr vh;
  auto r = writeLocked(tx_.Finish(vh), vh);
  tx_.Reset();
  return r.err;
}

net::IoResult Utun::WriteV(std::span<const uint8_t, 4> hdr, std::span<const uint8_t> pkt) {
  if (!Enter()) return {0, ErrClosed};
  net::IoResult res;
  if (!(res.err = CheckWrite(name_, hdr, pkt))) {
    std::lock_guard<std::mutex> l(txMu_);
    if (!(res.err = flushLocked())) {
      res = writeLocked(pkt, offload::VnetHdr{});
      if (!res.err) res.n += 4;
    }
  }
  Leave();
  return res;
}

net::IoResult Utun::WriteHeld(std::span<const uint8_t, 4> hdr, std::span<const uint8_t> pkt) {
  if (!offloads_) return WriteV(hdr, pkt);
  if (!Enter()) return {0, ErrClosed};
  net::IoResult res;
  if (!(res.err = CheckWrite(name_, hdr, pkt))) {
    std::lock_guard<std::mutex> l(txMu_);
    if (tx_.Add(pkt)) {
      res.n = pkt.size() + 4;
    } else if (!(res.err = flushLocked())) {
      if (tx_.Add(pkt)) {
        res.n = pkt.size() + 4;
      } else {
        res = writeLocked(pkt, offload::VnetHdr{});
        if (!res.err) res.n += 4;
      }
    }
  }
  Leave();
  return res;
}

Error Utun::Flush() {
  if (!Enter()) return ErrClosed;
  Error err;
  {
    std::lock_guard<std::mutex> l(txMu_);
    err = flushLocked();
  }
  Leave();
  return err;
}

Error Utun::Close() {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return close_err_;
  closed_ = true;
  closing_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  idle_.wait(l, [&] { return active_.load() == 0; });
  if (::close(fd_) != 0) close_err_ = Error::FromErrno("close " + name_, errno);
  ::close(wake_fd_);
  return close_err_;
}

}  // namespace nv::platform
