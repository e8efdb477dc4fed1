#include "client/tlsconf/shared_ctx.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace nv::tlsconf {

namespace {

// A process uses one set of settings for its tunnel, and a handful for its other services.
constexpr size_t kKept = 4;

struct Entry {
  std::string digest;
  SSL_CTX* ctx;
};

// Keys hold private keys and anchors: the cache keeps their digest only.
std::string Digest(const std::string& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

Result<SSL_CTX*> SharedClientContext(const std::string& key,
                                     const std::function<Result<SSL_CTX*>()>& make) {
  // Never destroyed: connections may be made during exit.
  static std::mutex& mu = *new std::mutex;
  static std::vector<Entry>& kept = *new std::vector<Entry>;  // most recent last
  const std::string digest = Digest(key);
  std::lock_guard<std::mutex> l(mu);
  auto it = std::find_if(kept.begin(), kept.end(), [&](const Entry& e) { return e.digest == digest; });
  if (it != kept.end()) {
    Entry e = *it;
    kept.erase(it);
    kept.push_back(e);
  } else {
    // Made under the lock: two first connections at once build it once.
    Result<SSL_CTX*> made = make();
    if (!made) return made;
    SSL_CTX* ctx = *made;
    if (kept.size() == kKept) {
      SSL_CTX_free(kept.front().ctx);
      kept.erase(kept.begin());
    }
    kept.push_back({digest, ctx});
  }
  SSL_CTX_up_ref(kept.back().ctx);
  return kept.back().ctx;
}

}  // namespace nv::tlsconf
