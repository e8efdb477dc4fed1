// One direct UDP path to one member. A link finds a working address of the member by sending
// hello probes to its candidates, keeps the path alive with keepalives, declares it lost after
// 60 s of silence, and seals every datagram with keys derived from the two key pairs.
//
// The endpoint moves only on an authenticated hello whose time stamp is newer than the last
// one accepted. A sealed data datagram from another address is delivered but does not move the
// endpoint: once its nonce has left the replay window, anybody on the path could send it again
// from their own address. Roaming still works because such a datagram makes the link send a
// probe hello to its source (at most once a second); the member answers with a fresh 'Q', and
// that answer moves the endpoint.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/crypto/cipher.h"
#include "client/peer/peerkey.h"
#include "client/peer/wire.h"
#include "common/net/udp_socket.h"
#include "common/rt/chan.h"
#include "common/rt/time.h"

namespace nv::peer {

using namespace std::chrono_literals;

class Manager;
struct PeerRecord;

inline constexpr Duration aliveWindow = 60s;
inline constexpr Duration keepaliveAfter = 20s;
inline constexpr Duration probeFast = 1s;
inline constexpr Duration probeFastFor = 15s;
inline constexpr Duration probeSlow = 15s;
inline constexpr Duration helloWindow = 600s;
inline constexpr Duration rekeyInterval = 300s;
inline constexpr Duration rekeyWait = 10s;
inline constexpr int replayWindow = 512;
// A member is probed at its first maxCandidates usable candidates (a device has a handful);
// with the one-second fast probe period that bounds one member to maxCandidates hellos a
// second, and the manager's probe budget bounds all members together.
inline constexpr size_t maxCandidates = 16;

extern const Error& errNoPath;  // "peer: no direct path"

// What Route hands the relay.
class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual bool Alive() = 0;
  virtual Error WriteFrame(std::span<const uint8_t> packet) = 0;
};

class link : public PeerConn, public std::enable_shared_from_this<link> {
 public:
  static Result<std::shared_ptr<link>> newLink(Manager& m, const PeerRecord& rec, const Key32& pub,
                                               const Key32& base);

  bool Alive() override;
  Error WriteFrame(std::span<const uint8_t> packet) override;
  Error send(std::span<const uint8_t> payload);
  void hello(uint8_t kind, const net::UDPAddr& to);
  void onHello(uint8_t kind, std::span<const uint8_t> sealed, const net::UDPAddr& from);
  std::optional<std::vector<uint8_t>> onData(std::span<const uint8_t> sealed,
                                             const net::UDPAddr& from);
  // False when the manager's probe budget cut this tick's probes short.
  bool tick(Time now);
  void setCandidates(std::vector<net::UDPAddr> list);

  // Rekeying.
  void initiateRekey();
  void handleRekeyInit(const Key32& theirPub);
  void rotate(const Key32& myPriv, const Key32& theirPub);

  const std::string id, ip, pubHex;
  const Key32 pub;
  const Tag tag;
  const bool initiator;

  std::string endpoint();
  // The endpoint ("ip:port") while the path is alive: the one address this link talks to
  // outside the tunnel that the member has proved with a sealed hello. Empty otherwise.
  std::string liveEndpoint();
  uint64_t bytesIn() const { return bytesIn_.load(); }
  uint64_t bytesOut() const { return bytesOut_.load(); }
  int64_t lastRx() const { return lastRx_.load(); }
  Key32 curKeyForTest();

 private:
  link(Manager& m, const PeerRecord& rec, const Key32& pub, const Key32& base);
  Error resetKeysLocked();
  int64_t nowNano();

  Manager& m_;
  std::mutex mu_;
  std::vector<net::UDPAddr> cands_;
  std::optional<net::UDPAddr> ep_;
  std::shared_ptr<crypto::Cipher> helloC_;
  Key32 base_;
  std::shared_ptr<crypto::Cipher> cur_, prev_;
  Key32 curKey_;
  int64_t lastHello_ = 0;
  Time probeFrom_{}, lastProbe_{}, rotated_{}, lastStrayProbe_{};
  bool probePass_ = false;  // a probe pass is under way; it goes on at cands_[probeNext_]
  size_t probeNext_ = 0;
  bool up_ = false;
  std::atomic<int64_t> lastRx_{0}, lastTx_{0};
  std::atomic<uint64_t> bytesIn_{0}, bytesOut_{0};
  rt::Chan<Key32> rekeyAck_{1};
  std::atomic<bool> rekeying_{false};
};

}  // namespace nv::peer
