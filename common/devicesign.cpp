#include "common/devicesign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>
#include <vector>

#include "common/encoding.h"

namespace nv::devicesign {
namespace {

std::string HexLower(const uint8_t* p, size_t n) { return HexEncode(std::span(p, n)); }
std::string Base64Std(const uint8_t* p, size_t n) { return Base64Encode(std::span(p, n)); }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr PrivateKey(const KeyPair& key) {
  return PkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
}

std::optional<Proof> SignProof(const KeyPair& key, std::string_view word,
                               std::optional<int64_t> ts) {
  auto sig = Sign(key, ProofText(word, key, ts));
  if (!sig) return std::nullopt;
  return Proof{PublicHex(key), ts.value_or(0), Base64Std(sig->data(), sig->size())};
}

}  // namespace

std::optional<KeyPair> KeyFromSeed(const uint8_t* seed32) {
  KeyPair kp;
  std::copy(seed32, seed32 + 32, kp.seed.begin());
  PkeyPtr pk = PrivateKey(kp);
  if (!pk) return std::nullopt;
  size_t len = kp.pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), kp.pub.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  return kp;
}

std::optional<KeyPair> GenerateKey() {
  uint8_t seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return std::nullopt;
  auto kp = KeyFromSeed(seed);
  OPENSSL_cleanse(seed, sizeof seed);
  return kp;
}

std::optional<KeyPair> KeyFromIdentityText(std::string_view text) {
  auto bytes = HexDecode(Trim(text));
  if (!bytes || bytes->size() < 32) return std::nullopt;
  auto kp = KeyFromSeed(bytes->data());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return kp;
}

std::string ExportHex(const KeyPair& key) {
  return HexLower(key.seed.data(), key.seed.size()) + HexLower(key.pub.data(), key.pub.size());
}

std::string PublicHex(const KeyPair& key) { return HexLower(key.pub.data(), key.pub.size()); }

std::optional<std::array<uint8_t, 64>> Sign(const KeyPair& key, std::string_view msg) {
  PkeyPtr pk = PrivateKey(key);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pk || !ctx) return std::nullopt;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return std::nullopt;
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()),
                     msg.size()) != 1 ||
      len != sig.size()) {
    return std::nullopt;
  }
  return sig;
}

bool Verify(std::span<const uint8_t> pub, std::string_view msg, std::span<const uint8_t> sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return pk && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
}

UrlLines SplitUrl(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  // A scheme is letters, digits, "+", "-", "." after a leading letter, ended by ":".
  size_t i = 0;
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    url = (i < url.size() && url[i] == ':') ? url.substr(i + 1) : url;
  }
  UrlLines out;
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    size_t end = url.find_first_of("/?");
    std::string_view auth = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth, port;
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      host = auth.substr(1, close == std::string_view::npos ? auth.npos : close - 1);
      if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':') {
        port = auth.substr(close + 2);
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    out.authority = std::string(host);
    // An empty port is no port; the port is written in decimal, so leading zeros go.
    bool digits = !port.empty();
    uint64_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) out.authority += ":" + std::to_string(value);
  }
  size_t q = url.find('?');
  out.target = std::string(url.substr(0, q));
  if (q != std::string_view::npos) out.target += "?" + std::string(url.substr(q + 1));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  uint8_t digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return HexLower(digest, sizeof digest);
}

std::string CanonicalRequest(std::string_view method, std::string_view url, int64_t ts,
                             std::string_view body) {
  UrlLines lines = SplitUrl(url);
  std::string out(method);
  out += "\n" + lines.authority + "\n" + lines.target + "\n" + std::to_string(ts) + "\n" +
         Sha256Hex(body);
  return out;
}

std::optional<std::string> Header(const KeyPair& key, std::string_view method, std::string_view url,
                                  std::string_view body, int64_t ts) {
  auto sig = Sign(key, CanonicalRequest(method, url, ts, body));
  if (!sig) return std::nullopt;
  return "pub=" + PublicHex(key) + "; ts=" + std::to_string(ts) +
         "; sig=" + Base64Std(sig->data(), sig->size());
}

std::string ProofText(std::string_view word, const KeyPair& key, std::optional<int64_t> ts) {
  std::string out = "norvane-" + std::string(word) + "\n" + PublicHex(key);
  if (ts) out += "\n" + std::to_string(*ts);
  return out;
}

std::optional<Proof> EnrollProof(const KeyPair& key, int64_t ts) {
  return SignProof(key, "enroll", ts);
}
std::optional<Proof> PairProof(const KeyPair& key, int64_t ts) {
  return SignProof(key, "pair", ts);
}
std::optional<Proof> RevokeProof(const KeyPair& key) {
  return SignProof(key, "revoke", std::nullopt);
}

}  // namespace nv::devicesign
