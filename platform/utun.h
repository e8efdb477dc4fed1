// The utun stand-in: a Linux TUN interface (/dev/net/tun, IFF_TUN|IFF_NO_PI) named utunN that
// behaves like the macOS utun kernel-control socket: every frame read carries the 4-byte
// address-family header in network order (2 for IPv4, 30 for IPv6) and every frame written
// must carry it. Reads block until a packet arrives or Close is called from another thread.
//
// Where the kernel offers them, the interface runs with its offloads (virtio-net header,
// checksum, TCP and UDP segmentation): the kernel then hands over segments of up to 64 KiB,
// which reads cut into ordinary packets (see tun_offload.h), and WriteHeld joins consecutive
// TCP segments into one write. Callers still see one packet of at most the MTU per read.
// NV_TUN_OFFLOAD=0 in the environment keeps the plain interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/stream_conn.h"
#include "platform/tun_offload.h"

namespace nv::platform {

// The macOS address-family numbers that utun frames carry.
inline constexpr uint32_t kUtunAFInet = 2;
inline constexpr uint32_t kUtunAFInet6 = 30;

// What a read returns when the caller's wake descriptor ended its wait (see ReadV).
extern const Error& ErrWoken;

class Utun {
 public:
  // name: "utun" followed by a decimal unit, or empty to let the system pick a free unit.
  // A unit that another process holds, or that exists already in any form (a persistent
  // interface), fails with an error whose Errno() is EBUSY: this never adopts a device.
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
  // A packet already queued is taken without waiting. With wake_fd >= 0 (a descriptor the
  // caller owns), a wait for the next packet also ends with ErrWoken once wake_fd is readable;
  // wake_fd is left as it is (draining it is the caller's business).
  net::IoResult ReadV(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt, int wake_fd = -1);
  // ReadV in two steps, for callers that wait outside a lock and read under it. TryReadV never
  // waits: with no packet queued it returns n == 0 and no error. WaitReadable returns once a
  // packet is queued (no error), after Close (ErrClosed) or when wake_fd >= 0 is readable
  // (ErrWoken).
  net::IoResult TryReadV(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt);
  // Up to max queued packets (no family header) without waiting, each shown to take, and valid
  // only during that call: what TryReadV would return one by one, without its copy and locks per
  // packet. n counts them; n == 0 and no error when none is queued. An error after the first
  // packet is left for the next call.
  net::IoResult TryReadMany(size_t max, const std::function<void(std::span<const uint8_t>)>& take);
  Error WaitReadable(int wake_fd = -1);
  net::IoResult WriteV(std::span<const uint8_t, 4> hdr, std::span<const uint8_t> pkt);
  // Like WriteV, but the packet (copied) may be held to join the next ones into one write;
  // the caller calls Flush once no packet follows at once. A failure to write what was held
  // is returned by the call that wrote it. Without offloads the packet is written at once.
  net::IoResult WriteHeld(std::span<const uint8_t, 4> hdr, std::span<const uint8_t> pkt);
  Error Flush();
  // Whether the kernel segments and coalesces for this interface.
  bool Offloads() const { return offloads_; }
  // Wakes blocked reads, waits for them to leave, then releases the interface. Idempotent.
  Error Close();

 private:
  Utun(int fd, int wake_fd, std::string name, int index, bool vnet, bool offloads);
  bool Enter();
  void Leave();
  net::IoResult tryRead(std::span<uint8_t, 4> hdr, std::span<uint8_t> pkt);
  // The next queued packet, in rxq_, in rxBuf_ or (plain interface) in scratch; empty when none.
  Error nextLocked(std::span<uint8_t> scratch, std::span<const uint8_t>& got);
  Error waitReadable(int wake_fd);
  net::IoResult writeLocked(std::span<const uint8_t> pkt, const offload::VnetHdr& vh);
  Error flushLocked();

  int fd_;
  int wake_fd_;
  std::string name_;
  int index_;
  const bool vnet_;      // every packet crosses behind a virtio-net header
  const bool offloads_;  // and the kernel may hand over (and take) segmentation jobs
  std::mutex rxMu_;      // the read side's buffers
  std::vector<uint8_t> rxBuf_;
  offload::PacketList rxq_;
  size_t rxNext_ = 0;
  std::mutex txMu_;  // the write side's coalescer; a held segment goes out before anything else
  offload::Coalescer tx_;
  // Calls in progress count themselves in active_ without a lock (every packet passes here);
  // Close sets closing_, then waits under mu_ for active_ to drop to zero, which the last call
  // to leave after closing_ was set announces under mu_.
  std::mutex mu_;
  std::condition_variable idle_;
  std::atomic<int> active_{0};
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  Error close_err_;
};

}  // namespace nv::platform
