// TCP, optionally with TLS: the plain transport, and the socket-control step that every TCP
// dial of the transports installs on its socket before it connects.
#pragma once

#include <optional>

#include "client/tlsconf/settings.h"
#include "client/transport/transport.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"
#include "common/rt/time.h"

namespace nv::transport {

// Covers connect and TLS handshake together when DialTimeout is zero or negative.
inline constexpr Duration kDefaultDialTimeout = std::chrono::seconds(20);
// Period of TCP keepalive probes on a plain TCP connection.
inline constexpr Duration kKeepalivePeriod = std::chrono::seconds(30);

class TCP : public Transport {
 public:
  // Absent means plain TCP. The settings are copied for each dial; an empty server name is
  // filled with the host the caller dialled (before resolution).
  std::optional<tlsconf::Settings> TLSConfig;
  // Asked about every socket before it connects; false fails the dial (platform layers only).
  net::ProtectFn ProtectFn;
  // Opens the socket itself (platform layers only); unset means an ordinary dial.
  net::DialFn DialFn;
  Duration DialTimeout{0};
  // The clock the time limit runs on; tests set a fake one. Null means the system clock.
  rt::Clock* clock = nullptr;

  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // The connect is finished by the shared watch and the TLS handshake runs in turns on it.
  void DialAsync(const std::string& address,
                 std::function<void(Result<net::StreamConnPtr>)> done) override;
  bool DialsWithoutWaiting() const override { return true; }
  // A plain TCP listener; with TLS settings it refuses, as they are client settings only.
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.TCP"; }
};

// Turns TCP keepalive on with kKeepalivePeriod when conn is a plain TCP socket connection; does
// nothing for any other kind.
void setKeepalive(net::StreamConn& conn);

// The socket-control step: the protect hook (when set) must allow the socket, then SO_KEEPALIVE
// is switched on (a failure to set it is ignored).
std::function<Error(int fd)> protectControl(net::ProtectFn protectFn);

}  // namespace nv::transport
