// The client role: a browser-shaped ClientHello from a profile, then a full TLS 1.3 handshake.
//
//   auto conn = ClientHandshake(raw, {.profile = "chrome", .server_name = "example.com"});
//
// Everything a TLS 1.3 client must check is checked: version, suite, key share, transcript,
// CertificateVerify and both Finished values; the chain and host name unless `trust` says
// kSkipVerify (then `verify_peer`, if any, is the only check). The handshake has no timer of
// its own: set a deadline on `raw` to bound it. On failure `raw` is left open for the caller to
// close (after an alert was sent when the fault was the peer's).
#pragma once

#include <functional>
#include <memory>

#include "client/tls13/conn.h"
#include "client/tls13/profiles.h"

namespace nv::tls13 {

struct ClientConfig {
  std::string profile = "chrome";  // a name LookupProfile accepts
  std::string server_name;         // SNI and the name the certificate must carry
  std::vector<std::string> alpn;   // replaces the template's ALPN offer when non-empty
  TrustMode trust = TrustMode::kSystem;
  std::string ca_file;  // PEM roots for TrustMode::kCaFile
  // Called with the hello after it is built and before it is sent. It may change `raw` (what is
  // sent, byte for byte), the parsed form, or the key-share private keys. The engine re-reads
  // `raw` afterwards: its session id, random, offers and key shares are the ones used.
  std::function<Error(ClientHelloState&)> edit_hello;
  // Called once the server's certificates have arrived (after the chain check, if any). An
  // error aborts the handshake with a bad_certificate alert and is returned as it stands.
  std::function<Error(const PeerCertificates&)> verify_peer;
  // Signature schemes accepted in CertificateVerify besides those the hello offers (REALITY
  // servers sign with Ed25519, which browser hellos do not list).
  std::vector<uint16_t> extra_signature_schemes;
  // Random source for the template's choices; tests make it deterministic.
  RandomFn rand;
};

Result<std::shared_ptr<TlsConn>> ClientHandshake(net::StreamConnPtr raw, const ClientConfig& cfg);

using HandshakeDone = std::function<void(Result<std::shared_ptr<TlsConn>>)>;

// ClientHandshake without a thread waiting for the server: each turn runs as far as what has
// come allows, then parks on the carrier's readiness on the shared watch (a carrier that cannot
// be watched is waited on by a worker instead). done is called exactly once, with the connection
// or ClientHandshake's error, on whichever thread ends the handshake (this one, the watch's, or
// the one that aborts it): it must not wait. The returned function ends the handshake early (a
// limit ran out): it closes raw and done gets its argument, unless done was called already.
// raw must have no deadline; on failure it is closed (after the alert, if any, was offered).
std::function<void(Error)> ClientHandshakeAsync(net::StreamConnPtr raw, ClientConfig cfg,
                                                HandshakeDone done);

}  // namespace nv::tls13
