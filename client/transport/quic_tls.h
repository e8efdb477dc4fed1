// The TLS side of QUIC on GnuTLS: the client settings (verification or pins, client
// certificate, ALPN with "norvane-tunnel") expressed for GnuTLS, the session-ticket cache and
// address-token store that outlive a connection, and the server session of the test server.
#pragma once

#include <gnutls/gnutls.h>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/tlsconf/settings.h"
#include "client/transport/quic_conn.h"

namespace nv::transport::quic {

inline constexpr const char* kALPN = "norvane-tunnel";

// Least-recently-used session tickets, each with the server's transport parameters that 0-RTT
// must reuse. Keyed by server name.
class TicketCache {
 public:
  explicit TicketCache(size_t cap = 32) : cap_(cap) {}
  void Put(const std::string& key, std::string ticket, std::string params);
  std::optional<std::pair<std::string, std::string>> Get(const std::string& key);
  size_t Size();

 private:
  std::mutex mu_;
  size_t cap_;
  std::list<std::pair<std::string, std::pair<std::string, std::string>>> lru_;
};

// Address-validation tokens: up to 4 origins (least recently used dropped), 16 tokens each;
// a token is used once.
class TokenStore {
 public:
  void Put(const std::string& origin, std::string token);
  std::string Pop(const std::string& origin);

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::vector<std::string>>> lru_;
};

// The ALPN offer: the settings' list with "norvane-tunnel" appended unless already there.
std::vector<std::string> ClientALPN(const std::optional<tlsconf::Settings>& cfg);

struct ClientTLS {
  gnutls_session_t session = nullptr;
  std::shared_ptr<void> ctx;  // to be kept with the connection (QConn::tls_ctx)
};

// A client session. verifyName: the name the certificate must carry when verification is on
// (the settings' server name, else the dialled host); SNI is sent for names, not for IP
// literals. With a cached ticket for cacheKey it resumes and 0-RTT becomes possible; new tickets
// are stored in cache together with the connection's transport parameters.
Result<ClientTLS> NewClientSession(const std::optional<tlsconf::Settings>& cfg,
                                   const std::string& verifyName,
                                   std::shared_ptr<TicketCache> cache,
                                   const std::string& cacheKey, std::string* earlyParams);
// The handshake failure that verification recorded for this connection, if any.
Error VerificationError(QConn& c);

struct ServerTLSConfig {
  tlsconf::Certificate certificate;
  bool accept_early_data = true;
};

// Shared by the sessions of one server: credentials, ticket key, anti-replay.
class ServerTLS {
 public:
  static Result<std::shared_ptr<ServerTLS>> New(const ServerTLSConfig& cfg);
  ~ServerTLS();
  Result<gnutls_session_t> NewSession();

 private:
  ServerTLS() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{};
  gnutls_anti_replay_t anti_replay_ = nullptr;
  bool early_ = true;
};

}  // namespace nv::transport::quic
