// Certificates in the handshake: the Certificate and CompressedCertificate messages, chain and
// host-name verification against a trust store, and CertificateVerify signatures (RFC 8446
// section 4.4.3) in both directions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/tls13/alert.h"
#include "client/tls13/crypto.h"

namespace nv::tls13 {

// The peer's certificates, leaf first: DER as received and the parsed form.
struct PeerCertificates {
  std::vector<Bytes> der;
  std::vector<X509Ptr> x509;
  X509* leaf() const { return x509.empty() ? nullptr : x509.front().get(); }
};

// Parses a Certificate message body. Certificates that do not parse are a bad_certificate.
std::optional<Failure> ParseCertificateMsg(ByteView body, Bytes& context, PeerCertificates& out);
// Inflates a CompressedCertificate message body (brotli or zlib) into a Certificate body.
// `offered` lists the algorithms the ClientHello offered.
std::optional<Failure> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered,
                                             Bytes& out);
Bytes EncodeCertificateMsg(ByteView context, const std::vector<Bytes>& der_chain);

enum class TrustMode { kSystem, kCaFile, kSkipVerify };

// Verifies the chain to a trusted root (system store or `ca_file`) and that the leaf names
// `host` (a DNS name or an IP literal). Errors read "x509: ..." as Go's do.
std::optional<Failure> VerifyChain(const PeerCertificates& certs, TrustMode mode,
                                   const std::string& ca_file, const std::string& host);

// Signature schemes of CertificateVerify.
bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key);
std::optional<Failure> VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView transcript_hash,
                                       bool by_server, ByteView sig);
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView transcript_hash, bool by_server);
// The first scheme in `offered` that fits `key`; 0 when none does.
uint16_t PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered);
// The scheme to use with `key` regardless of what the peer offered.
uint16_t DefaultScheme(EVP_PKEY* key);

}  // namespace nv::tls13
