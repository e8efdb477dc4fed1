// The client's certificate decision for one handshake, called from OpenSSL's verify hook, and
// the translation of OpenSSL failures into the texts Go's TLS stack uses (log readers and
// tests match those).
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "client/tlsconf/settings.h"

namespace nv::tlsconf {

class PeerVerifier {
 public:
  PeerVerifier(bool skip_verify, std::string server_name, ConnectionCheck check)
      : skip_verify_(skip_verify), server_name_(std::move(server_name)), check_(std::move(check)) {}

  // OpenSSL's certificate verification hook: the standard chain and name check unless
  // skipped, then the connection check. 1 accepts; 0 fails the handshake (see error()).
  int Verify(X509_STORE_CTX* sctx);
  // For handshakes that never called Verify (no certificate sent): the connection check alone.
  Error CheckAfterHandshake(const ConnectionState& state);

  const Error& error() const { return err_; }
  bool ran() const { return ran_; }
  const std::string& server_name() const { return server_name_; }

 private:
  bool skip_verify_;
  std::string server_name_;
  ConnectionCheck check_;
  bool ran_ = false;
  Error err_;
};

// "remote error: tls: <alert>" for an alert the peer sent, else "tls: <reason>".
Error SslErrorText(unsigned long err, std::string_view op);

}  // namespace nv::tlsconf
