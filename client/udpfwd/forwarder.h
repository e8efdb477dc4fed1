// The UDP forwarder: listens on a local UDP port and carries each local sender's datagrams to
// one fixed destination behind the tunnel server, and the answers back. Every sender (address
// and port) gets a session with a tunnel stream of its own, opened with the target frame
// "UDP:" + destination; after the server's "OK" each frame carries one whole datagram, either
// way. A session ends after kIdleLimit without a datagram in either direction, when its stream
// fails, or when serving stops; the sender's next datagram opens a new one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "client/tunnel/conn.h"
#include "client/tunnel/payload.h"
#include "common/net/udp_socket.h"
#include "common/error.h"
#include "common/rt/clock.h"
#include "common/rt/sync.h"

namespace nv::udpfwd {

using net::UDPSocket;
using Peer = net::UDPAddr;

inline constexpr size_t kDefaultSlots = 64;    // sessions at a time
inline constexpr size_t kQueueLen = 32;        // datagrams waiting to go into one tunnel
inline constexpr size_t kMaxDatagram = 65535;  // read buffer of the listening socket
inline constexpr Duration kIdleTick = std::chrono::seconds(30);
inline constexpr Duration kIdleLimit = std::chrono::seconds(90);

// A tunnel stream as the forwarder uses it. A tunnel Conn is one (FramerOf).
class Framer {
 public:
  virtual ~Framer() = default;
  virtual Result<tunnel::Payload> ReadFrame() = 0;
  virtual Error WriteFrame(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
};
using FramerPtr = std::shared_ptr<Framer>;

// Opens a ready tunnel stream for a target string (signed in, target frame answered "OK").
using DialFunc = std::function<Result<FramerPtr>(const std::string& target)>;

FramerPtr FramerOf(tunnel::ConnPtr conn);

class Forwarder {
 public:
  Forwarder(std::string localAddr, std::string remoteTarget, DialFunc dial,
            size_t slots = kDefaultSlots, rt::Clock& clock = rt::SystemClock());
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Binds the local address once (later calls do nothing). Lets a caller report a busy port
  // before it hands the forwarder to a task of its own.
  Error Listen();
  // Listens (unless Listen did), logs "udp-forward: <local> → <destination>" and serves until
  // the socket fails or Close; then ends every session, waits for their tasks and returns the
  // socket's error.
  Error Run();
  // Ends Run (or a Listen without Run) from any thread.
  void Close();
  // The bound address once listening ("" before); tests listen on port 0.
  std::string BoundAddr() const;
  // Sessions now in the map.
  size_t Sessions() const;

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  Error serve();
  void dispatch(const Peer& from, std::span<const uint8_t> datagram);
  void sessionTask(const SessionPtr& s);
  void carry(const SessionPtr& s);
  void sendLoop(const SessionPtr& s, Framer& tun);
  void idleWatch(const SessionPtr& s);
  void endSession(const SessionPtr& s);
  void stop();

  const std::string localAddr_;
  const std::string remoteTarget_;
  const DialFunc dial_;
  rt::Clock& clock_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<UDPSocket> sock_;
  bool closeAsked_ = false;
  std::map<std::string, SessionPtr> sessions_;
  size_t freeSlots_;
  bool stopped_ = false;
  rt::WaitGroup tasks_;  // one per session task
};

}  // namespace nv::udpfwd
