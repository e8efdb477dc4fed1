// The TUN device: one utun interface, read and written one IP packet at a time. The 4-byte
// address-family header that utun frames carry is stripped on read and added on write here.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/stream_conn.h"
#include "platform/utun.h"

namespace nv::tun {

inline constexpr int addrRetries = 8;

// What RelayDevice needs of a device (a Device in the client, a fake in tests).
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual net::IoResult Read(std::span<uint8_t> buf) = 0;
  virtual net::IoResult Write(std::span<const uint8_t> packet) = 0;
  virtual Error Close() = 0;
};

class Device : public PacketDevice {
 public:
  explicit Device(std::unique_ptr<platform::Utun> u);
  // The interface actually opened (can differ from the one asked for).
  const std::string& Name() const { return u_->Name(); }
  // One IP packet into buf. A read blocked here ends with ErrClosed when Close is called.
  net::IoResult Read(std::span<uint8_t> buf) override;
  // One IP packet; an empty packet or one that is neither IPv4 nor IPv6 is refused.
  net::IoResult Write(std::span<const uint8_t> packet) override;
  Error Close() override;

 private:
  std::unique_ptr<platform::Utun> u_;
};

using DevicePtr = std::shared_ptr<Device>;

// Opens `name`, or when it is busy the next units (utun5 -> utun6 ... utun13).
Result<DevicePtr> Create(const std::string& name);
std::vector<std::string> deviceCandidates(const std::string& name);
bool isBusyErr(const Error& err);

}  // namespace nv::tun
