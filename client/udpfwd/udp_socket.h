// A UDP socket for the forwarder and its tests. Blocking reads end with ErrClosed when another
// thread closes the socket; the descriptor itself is released only with the last owner, so a
// send racing with Close can never reach a reused descriptor number.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"

namespace nv::udpfwd {

// A sender's or receiver's socket address.
struct Peer {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // "address:port" with IPv6 in brackets, as Go's UDPAddr prints it.
  std::string String() const;
};

class UDPSocket {
 public:
  // Binds "host:port" (an empty host: every interface; port 0: any free port).
  static Result<std::shared_ptr<UDPSocket>> Listen(const std::string& address);
  // Connects to "host:port"; Read and Write then talk to that peer only.
  static Result<std::shared_ptr<UDPSocket>> Connect(const std::string& address);
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // One datagram; a datagram longer than buf is cut to its size.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, Peer* from);
  Error WriteTo(std::span<const uint8_t> data, const Peer& to);
  Result<size_t> Read(std::span<uint8_t> buf) { return ReadFrom(buf, nullptr); }
  Error Write(std::span<const uint8_t> data);
  Error Close();
  // The bound address, "host:port".
  std::string LocalAddr() const;

 private:
  UDPSocket(int fd, int wakeRead, int wakeWrite) : fd_(fd), wake_{wakeRead, wakeWrite} {}
  static Result<std::shared_ptr<UDPSocket>> Open(const std::string& address, bool connect);
  bool closed() const;
  Error send(std::span<const uint8_t> data, const Peer* to);

  int fd_;
  int wake_[2];
  mutable std::mutex mu_;
  bool closed_ = false;
};

}  // namespace nv::udpfwd
