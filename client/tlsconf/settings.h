// TLS client settings for the tunnel transports: verification against the system's trust
// store (or none, when the user asks to skip it), or instead a check of the server's public key
// against SHA-256 pins; optionally a client certificate. These are plain values: ClientTLS
// (conn.h) turns them into an OpenSSL context, shared by the handshakes made with the same ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nv::tlsconf {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// A certificate chain (leaf first, DER) and the leaf's private key (DER, PKCS#8 or the
// algorithm's own form).
struct Certificate {
  std::vector<std::string> chain;
  std::string private_key;
};

// What a finished (or, for the connection check, nearly finished) handshake established.
struct ConnectionState {
  uint16_t version = 0;
  std::string server_name;          // the name the client asked for (SNI or the settings')
  std::string negotiated_protocol;  // ALPN result, empty when none
  std::vector<std::string> peer_certificates;  // DER, leaf first; empty when none was sent
};

// Runs once per handshake after the server's certificates arrived (and after the standard
// verification, when that is on). An error fails the handshake with that error.
using ConnectionCheck = std::function<Error(const ConnectionState&)>;

struct Settings {
  // No chain or host-name verification. Pins install their own check and set this.
  bool insecure_skip_verify = false;
  // Host name (SNI and certificate name) or IP literal (certificate IP, no SNI).
  std::string server_name;
  uint16_t min_version = kVersionTLS12;   // zero also means TLS 1.2
  std::vector<std::string> next_protos;   // ALPN, in order of preference
  std::vector<Certificate> certificates;  // the first is offered when the server asks
  ConnectionCheck verify_connection;
  // Trust anchors as PEM; empty means the system's trust store.
  std::string root_cas_pem;
};

// Verification on unless skipVerify; TLS 1.2 at least; ALPN "http/1.1"; nothing else.
Settings Client(bool skipVerify);

// Replaces chain and host-name verification by a check of the leaf's key against pins (any
// check already installed runs first). Does nothing for an empty list.
void AddServerPins(Settings& cfg, const std::vector<std::string>& pins);

// Comma-separated "sha256:<hex>" pins, trimmed, empty parts skipped, kept as written.
Result<std::vector<std::string>> ParsePins(std::string_view s);

// Loads a PEM certificate (chain) and its PEM private key as a pair and adds them to the
// client certificates. The loader's error is returned unchanged.
Error AddClientCert(Settings& cfg, const std::string& certFile, const std::string& keyFile);

// The pair from PEM texts / files, with Go's error texts ("tls: failed to find any PEM data in
// certificate input", "tls: private key does not match public key", ...).
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// "sha256:" + lower-case hex of SHA-256 over the certificate's DER SubjectPublicKeyInfo.
Result<std::string> spkiPin(std::string_view certDER);

}  // namespace nv::tlsconf
