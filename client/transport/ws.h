// The WebSocket transport ("ws"): the tunnel as the payload of one RFC 6455 connection, so it
// looks like a web application's socket on an HTTP(S) port, optionally behind a TLS client that
// imitates a browser. Each tunnel write is one binary message; reads run across messages.
#pragma once

#include <optional>
#include <string>

#include "client/tlsconf/settings.h"
#include "client/transport/transport.h"
#include "client/transport/ws_h2_fingerprint.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"

namespace nv::transport {

// Connect, TLS and the opening handshake together.
inline constexpr Duration kWsHandshakeTimeout = std::chrono::seconds(20);

class WebSocket : public Transport {
 public:
  // Request path; empty means "/".
  std::string Path;
  // TLS settings ("wss"); the host becomes the server name when they carry none.
  std::optional<tlsconf::Settings> TLSConfig;
  // Fingerprinted TLS instead; takes precedence over TLSConfig.
  std::optional<FingerprintProfile> HelloID;
  // Socket hooks of the platform layer; the client never sets them.
  net::ProtectFn ProtectFn;
  net::DialFn DialFn;
  // The clock of the handshake limit and of the connections' write watchdogs; tests set a fake
  // one. Null means the system clock. Must outlive every connection.
  rt::Clock* clock = nullptr;

  // Errors: "<cause><" (HTTP <status>)" when the server answered> url=<scheme>://<address><path>".
  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // Dial on the watch: the connect, the TLS handshake and the upgrade's answer each wait on
  // readiness (a fingerprinted handshake takes a worker); the same limit and errors.
  void DialAsync(const std::string& address,
                 std::function<void(Result<net::StreamConnPtr>)> done) override;
  bool DialsWithoutWaiting() const override { return true; }
  // The client side only.
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.WebSocket"; }
};

}  // namespace nv::transport
