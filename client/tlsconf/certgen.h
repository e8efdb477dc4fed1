// Certificates made by the client itself: the self-signed pair of the certificate-generating
// mode, and a small test CA that test servers use to issue server and client certificates.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/rt/time.h"

namespace nv::tlsconf {

// A new ECDSA P-256 key and a self-signed certificate for cn (client and server use, ten
// years), written as PEM to certFile (0644) and keyFile ("EC PRIVATE KEY", 0600). Returns the
// certificate's pin. Errors are returned unchanged; a certificate written before a failure
// stays on disk.
Result<std::string> GenerateSelfSigned(const std::string& cn, const std::string& certFile,
                                       const std::string& keyFile);

struct PemPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A self-signed CA (P-256) for tests.
Result<PemPair> NewTestCA(const std::string& cn);

struct IssueOptions {
  std::string cn;
  std::vector<std::string> hosts;  // DNS names or IP literals for the subjectAltName
  Time not_before{};               // zero: now minus one hour
  Time not_after{};                // zero: now plus one year
};
// A P-256 leaf signed by ca, usable for client and server authentication.
Result<PemPair> IssueTestCert(const PemPair& ca, const IssueOptions& opts);

}  // namespace nv::tlsconf
