#include "client/tlsconf/ossl.h"

#include "common/encoding.h"

namespace nv::tlsconf::ossl {

std::string LastErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : std::string(fallback);
}

X509Ptr ParseCert(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

PkeyPtr ParseKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

std::string CertDER(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

Result<std::string> PinOf(X509* cert) {
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  if (n <= 0) {
    return Error::Wrap("tlsconf: marshal public key",
                       Error::New(LastErrorText("cannot encode the public key")));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(spki, static_cast<size_t>(n), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  return "sha256:" + HexEncode(std::span<const uint8_t>(digest, sizeof digest));
}

bool AddPemCerts(X509_STORE* store, std::string_view pem) {
  BioPtr bio = MemBuf(pem);
  bool any = false;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, c);
    X509_free(c);
    any = true;
  }
  ERR_clear_error();
  return any;
}

}  // namespace nv::tlsconf::ossl
