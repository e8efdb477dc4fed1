/*
 * Reads and writes Certificate message bodies, checks a chain and host name with OpenSSL, and
 * makes or checks CertificateVerify signatures. On the receiving path a compressed body is
 * inflated first, then parsed into PeerCertificates, whose chain goes to VerifyChain and whose
 * leaf key goes to VerifySignature. Signing and verifying share one scheme table and one
 * signed-content layout, so a change to either affects both directions. Nothing is kept between
 * calls.
 */
#include "client/tls13/certs.h"

#include <brotli/decode.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace nv::tls13 {

namespace {

// Certificate chains larger than this are refused before anything is allocated for them.
constexpr uint32_t kMaxCertificateMsg = 1 << 20;

Failure Fail(Alert a, std::string msg) { return Failure{a, Error::New(std::move(msg))}; }

struct SchemeInfo {
  const EVP_MD* md;  // null for EdDSA
  bool pss;
  const char* key_type;  // "EC", "RSA", "RSA-PSS", "ED25519", "ED448"
  int ec_bits;           // curve size for ECDSA schemes
};

// Codes outside this table give nullopt, which SchemeFitsKey, VerifySignature and Sign turn into a
// refusal. PKCS#1 v1.5 codes such as 0x0401 are absent because TLS 1.3 does not allow them in
// CertificateVerify.
std::optional<SchemeInfo> Scheme(uint16_t s) {
  switch (s) {
    case 0x0403:
      return SchemeInfo{EVP_sha256(), false, "EC", 256};
    case 0x0503:
      return SchemeInfo{EVP_sha384(), false, "EC", 384};
    case 0x0603:
      return SchemeInfo{EVP_sha512(), false, "EC", 521};
    case 0x0804:
      return SchemeInfo{EVP_sha256(), true, "RSA", 0};
    case 0x0805:
      return SchemeInfo{EVP_sha384(), true, "RSA", 0};
    case 0x0806:
      return SchemeInfo{EVP_sha512(), true, "RSA", 0};
    case 0x0809:
      return SchemeInfo{EVP_sha256(), true, "RSA-PSS", 0};
    case 0x080a:
      return SchemeInfo{EVP_sha384(), true, "RSA-PSS", 0};
    case 0x080b:
      return SchemeInfo{EVP_sha512(), true, "RSA-PSS", 0};
    case 0x0807:
      return SchemeInfo{nullptr, false, "ED25519", 0};
    case 0x0808:
      return SchemeInfo{nullptr, false, "ED448", 0};
  }
  return std::nullopt;
}

// Lays out 64 spaces, the context string, a zero byte and the transcript hash; with a 32-byte hash
// that is 64 + 33 + 1 + 32 = 130 bytes. Naming the side keeps one side's signature from passing as
// the other's.
Bytes SignedContent(ByteView th, bool by_server) {
  std::string_view ctx =
      by_server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  Bytes c(64 + ctx.size() + 1 + th.size());
  std::memset(c.data(), 0x20, 64);
  std::memcpy(c.data() + 64, ctx.data(), ctx.size());
  c[64 + ctx.size()] = 0;
  std::memcpy(c.data() + 64 + ctx.size() + 1, th.data(), th.size());
  return c;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// TLS 1.3 fixes the salt length to the digest length and uses the same hash for MGF1. Call this
// after the Init call that yields pctx and before signing or verifying.
bool SetupPss(EVP_PKEY_CTX* pctx, const EVP_MD* md) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
}

// Joins DNS and IP names for VerifyChain's mismatch message and takes no part in matching. Other
// name types are skipped, so the result can be empty although the extension exists.
std::string SanList(X509* cert) {
  std::string out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string n;
    if (g->type == GEN_DNS) {
      n.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
               ASN1_STRING_length(g->d.dNSName));
    } else if (g->type == GEN_IPADD) {
      const uint8_t* p = ASN1_STRING_get0_data(g->d.iPAddress);
      int len = ASN1_STRING_length(g->d.iPAddress);
      if (len == 4)
        n = fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
      else
        n = "ipv6:" + Hex(ByteView(p, size_t(len)));
    }
    if (n.empty()) continue;
    if (!out.empty()) out += ", ";
    out += n;
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

// Fills der and x509 in step, so one index names the same certificate in both. An empty list
// succeeds and is left for the caller to judge; a failure partway leaves earlier entries in `out`.
std::optional<Failure> ParseCertificateMsg(ByteView body, Bytes& context, PeerCertificates& out) {
  Reader r(body);
  ByteView ctx;
  Reader list;
  if (!r.Prefixed(1, ctx) || !r.Prefixed(3, list) || !r.Empty())
    return Fail(Alert::kDecodeError, "tls: malformed certificate message");
  context.assign(ctx.begin(), ctx.end());
  while (!list.Empty()) {
    ByteView der, exts;
    if (!list.Prefixed(3, der) || der.empty() || !list.Prefixed(2, exts))
      return Fail(Alert::kDecodeError, "tls: malformed certificate message");
    const uint8_t* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    // d2i_X509 moves p past what it consumed, so this also rejects trailing bytes after a valid
    // certificate. X509_free accepts the null left by a failed parse.
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      ERR_clear_error();
      return Fail(Alert::kBadCertificate, "tls: failed to parse certificate from server");
    }
    out.der.emplace_back(der.begin(), der.end());
    out.x509.emplace_back(x);
  }
  return std::nullopt;
}

std::optional<Failure> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered,
                                             Bytes& out) {
  Reader r(body);
  uint16_t alg;
  uint32_t len;
  ByteView data;
  if (!r.U16(alg) || !r.U24(len) || !r.Prefixed(3, data) || !r.Empty())
    return Fail(Alert::kDecodeError, "tls: malformed compressed certificate message");
  if (std::find(offered.begin(), offered.end(), alg) == offered.end())
    return Fail(Alert::kIllegalParameter,
                "tls: certificate compressed with an algorithm not offered");
  // The declared size is checked before the resize: 1048576 still passes, 1048577 does not.
  if (len == 0 || len > kMaxCertificateMsg)
    return Fail(Alert::kBadCertificate, "tls: compressed certificate has an unacceptable size");
  out.resize(len);
  bool ok = false;
  if (alg == 0x0002) {
    // n goes in as the buffer size and comes back as the bytes written, so n == len rejects data
    // that inflates to less than declared. Longer data does not fit and fails in the decoder.
    size_t n = len;
    ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         n == len;
  } else if (alg == 0x0001) {
    uLongf n = len;
    ok = uncompress(out.data(), &n, data.data(), uLong(data.size())) == Z_OK && n == len;
  }
  // An offered algorithm other than 1 or 2 also ends here, since ok stays false.
  if (!ok) return Fail(Alert::kBadCertificate, "tls: failed to decompress certificate");
  return std::nullopt;
}

// Each entry is a 3-byte length, the DER and an empty 2-byte extension list, so a 5-byte DER takes
// 10 bytes. An empty chain with an empty context gives four zero bytes.
Bytes EncodeCertificateMsg(ByteView context, const std::vector<Bytes>& der_chain) {
  Bytes out;
  Writer w(out);
  auto c = w.Open(1);
  w.Put(context);
  w.Close(c);
  auto l = w.Open(3);
  for (const auto& der : der_chain) {
    auto d = w.Open(3);
    w.Put(der);
    w.Close(d);
    w.U16(0);
  }
  w.Close(l);
  return out;
}

std::optional<Failure> VerifyChain(const PeerCertificates& certs, TrustMode mode,
                                   const std::string& ca_file, const std::string& host) {
  // This skips the host name check below as well as the chain.
  if (mode == TrustMode::kSkipVerify) return std::nullopt;
  if (certs.x509.empty()) return Fail(Alert::kBadCertificate, "tls: no server certificate");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  bool loaded = mode == TrustMode::kCaFile ? X509_STORE_load_file(store.get(), ca_file.c_str()) == 1
                                           : X509_STORE_set_default_paths(store.get()) == 1;
  if (!loaded) {
    ERR_clear_error();
    return Fail(Alert::kInternalError, "tls: cannot load trust store " + ca_file);
  }
  // The stack only borrows the certificates: sk_X509_free releases the stack and leaves them to
  // `certs`. They can help build a path, but the roots come from the store.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < certs.x509.size(); ++i) sk_X509_push(chain, certs.x509[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), certs.leaf(), chain);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  int ok = X509_verify_cert(ctx);
  int code = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  ERR_clear_error();
  const std::string prefix = "tls: failed to verify certificate: ";
  if (ok != 1) {
    switch (code) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return Fail(Alert::kUnknownCa, prefix + "x509: certificate signed by unknown authority");
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return Fail(Alert::kCertificateExpired,
                    prefix + "x509: certificate has expired or is not yet valid");
      default:
        return Fail(Alert::kBadCertificate,
                    prefix + "x509: " + X509_verify_cert_error_string(code));
    }
  }
  // An IPv6 literal loses its brackets, [::1] becoming ::1, because X509_check_ip_asc does not
  // accept them.
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // Compare with 1, not for truth: X509_check_ip_asc returns -2 for a name that is not an IP
  // literal, which a truth test would take as a match.
  bool match = X509_check_ip_asc(certs.leaf(), name.c_str(), 0) == 1 ||
               X509_check_host(certs.leaf(), name.data(), name.size(),
                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  if (!match) {
    std::string sans = SanList(certs.leaf());
    if (sans.empty())
      return Fail(
          Alert::kBadCertificate,
          prefix + "x509: certificate is not valid for any names, but wanted to match " + name);
    return Fail(Alert::kBadCertificate,
                prefix + "x509: certificate is valid for " + sans + ", not " + name);
  }
  return std::nullopt;
}

// TLS 1.3 ties an ECDSA scheme to a curve, so 0x0403 refuses a 384-bit key although its type is
// EC.
bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key) {
  auto s = Scheme(scheme);
  if (!s || !EVP_PKEY_is_a(key, s->key_type)) return false;
  if (s->ec_bits && EVP_PKEY_get_bits(key) != s->ec_bits) return false;
  return true;
}

std::optional<Failure> VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView th, bool by_server,
                                       ByteView sig) {
  auto s = Scheme(scheme);
  if (!s || !SchemeFitsKey(scheme, key))
    return Fail(
        Alert::kIllegalParameter,
        fmt::format("tls: certificate used with invalid signature algorithm {:#06x}", scheme));
  Bytes content = SignedContent(th, by_server);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is freed with it. EdDSA takes a null digest and works only with the
  // one-shot EVP_DigestVerify.
  bool ok = EVP_DigestVerifyInit(md.get(), &pctx, s->md, nullptr, key) == 1 &&
            (!s->pss || SetupPss(pctx, s->md)) &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), content.data(), content.size()) == 1;
  ERR_clear_error();
  if (!ok)
    return Fail(Alert::kDecryptError, by_server
                                          ? "tls: invalid signature by the server certificate"
                                          : "tls: invalid signature by the client certificate");
  return std::nullopt;
}

Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView th, bool by_server) {
  auto s = Scheme(scheme);
  if (!s || !SchemeFitsKey(scheme, key))
    return Errorf("tls: key cannot sign with scheme {:#06x}", scheme);
  Bytes content = SignedContent(th, by_server);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  Bytes sig;
  bool ok = EVP_DigestSignInit(md.get(), &pctx, s->md, nullptr, key) == 1 &&
            (!s->pss || SetupPss(pctx, s->md)) &&
            EVP_DigestSign(md.get(), nullptr, &n, content.data(), content.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(md.get(), sig.data(), &n, content.data(), content.size()) == 1;
    // The first call reported a maximum and the second the bytes written, which can be fewer for
    // DER-encoded ECDSA. Without this trim the signature would end in stray zeros.
    sig.resize(n);
  }
  ERR_clear_error();
  if (!ok) return Error::New("tls: signing CertificateVerify failed");
  return sig;
}

// The peer's order decides, with no local preference.
uint16_t PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered) {
  for (uint16_t s : offered)
    if (SchemeFitsKey(s, key)) return s;
  return 0;
}

// A key fits at most one entry of this list, so their order does not affect the result: a 384-bit
// EC key gets 0x0503 and a plain RSA key 0x0804. Returns 0 when none fits.
uint16_t DefaultScheme(EVP_PKEY* key) {
  for (uint16_t s : {0x0807, 0x0403, 0x0503, 0x0603, 0x0804, 0x0809, 0x0808})
    if (SchemeFitsKey(uint16_t(s), key)) return uint16_t(s);
  return 0;
}

}  // namespace nv::tls13
