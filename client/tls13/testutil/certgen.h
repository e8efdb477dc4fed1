// Test certificates made with the openssl command-line tool: a CA and leaves with RSA, ECDSA
// P-256 or Ed25519 keys, naming "localhost" and 127.0.0.1.
#pragma once

#include <string>

#include "client/tls13/testutil/testutil.h"

namespace nv::tls13::testutil {

enum class KeyKind { kRsa, kEcdsa, kEd25519 };

struct CertFiles {
  std::string cert;  // PEM leaf
  std::string key;   // PEM private key
};

// Makes a CA in `dir` (ca.crt, ca.key) unless it exists and returns the CA certificate path.
std::string MakeCa(const TempDir& dir, const std::string& name = "ca");
// A leaf signed by the CA `ca_name`, for `cn` with SANs DNS:<cn>, IP:127.0.0.1.
CertFiles MakeLeaf(const TempDir& dir, KeyKind kind, const std::string& ca_name = "ca",
                   const std::string& cn = "localhost");

}  // namespace nv::tls13::testutil
