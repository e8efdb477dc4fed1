// OpenSSL ownership and conversion helpers shared by this package's sources (not its API).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nv::tlsconf::ossl {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

inline BioPtr MemBuf(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The text of the earliest queued OpenSSL error (the queue is cleared), or `fallback`.
std::string LastErrorText(std::string_view fallback);

X509Ptr ParseCert(std::string_view der);
PkeyPtr ParseKey(std::string_view der);
std::string CertDER(X509* cert);
// "sha256:<hex>" of the certificate's SubjectPublicKeyInfo.
Result<std::string> PinOf(X509* cert);
// Adds every CERTIFICATE block of pem to store; false when there was none.
bool AddPemCerts(X509_STORE* store, std::string_view pem);

}  // namespace nv::tlsconf::ossl
