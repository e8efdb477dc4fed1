// Layer-2 TAP mode: Ethernet frames between a TAP device and the tunnel. This platform has no
// TAP device (creating one fails), so the start-up refuses the mode before RunTAP; the session
// loop is kept whole for platforms that do, and is tested over a fake device.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "client/hostnet/hostnet.h"
#include "client/clientapp/account/signin.h"
#include "client/obfs/obfs.h"
#include "client/transport/transport.h"
#include "common/error.h"
#include "common/rt/time.h"

namespace nv::tunnel {
class Conn;
}

namespace nv::tap {

// A TAP device: one whole Ethernet frame per Read and Write.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string Name() const = 0;
  virtual Result<size_t> Read(std::span<uint8_t> frame) = 0;
  virtual Error Write(std::span<const uint8_t> frame) = 0;
  // Ends a Read in progress.
  virtual Error Close() = 0;
};

// On this platform: always "TAP mode is only supported on Linux".
Result<std::unique_ptr<Device>> Create(const std::string& name);

}  // namespace nv::tap

namespace nv::clientapp {

inline constexpr size_t kTAPReadBuffer = 9018;  // a jumbo frame and its Ethernet header

// What RunTAP runs against; empty members take the production ones.
struct TAPDeps {
  std::function<Result<std::unique_ptr<tap::Device>>(const std::string&)> create;
  std::function<Result<net::StreamConnPtr>(const std::string&)> dial;  // empty: the transport
  std::function<Error(tunnel::Conn&)> signIn;                          // empty: DoClientAuth
  std::function<void(Duration)> sleep;                                 // empty: the real one
  hostnet::Tun* tun = nullptr;  // interface and routes; required
};

// Returns only when the device cannot be made or a sign-in is refused for good.
Error RunTAP(const std::array<uint8_t, 32>& key, const std::string& server,
             const std::string& dev, TokenHolder& store, const std::string& networkID,
             transport::TransportPtr tr, obfs::ObfuscatorPtr ob, const DeviceKeyHolder& devKey,
             bool replayProtect, TAPDeps deps);

// Reads the server's first frame and, when it is an overlay announce, configures the device
// with it. Never fails: problems are logged and the relay runs all the same.
void applyTAPOverlay(tap::Device& dev, tunnel::Conn& conn, hostnet::Tun& tun);
// Frames both ways until either direction ends; conn is closed on return.
void relayTAP(std::shared_ptr<tap::Device> dev, std::shared_ptr<tunnel::Conn> conn);

}  // namespace nv::clientapp
