// A UDP socket shared by several tasks (the UDP forwarder, the mesh peer socket). Blocking reads
// end with ErrClosed when another thread closes the socket, or with ErrTimeout once the read
// deadline passes; the descriptor itself is released only with the last owner, so a send racing
// with Close can never reach a reused descriptor number.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::net {

extern const Error& ErrWouldBlock;  // "write udp: send buffer full"

// A sender's or receiver's socket address. IPv4 addresses are always held as AF_INET, also
// when they reached a dual-stack socket as IPv4-mapped IPv6 addresses.
struct UDPAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // "address:port" with IPv6 in brackets, as Go's UDPAddr prints it.
  std::string String() const;
  // The address alone ("1.2.3.4", "2001:db8::1"); empty when unset.
  std::string IP() const;
  int Port() const;
};

// Resolves "host:port" through the system resolver (the first answer).
Result<UDPAddr> ResolveUDPAddr(const std::string& address);

class UDPSocket {
 public:
  // Binds "host:port" (an empty host: every IPv4 interface; "[::]": every interface of both
  // families; port 0: any free port).
  static Result<std::shared_ptr<UDPSocket>> Listen(const std::string& address);
  // Connects to "host:port"; Read and Write then talk to that peer only.
  static Result<std::shared_ptr<UDPSocket>> Connect(const std::string& address);
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // One datagram; a datagram longer than buf is cut to its size.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr* from);
  Error WriteTo(std::span<const uint8_t> data, const UDPAddr& to);
  // WriteTo that never waits: when the send buffer is full the datagram is not sent and the
  // result is ErrWouldBlock. For senders that must not stall behind other senders' backlog.
  Error TryWriteTo(std::span<const uint8_t> data, const UDPAddr& to);
  Result<size_t> Read(std::span<uint8_t> buf) { return ReadFrom(buf, nullptr); }
  Error Write(std::span<const uint8_t> data);
  // Reads waiting or started after this fail with ErrTimeout once `t` has passed;
  // kNoDeadline clears it.
  void SetReadDeadline(Time t);
  Error Close();
  // The bound address, "host:port".
  std::string LocalAddr() const;
  int LocalPort() const;

 private:
  UDPSocket(int fd, int family, int wakeRead, int wakeWrite)
      : fd_(fd), family_(family), wake_{wakeRead, wakeWrite} {}
  static Result<std::shared_ptr<UDPSocket>> Open(const std::string& address, bool connect);
  bool closed() const;
  Time readDeadline() const;
  Error send(std::span<const uint8_t> data, const UDPAddr* to, bool wait);

  int fd_;
  int family_;
  int wake_[2];
  mutable std::mutex mu_;
  bool closed_ = false;
  Time readDeadline_ = kNoDeadline;
};

}  // namespace nv::net
