// RelayDevice: the TUN device behind two tasks that own its blocking calls, so relays can read
// and write packets under a cancellable context while the device outlives each relay.
//
// Buffers: the reader task reads into one 65535-byte buffer and hands each packet over as a new
// exact-size vector (owned by the receiver); WritePacket copies the caller's packet, so the
// caller may reuse its buffer at once. reads holds one packet, so a stopped relay leaves at most
// two packets behind (one in the queue, one in the reader's hand).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "client/tun/device.h"
#include "common/error.h"
#include "common/rt/chan.h"
#include "common/rt/context.h"
#include "common/rt/sync.h"
#include "common/rt/waitable.h"

namespace nv::tun {

class DeviceRW {
 public:
  virtual ~DeviceRW() = default;
  virtual Result<std::vector<uint8_t>> ReadPacket(const rt::ContextPtr& ctx) = 0;
  virtual Error WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) = 0;
};

// The error ReadPacket and WritePacket return once the device is closed.
extern const Error& ErrDeviceClosed;

class RelayDevice : public DeviceRW {
 public:
  // Starts both tasks.
  explicit RelayDevice(std::shared_ptr<PacketDevice> dev);
  ~RelayDevice() override;
  Result<std::vector<uint8_t>> ReadPacket(const rt::ContextPtr& ctx) override;
  Error WritePacket(const rt::ContextPtr& ctx, std::span<const uint8_t> packet) override;
  // Stops both tasks and closes the device; every call returns the first result.
  Error Close();

 private:
  struct packetRead {
    std::vector<uint8_t> packet;
    Error err;
  };
  struct packetWrite {
    rt::ContextPtr ctx;
    std::vector<uint8_t> packet;
    std::shared_ptr<rt::Chan<Error>> result;
  };
  void readLoop();
  void writeLoop();

  std::shared_ptr<PacketDevice> dev_;
  rt::Chan<packetRead> reads_{1};
  rt::Chan<packetWrite> writes_{0};
  rt::ContextPtr stop_;  // cancelled once by Close: the "stop" signal of the tasks and waiters
  rt::CancelFunc stopFn_;
  rt::WaitGroup workers_;
  rt::Once closeOnce_;
  Error closeErr_;
  std::thread reader_, writer_;
};

std::shared_ptr<RelayDevice> NewRelayDevice(std::shared_ptr<PacketDevice> dev);

}  // namespace nv::tun
