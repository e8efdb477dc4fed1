// Listeners of the test server. Each transport (plain TCP and TLS now; WebSocket, HTTP/2,
// QUIC, REALITY and the multiplexer later) is a Listener: Accept hands back a raw connection
// quickly, and Handshake (run on the connection's own thread, so a slow peer never stalls
// accepting) turns it into the stream the tunnel runs over.
#pragma once

#include <memory>
#include <string>

#include "client/tlsconf/conn.h"
#include "common/error.h"
#include "common/net/socket.h"
#include "common/net/stream_conn.h"

namespace nv::testserver {

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; fails with ErrClosed after Close.
  virtual Result<net::StreamConnPtr> Accept() = 0;
  // The transport's own set-up on an accepted connection; closes raw on failure.
  virtual Result<net::StreamConnPtr> Handshake(net::StreamConnPtr raw) { return raw; }
  // Unblocks Accept; safe from any thread.
  virtual Error Close() = 0;
  // "tcp", "tls", ...: the word of the "listening <kind> <address>" line.
  virtual std::string Kind() const = 0;
  virtual net::Addr Addr() const = 0;
};

// Plain TCP on "host:port" (port 0 picks a free one).
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address);

// TLS over TCP with the given server settings (certificate, optional client certificates).
Result<std::unique_ptr<Listener>> ListenTLS(const std::string& address,
                                            tlsconf::ServerSettings settings);

}  // namespace nv::testserver
