// Packet relay of one tunnel session. Stages and who owns each buffer:
//   outbound pump: device -> (mesh peer | tunnel). ReadPacket hands over an owned packet; it is
//                  given to WriteFrame of the peer or of the tunnel and dropped.
//   inbound pump:  tunnel -> device. ReadFrame yields an owned payload; control frames (first
//                  byte 0x00) are consumed here, everything else goes to WritePacket (which
//                  copies).
//   peer pump:     mesh peers -> device, from the router's queue; only with a router.
// The first pump to stop, or the connection closing, decides the outcome; the relay then
// cancels the others, stops the keepalive, closes the connection and joins every pump.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/tun/relay_device.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/relay.h"
#include "common/rt/chan.h"

namespace nv::tun {

enum class RelayEnd : int { EndLost = 0, EndMigrate = 1, EndRestart = 2 };
// "lost", "migrate", "restart"; any other value prints as "lost".
const char* String(RelayEnd e);

// One mesh peer's link.
class FrameConn {
 public:
  virtual ~FrameConn() = default;
  // Sends one IP packet to the peer; an error means it did not leave.
  virtual Error WriteFrame(std::span<const uint8_t> packet) = 0;
};

// Subsystem 2's mesh peer manager, as the relay sees it.
class PeerRouter {
 public:
  virtual ~PeerRouter() = default;
  // Packets that peers sent to this device; may be closed.
  virtual std::shared_ptr<rt::Chan<std::vector<uint8_t>>> IncomingCh() = 0;
  // A working direct path to the peer that owns this IPv4 address. Must not block.
  virtual std::pair<std::shared_ptr<FrameConn>, bool> Route(const std::string& ip) = 0;
};

// What the relay tells the traffic accounting about each packet.
class PacketTracker {
 public:
  virtual ~PacketTracker() = default;
  virtual void Observe(std::span<const uint8_t> packet, bool outbound) = 0;
};

// Runs one session until it ends; on return conn is closed and every pump has finished.
// router, counters and tracker may be null.
RelayEnd RelayWithPeers(DeviceRW& dev, const tunnel::ConnPtr& conn, PeerRouter* router,
                        tunnel::ByteCounters* counters, PacketTracker* tracker);
RelayEnd Relay(DeviceRW& dev, const tunnel::ConnPtr& conn, tunnel::ByteCounters* counters,
               PacketTracker* tracker);

// 0x00 "REPORT " followed by body.
std::vector<uint8_t> EncodeReportFrame(std::span<const uint8_t> body);

}  // namespace nv::tun
