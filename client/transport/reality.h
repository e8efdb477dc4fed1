// REALITY: the tunnel inside what looks like a browser's TLS 1.3 visit to another website. The
// ClientHello names that website and carries a token only the tunnel server can open; the
// server answers with a certificate only it can make, so any other peer is refused.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "client/tls13/reality.h"
#include "client/transport/transport.h"
#include "common/net/fd_conn.h"
#include "common/rt/clock.h"

namespace nv::transport {

// The TCP connect of a REALITY dial; the handshake has its own limit.
inline constexpr Duration kRealityConnectTimeout = std::chrono::seconds(20);
inline constexpr Duration kRealityHandshakeTimeout = std::chrono::seconds(10);

// One value serves every dial at once: nothing here changes after construction, and each dial
// keeps its key and verification state to itself.
class Reality : public Transport {
 public:
  std::vector<uint8_t> PublicKey;  // the server's X25519 public key, 32 bytes
  std::array<uint8_t, 8> ShortID{};
  std::string ServerName;   // SNI: the imitated website; empty means the dialled host
  std::string Fingerprint;  // profile name; empty means "chrome"
  // Settings of a listening side; the client never sets or reads them.
  std::vector<uint8_t> PrivateKey;
  std::vector<std::array<uint8_t, 8>> ShortIDs;
  std::string Dest;
  std::vector<std::string> ServerNames;
  // Platform socket hooks; the client never sets them.
  net::ProtectFn ProtectFn;
  net::DialFn DialFn;
  // The clock of both limits of DialAsync; tests set a fake one. Null means the system clock.
  // Dial bounds its handshake with a deadline on the socket, which runs on the system clock.
  rt::Clock* clock = nullptr;

  // Errors after the connect read "reality: ..." (the certificate check's texts inside
  // "tls handshake: ..."); a connect failure and an unknown profile come unprefixed.
  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  // Dial on the watch: the connect is finished by the shared watch and the handshake runs in
  // turns on it, each under its own limit; the same errors.
  void DialAsync(const std::string& address,
                 std::function<void(Result<net::StreamConnPtr>)> done) override;
  bool DialsWithoutWaiting() const override { return true; }
  // The listening side lives in the test server, not here.
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.Reality"; }
};

std::shared_ptr<Reality> NewRealityClient(std::vector<uint8_t> publicKey,
                                          const std::array<uint8_t, 8>& shortID,
                                          std::string serverName, std::string fingerprint);

// The engine's settings for realityDial's arguments.
tls13::RealityConfig RealityFor(const std::string& serverName, const std::string& profile,
                                const std::vector<uint8_t>& publicKey,
                                const std::array<uint8_t, 8>& shortID);

// The handshake over an open connection, bounded by a deadline on conn (cleared on success).
// conn is not closed here. Errors are those of Dial without the "reality: " prefix.
Result<net::StreamConnPtr> realityDial(net::StreamConnPtr conn, const std::string& serverName,
                                       const std::string& profile,
                                       const std::vector<uint8_t>& publicKey,
                                       const std::array<uint8_t, 8>& shortID, Time deadline);

}  // namespace nv::transport
