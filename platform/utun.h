// The utun stand-in: a Linux TUN interface (/dev/net/tun, IFF_TUN|IFF_NO_PI) named utunN that
// behaves like the macOS utun kernel-control socket: every frame read carries the 4-byte
// address-family header in network order (2 for IPv4, 30 for IPv6) and every frame written
// must carry it. Reads block until a packet arrives or Close is called from another thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "common/net/stream_conn.h"

namespace nv::platform {

// The macOS address-family numbers that utun frames carry.
inline constexpr uint32_t kUtunAFInet = 2;
inline constexpr uint32_t kUtunAFInet6 = 30;

class Utun {
 public:
  // name: "utun" followed by a decimal unit, or empty to let the system pick a free unit.
  // A unit that another process holds fails with an error whose Errno() is EBUSY.
  static Result<std::unique_ptr<Utun>> Open(const std::string& name);
  ~Utun();
  Utun(const Utun&) = delete;
  Utun& operator=(const Utun&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }

  // One frame (header + packet) into buf; a packet that does not fit is cut, as on macOS.
  // After Close: ErrClosed.
  net::IoResult Read(std::span<uint8_t> buf);
  // One frame (header + packet). Returns the frame length written.
  net::IoResult Write(std::span<const uint8_t> frame);
  // The same frame in two parts, so callers need not copy the packet behind a header:
  // hdr receives (or holds) the 4-byte family header, pkt the packet.
  net::IoResult ReadV(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt);
  net::IoResult WriteV(std::span<const uint8_t, 4> hdr, std::span<const uint8_t> pkt);
  // Wakes blocked reads, waits for them to leave, then releases the interface. Idempotent.
  Error Close();

 private:
  Utun(int fd, int wake_fd, std::string name, int index);
  bool Enter();
  void Leave();

  int fd_;
  int wake_fd_;
  std::string name_;
  int index_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
  Error close_err_;
};

}  // namespace nv::platform
