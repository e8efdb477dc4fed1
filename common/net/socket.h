// TCP sockets as StreamConns: dial, listen, and connected pairs for tests and benchmarks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/fd_conn.h"
#include "common/rt/context.h"

namespace nv::net {

// Go's net.SplitHostPort / JoinHostPort: "[::1]:80" <-> ("::1", "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);
// True when s is a literal IPv4 or IPv6 address (no brackets, optional %zone for IPv6).
bool IsIPLiteral(std::string_view s);

struct DialOptions {
  // Called with the socket before connect (socket options, protection); an error aborts.
  std::function<Error(int fd)> control;
  // Source address to bind (empty: any), and interface to bind to (SO_BINDTODEVICE).
  std::string local_ip;
  std::string bind_device;
};

// Connects to "host:port". Names go through the system resolver and every address is tried in
// order. Gives up when ctx is done (ctx may carry a deadline).
Result<std::shared_ptr<FdConn>> DialTCP(const std::string& address, const rt::ContextPtr& ctx,
                                        const DialOptions& opts = {});
Result<std::shared_ptr<FdConn>> DialTCPTimeout(const std::string& address, Duration timeout,
                                               const DialOptions& opts = {});

class TcpListener {
 public:
  // Listens on "host:port" ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address);
  ~TcpListener();
  // Blocks until a connection arrives; fails with ErrClosed after Close (from any thread).
  Result<std::shared_ptr<FdConn>> Accept();
  Error Close();
  Addr LocalAddr() const { return local_; }
  int Port() const;

 private:
  TcpListener() = default;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool closed_ = false;
  Addr local_;
};

// A connected pair over loopback TCP (real kernel buffers, like the tunnel's links).
Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> TcpPair();
// A connected AF_UNIX stream pair.
Result<std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>>> SocketPair();

}  // namespace nv::net
