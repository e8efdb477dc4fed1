/*
 * Decides whether a handshake accepts the server's certificate, and words failures as Go's TLS
 * stack does. Verify runs the chain check first and the caller's connection check second, so the
 * latter sees only chains that passed, unless verification is skipped. OpenSSL gets back just 1 or
 * 0; the readable reason stays in err_ for whoever runs the handshake. SslErrorText separately
 * words failures taken from OpenSSL's error codes.
 */
#include "client/tlsconf/verify.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include "client/tlsconf/ossl.h"
#include "common/tlsalert.h"

namespace nv::tlsconf {
namespace {

// The names a certificate is valid for, as Go lists them: DNS names, then IP addresses.
std::string ValidNames(X509* cert) {
  std::vector<std::string> names;
  // Null when the extension is absent; the loop is then skipped and the result is empty. Otherwise
  // the list is owned here and freed below, after the names have been copied.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(gn->d.iPAddress);
      const unsigned char* p = ASN1_STRING_get0_data(gn->d.iPAddress);
      // inet_ntop reads 4 or 16 bytes according to the family, so an entry of another length is
      // left out.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, p, buf, sizeof buf);
        names.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

Error X509Failure(X509_STORE_CTX* sctx, const std::string& server_name) {
  int code = X509_STORE_CTX_get_error(sctx);
  std::string why;
  switch (code) {
    // Five OpenSSL codes, self-signed certificates included, share one text.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "certificate has expired or is not yet valid";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      X509* leaf = X509_STORE_CTX_get0_cert(sctx);
      std::string names = leaf ? ValidNames(leaf) : "";
      why = names.empty()
                ? "certificate is not valid for any names, but wanted to match " + server_name
                : "certificate is valid for " + names + ", not " + server_name;
      break;
    }
    default:
      why = X509_verify_cert_error_string(code);
  }
  return Error::New("tls: failed to verify certificate: x509: " + why);
}

}  // namespace

int PeerVerifier::Verify(X509_STORE_CTX* sctx) {
  ran_ = true;
  // A negative result is an internal error and fails like 0. With skip_verify_ the connection
  // check below decides alone.
  if (!skip_verify_ && X509_verify_cert(sctx) <= 0) {
    err_ = X509Failure(sctx, server_name_);
    return 0;
  }
  if (!check_) return 1;
  ConnectionState st;
  st.server_name = server_name_;
  // For a client the untrusted list is the server's whole chain, leaf first.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    st.peer_certificates.push_back(ossl::CertDER(sk_X509_value(chain, i)));
  }
  // The list can be null or empty; the check then still gets the leaf, if there is one.
  if (st.peer_certificates.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
      st.peer_certificates.push_back(ossl::CertDER(leaf));
    }
  }
  if (Error e = check_(st)) {
    err_ = e;
    // OpenSSL keeps this code as the verify result; a chain check that passed has left no failure
    // there.
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

Error PeerVerifier::CheckAfterHandshake(const ConnectionState& state) {
  // The outcome goes to the caller alone; err_ and ran_ stay untouched.
  if (!check_) return Error();
  return check_(state);
}

Error SslErrorText(unsigned long err, std::string_view op) {
  // Zero means no OpenSSL error was given, so the operation's name is all there is to report.
  if (err == 0) return Errorf("tls: {} failed", op);
  int reason = ERR_GET_REASON(err);
  // OpenSSL reports a received alert as 1000 plus its number: reason 1042 is alert 42. An alert
  // without a known text is shown by number.
  if (ERR_GET_LIB(err) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
      reason < SSL_AD_REASON_OFFSET + 256) {
    if (const char* text = GoAlertText(reason - SSL_AD_REASON_OFFSET)) {
      return Errorf("remote error: tls: {}", text);
    }
    return Errorf("remote error: tls: alert({})", reason - SSL_AD_REASON_OFFSET);
  }
  const char* text = ERR_reason_error_string(err);
  return Errorf("tls: {}", text ? text : "unknown error");
}

}  // namespace nv::tlsconf
