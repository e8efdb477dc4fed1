// The server role of the engine (test servers, the REALITY listener): TLS 1.3 only, X25519 and
// P-256, all three suites, HelloRetryRequest, no resumption and no client certificates.
//
// Two ways in: ServerHandshake(raw, cfg) reads the ClientHello itself; or the caller first calls
// ReadClientHello to look at the hello (and keep the exact bytes it consumed, for example to
// replay them to another site) and then hands it to ServerHandshake.
#pragma once

#include <functional>
#include <memory>

#include "client/tls13/conn.h"

namespace nv::tls13 {

// A certificate chain (leaf first, DER) and the leaf's private key.
struct ServerCertificate {
  std::vector<Bytes> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// Loads a PEM chain and a PEM private key.
Result<ServerCertificate> LoadServerCertificate(const std::string& cert_file,
                                                const std::string& key_file);

struct IncomingHello {
  Bytes consumed;  // the exact bytes read from the stream (record headers included)
  Bytes msg;       // the ClientHello handshake message
  ClientHelloMsg hello;
  HelloOffer offer;
};

// Reads exactly the records that carry the ClientHello, never more. Errors for a peer that
// does not speak TLS are returned without sending anything.
Result<IncomingHello> ReadClientHello(net::StreamConn& raw);

struct ServerConfig {
  ServerCertificate certificate;
  std::vector<uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};  // in preference order
  std::vector<uint16_t> groups = {0x001d, 0x0017};                 // in preference order
  std::vector<std::string> alpn;                                   // protocols we accept
  // Called once per handshake with the (first) ClientHello; may return the certificate to
  // present instead of `certificate`. An error ends the handshake with handshake_failure.
  std::function<Result<std::optional<ServerCertificate>>(const IncomingHello&)> on_client_hello;
  // Sign with the key's own scheme even when the hello does not offer it (REALITY clients run
  // browser templates, which do not list Ed25519, and accept it explicitly).
  bool sign_any_scheme = false;
  // Test seam: sees (and may change) each handshake message of the server's encrypted flight
  // before it is hashed and sent.
  std::function<void(Bytes& msg)> edit_flight;
};

Result<std::shared_ptr<TlsConn>> ServerHandshake(net::StreamConnPtr raw, const ServerConfig& cfg);
Result<std::shared_ptr<TlsConn>> ServerHandshake(net::StreamConnPtr raw, const ServerConfig& cfg,
                                                 IncomingHello hello);

}  // namespace nv::tls13
