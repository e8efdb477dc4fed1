// QUIC transport: each dial is one bidirectional stream of a QUIC connection (ALPN
// "norvane-tunnel") kept per server address and shared by that address's dials. A dead
// connection is replaced on the next dial; the address's session-ticket cache and token store
// outlive it, so the replacement can send 0-RTT data and skip address validation.
//
// Handshake time limit: ngtcp2 has no handshake timeout by default, so a server that never
// answers on UDP would hold a dial until the 90 s idle timeout and keep "quic+tcp" from falling
// back. The handshake is given kQuicHandshakeTimeout (10 s, the total that widespread QUIC
// stacks allow by default) unless HandshakeTimeout says otherwise.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/tlsconf/settings.h"
#include "client/transport/quic_conn.h"
#include "client/transport/quic_tls.h"
#include "client/transport/transport.h"
#include "common/net/fd_conn.h"

namespace nv::transport {

inline constexpr Duration kQuicStreamOpenTimeout = std::chrono::seconds(20);
inline constexpr Duration kQuicHandshakeTimeout = std::chrono::seconds(10);

namespace quic {
class ClientConn;
}

class QUIC : public Transport {
 public:
  // Absent: no certificate verification and nothing else set.
  std::optional<tlsconf::Settings> TLSConfig;
  // Asked about the UDP socket of each connection; false fails the dial.
  net::ProtectFn ProtectFn;
  Duration StreamOpenTimeout{0};  // <= 0: 20 s
  Duration HandshakeTimeout{0};   // <= 0: kQuicHandshakeTimeout

  QUIC() = default;
  // Ends every connection (their streams fail) and waits for their threads.
  ~QUIC() override;

  Result<net::StreamConnPtr> Dial(const std::string& address) override;
  Result<std::unique_ptr<Listener>> Listen(const std::string& address) override;
  std::string TypeName() const override { return "*transport.QUIC"; }

  // Tests: the live connection of an address (null when none).
  std::shared_ptr<quic::QConn> ConnFor(const std::string& address);

 private:
  struct quicSession {
    std::mutex mu;
    std::shared_ptr<quic::ClientConn> conn;
    // Connections given up for new dials while they still carried streams: they serve those
    // until the streams end, and are closed at the next dial after that.
    std::vector<std::shared_ptr<quic::ClientConn>> retired;
    std::shared_ptr<quic::TicketCache> sessionCache;
    std::shared_ptr<quic::TokenStore> tokenStore;
    void close();
    void retire();
    void prune();
  };
  Result<std::shared_ptr<quic::ClientConn>> ensureConn(const std::string& address,
                                                      quicSession& entry);
  Result<net::StreamConnPtr> openStream(quic::ClientConn& c);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<quicSession>> sessions_;
};

}  // namespace nv::transport
