// RelayDevice: the TUN device as relays use it, with cancellable packet reads and writes while
// the device outlives each relay.
//
// Reads and writes run on the caller's thread, straight against the device: a packet costs no
// hand-over between threads. ReadPacket hands the packet over as a new exact-size vector (owned
// by the receiver), copied once from where the device holds it; WritePacket writes the
// caller's packet at once, so the caller may reuse its buffer when it returns. A cancelled read
// leaves every queued packet in the device for the next reader.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "client/tun/device.h"
#include "common/error.h"
#include "common/rt/context.h"
#include "common/rt/sync.h"

namespace nv::tun {

class DeviceRW {
 public:
  virtual ~DeviceRW() = default;
  virtual Result<std::vector<uint8_t>> ReadPacket(const rt::ContextPtr& ctx) = 0;
  // ReadPacket, then whatever else is queued, up to max packets: into out[0..n), reusing the
  // vectors out holds already (it never shrinks). Returns n >= 1 or ReadPacket's error.
  virtual Result<size_t> ReadPackets(const rt::ContextPtr& ctx,
                                     std::vector<std::vector<uint8_t>>& out, size_t max) {
    auto p = ReadPacket(ctx);
    if (!p.ok()) return p.error();
    if (out.empty()) out.emplace_back();
    out[0] = std::move(*p);
    return size_t{1};
  }
  virtual Error WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) = 0;
  // WritePacket that may hold the packet to join later ones into one device write; the caller
  // calls Flush before it waits for more.
  virtual Error WritePacketHeld(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) {
    return WritePacket(ctx, packet);
  }
  virtual Error Flush() { return {}; }
};

// The error ReadPacket and WritePacket return once the device is closed.
extern const Error& ErrDeviceClosed;

class RelayDevice : public DeviceRW {
 public:
  explicit RelayDevice(std::shared_ptr<PacketDevice> dev);
  ~RelayDevice() override;
  // One reader at a time (a second caller waits for the first). A read error other than the
  // context's is returned once; later reads return ErrEOF.
  Result<std::vector<uint8_t>> ReadPacket(const rt::ContextPtr& ctx) override;
  Result<size_t> ReadPackets(const rt::ContextPtr& ctx, std::vector<std::vector<uint8_t>>& out,
                             size_t max) override;
  // Any number of writers.
  Error WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) override;
  Error WritePacketHeld(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) override;
  Error Flush() override;
  // Closes the device, which ends a read in progress; every call returns the first result.
  Error Close();

 private:
  Error write(const rt::ContextPtr& ctx, std::span<const uint8_t> packet, bool held);

  std::shared_ptr<PacketDevice> dev_;
  std::atomic<bool> closed_{false};
  std::mutex readMu_;  // guards readFailed_ and drained_
  bool readFailed_ = false;
  // The last read emptied the device's queue: the next one waits before it reads.
  bool drained_ = false;
  rt::Once closeOnce_;
  Error closeErr_;
};

std::shared_ptr<RelayDevice> NewRelayDevice(std::shared_ptr<PacketDevice> dev);

}  // namespace nv::tun
