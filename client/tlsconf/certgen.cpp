#include "client/tlsconf/certgen.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>

#include "client/tlsconf/ossl.h"
#include "common/files.h"
#include "common/net/socket.h"

namespace nv::tlsconf {
namespace {

using namespace std::chrono_literals;
using ossl::PkeyPtr;
using ossl::X509Ptr;

Error SslError(std::string_view what) {
  return Errorf("{}: {}", what, ossl::LastErrorText("failed"));
}

Result<PkeyPtr> NewP256Key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("ecdsa: generate key");
  return key;
}

// A serial drawn uniformly from [0, 2^128).
Error SetRandomSerial(X509* cert) {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return SslError("serial number");
  BIGNUM* bn = BN_bin2bn(rnd, sizeof rnd, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok ? Error() : SslError("serial number");
}

Error SetValidity(X509* cert, Time from, Time to) {
  auto secs = [](Time t) {
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), secs(from)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), secs(to))) {
    return SslError("validity");
  }
  return Error();
}

Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return SslError("extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok ? Error() : SslError("extension");
}

// A v3 certificate for key with subject CN=cn, not yet signed.
Result<X509Ptr> NewCert(const std::string& cn, EVP_PKEY* key, Time from, Time to) {
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return SslError("x509");
  if (Error e = SetRandomSerial(cert.get())) return e;
  if (Error e = SetValidity(cert.get(), from, to)) return e;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.data()),
                                  static_cast<int>(cn.size()), -1, 0) ||
      !X509_set_pubkey(cert.get(), key)) {
    return SslError("x509");
  }
  return cert;
}

std::string PemOf(X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string Pkcs8PemOf(EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

Result<std::string> GenerateSelfSigned(const std::string& cn, const std::string& certFile,
                                       const std::string& keyFile) {
  auto key = NewP256Key();
  if (!key.ok()) return key.error();
  Time now = Clock_t::now();
  auto cert = NewCert(cn, key->get(), now - 1h, now + 3650 * 24h);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  if (!X509_set_issuer_name(c, X509_get_subject_name(c))) return SslError("x509");
  if (Error e = AddExt(c, c, NID_key_usage, "critical,digitalSignature")) return e;
  if (Error e = AddExt(c, c, NID_ext_key_usage, "clientAuth,serverAuth")) return e;
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return SslError("x509: sign");

  if (Error e = WriteFile(certFile, PemOf(c), 0644)) return e;
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // The SEC 1 form, as "EC PRIVATE KEY".
  if (!PEM_write_bio_PrivateKey_traditional(bio.get(), key->get(), nullptr, nullptr, 0, nullptr,
                                            nullptr)) {
    return SslError("x509: marshal key");
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  std::string key_pem(p, static_cast<size_t>(n));
  Error e = WriteFile(keyFile, key_pem, 0600);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (e) return e;

  // The pin of the certificate as it will be parsed by a peer.
  std::string der = ossl::CertDER(c);
  X509Ptr parsed = ossl::ParseCert(der);
  if (!parsed) return Error::New("x509: malformed certificate");
  return ossl::PinOf(parsed.get());
}

Result<PemPair> NewTestCA(const std::string& cn) {
  auto key = NewP256Key();
  if (!key.ok()) return key.error();
  Time now = Clock_t::now();
  auto cert = NewCert(cn, key->get(), now - 1h, now + 3650 * 24h);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  if (!X509_set_issuer_name(c, X509_get_subject_name(c))) return SslError("x509");
  if (Error e = AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE")) return e;
  if (Error e = AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"))
    return e;
  if (Error e = AddExt(c, c, NID_subject_key_identifier, "hash")) return e;
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return SslError("x509: sign");
  return PemPair{PemOf(c), Pkcs8PemOf(key->get())};
}

Result<PemPair> IssueTestCert(const PemPair& ca, const IssueOptions& opts) {
  ossl::BioPtr cb = ossl::MemBuf(ca.cert_pem);
  X509Ptr ca_cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  ossl::BioPtr kb = ossl::MemBuf(ca.key_pem);
  PkeyPtr ca_key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!ca_cert || !ca_key) return SslError("test CA");
  auto key = NewP256Key();
  if (!key.ok()) return key.error();
  Time now = Clock_t::now();
  Time from = opts.not_before == Time{} ? now - 1h : opts.not_before;
  Time to = opts.not_after == Time{} ? now + 365 * 24h : opts.not_after;
  auto cert = NewCert(opts.cn, key->get(), from, to);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  if (!X509_set_issuer_name(c, X509_get_subject_name(ca_cert.get()))) return SslError("x509");
  if (Error e = AddExt(c, ca_cert.get(), NID_key_usage, "critical,digitalSignature")) return e;
  if (Error e = AddExt(c, ca_cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) return e;
  if (Error e = AddExt(c, ca_cert.get(), NID_authority_key_identifier, "keyid")) return e;
  if (!opts.hosts.empty()) {
    std::string san;
    for (const auto& h : opts.hosts) {
      if (!san.empty()) san += ",";
      san += (net::IsIPLiteral(h) ? "IP:" : "DNS:") + h;
    }
    if (Error e = AddExt(c, ca_cert.get(), NID_subject_alt_name, san.c_str())) return e;
  }
  if (X509_sign(c, ca_key.get(), EVP_sha256()) <= 0) return SslError("x509: sign");
  return PemPair{PemOf(c), Pkcs8PemOf(key->get())};
}

}  // namespace nv::tlsconf
