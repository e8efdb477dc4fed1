// The TUN device: one utun interface, read and written one IP packet at a time. The 4-byte
// address-family header that utun frames carry is stripped on read and added on write here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/stream_conn.h"
#include "common/rt/context.h"
#include "platform/utun.h"

namespace nv::tun {

inline constexpr int addrRetries = 8;

// What RelayDevice needs of a device (a Device in the client, a fake in tests).
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads run on the caller's thread in two steps, so that a caller can wait outside a lock and
  // read under it. TryRead: one queued IP packet into buf without waiting; n == 0 and no error
  // when none is queued; ErrClosed after Close.
  virtual net::IoResult TryRead(std::span<uint8_t> buf) = 0;
  // Up to max queued packets without waiting, each shown to take and valid only during that
  // call; n counts them (0 and no error when none is queued). An error after the first packet
  // is left for the next call. This default reads them one by one with TryRead.
  virtual net::IoResult TryReadMany(size_t max,
                                    const std::function<void(std::span<const uint8_t>)>& take);
  // Returns once a packet is queued (no error), with ctx->Err() when ctx is done first, with
  // ErrClosed after Close. One waiter at a time.
  virtual Error WaitReadable(const rt::ContextPtr& ctx) = 0;
  virtual net::IoResult Write(std::span<const uint8_t> packet) = 0;
  // Write, except that the device may hold the packet (a copy) to join the next ones into one
  // write; Flush writes what is held. A device that joins nothing writes at once.
  virtual net::IoResult WriteHeld(std::span<const uint8_t> packet) { return Write(packet); }
  virtual Error Flush() { return {}; }
  virtual Error Close() = 0;
};

class Device : public PacketDevice {
 public:
  explicit Device(std::unique_ptr<platform::Utun> u);
  ~Device() override;
  // The interface actually opened (can differ from the one asked for).
  const std::string& Name() const { return u_->Name(); }
  // One IP packet into buf. A read blocked here ends with ErrClosed when Close is called.
  net::IoResult Read(std::span<uint8_t> buf);
  net::IoResult TryRead(std::span<uint8_t> buf) override;
  net::IoResult TryReadMany(size_t max,
                            const std::function<void(std::span<const uint8_t>)>& take) override {
    return u_->TryReadMany(max, take);
  }
  Error WaitReadable(const rt::ContextPtr& ctx) override;
  // Without a context: until a packet is queued or Close.
  Error WaitReadable();
  // One IP packet; an empty packet or one that is neither IPv4 nor IPv6 is refused.
  net::IoResult Write(std::span<const uint8_t> packet) override;
  net::IoResult WriteHeld(std::span<const uint8_t> packet) override;
  Error Flush() override { return u_->Flush(); }
  Error Close() override;

 private:
  struct Waker;
  Error armWake(const rt::ContextPtr& ctx);
  net::IoResult write(std::span<const uint8_t> packet, bool held);

  std::unique_ptr<platform::Utun> u_;
  // Cancellable waits: the last waiter's context keeps a hook that signals waker_, so a reader
  // that keeps the same context (a relay's pump) registers nothing per packet.
  std::mutex readMu_;
  std::shared_ptr<Waker> waker_;
  rt::ContextPtr hooked_;
  std::function<bool()> unhook_;
};

using DevicePtr = std::shared_ptr<Device>;

// Opens `name`, or when it is busy the next units (utun5 -> utun6 ... utun13).
Result<DevicePtr> Create(const std::string& name);
std::vector<std::string> deviceCandidates(const std::string& name);
bool isBusyErr(const Error& err);

}  // namespace nv::tun
