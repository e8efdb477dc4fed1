#include "client/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

namespace nv::crypto {

const Error& ErrBadKeyLength = Error::Sentinel("chacha20poly1305: bad key length");
const Error& ErrOpen = Error::Sentinel("chacha20poly1305: message authentication failed");

namespace {

// Fetched once: the implicit fetch behind EVP_chacha20_poly1305() costs a provider lookup on
// every init in OpenSSL 3.
const EVP_CIPHER* Algorithm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// The tag moves through the provider's parameters directly: the control call would build the
// same parameter and translate it on every frame (5-15% of sealing a packet-sized frame).
bool GetTag(EVP_CIPHER_CTX* c, uint8_t* tag) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(c, p) == 1;
}

bool SetTag(EVP_CIPHER_CTX* c, const uint8_t* tag) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                      const_cast<uint8_t*>(tag), kTagSize),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(c, p) == 1;
}

Error OpensslError(const char* op, const char* prefix = "chacha20poly1305") {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("{}: {}: {}", prefix, op, e ? buf : "failed");
}

}  // namespace

class ChaCha20Poly1305::Pool {
 public:
  Pool(const uint8_t* key, bool encrypt) : encrypt_(encrypt) {
    std::copy(key, key + kKeySize, key_.begin());
  }
  ~Pool() {
    if (auto* c = spare_.load()) EVP_CIPHER_CTX_free(c);
    for (auto* c : free_) EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // A keyed context, or nullptr when OpenSSL cannot make one.
  EVP_CIPHER_CTX* Get() {
    // One connection's reader or writer takes the same context frame after frame: one exchange
    // instead of a lock and an unlock on each side.
    if (EVP_CIPHER_CTX* c = spare_.exchange(nullptr, std::memory_order_acquire)) return c;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        EVP_CIPHER_CTX* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    return Fresh(nullptr);
  }
  void Put(EVP_CIPHER_CTX* c) {
    EVP_CIPHER_CTX* none = nullptr;
    if (spare_.compare_exchange_strong(none, c, std::memory_order_release)) return;
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(c);
  }

  // A new context keyed for this pool's direction, with `nonce` set when given. `naive` keys it
  // the way code without a pool usually does (the implicitly fetched cipher), for the benchmark.
  EVP_CIPHER_CTX* Fresh(const uint8_t* nonce, bool naive = false) const {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return nullptr;
    const EVP_CIPHER* alg = naive ? EVP_chacha20_poly1305() : Algorithm();
    int ok = encrypt_ ? EVP_EncryptInit_ex(c, alg, nullptr, key_.data(), nonce)
                      : EVP_DecryptInit_ex(c, alg, nullptr, key_.data(), nonce);
    if (ok != 1) {
      EVP_CIPHER_CTX_free(c);
      return nullptr;
    }
    return c;
  }

 private:
  const bool encrypt_;
  std::array<uint8_t, kKeySize> key_;
  std::atomic<EVP_CIPHER_CTX*> spare_{nullptr};
  std::mutex mu_;
  std::vector<EVP_CIPHER_CTX*> free_;
};

// Borrows a context for one call and returns it to the pool, unless the call failed half way
// (its state is then unknown and it is dropped).
struct ChaCha20Poly1305::Lease {
  Lease(Pool& p) : pool(p), ctx(p.Get()) {}
  ~Lease() {
    if (!ctx) return;
    if (healthy) {
      pool.Put(ctx);
    } else {
      EVP_CIPHER_CTX_free(ctx);
    }
  }
  Pool& pool;
  EVP_CIPHER_CTX* ctx;
  bool healthy = false;
};

Result<std::unique_ptr<ChaCha20Poly1305>> ChaCha20Poly1305::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) return ErrBadKeyLength;
  if (!Algorithm()) return OpensslError("fetch");
  std::unique_ptr<ChaCha20Poly1305> a(new ChaCha20Poly1305());
  a->seal_pool_ = std::make_unique<Pool>(key.data(), true);
  a->open_pool_ = std::make_unique<Pool>(key.data(), false);
  // Key one context of each kind now so that a broken library shows up here, not mid-stream.
  Lease s(*a->seal_pool_), o(*a->open_pool_);
  if (!s.ctx || !o.ctx) return OpensslError("init");
  s.healthy = o.healthy = true;
  return a;
}

ChaCha20Poly1305::~ChaCha20Poly1305() = default;

namespace {

bool SizeOk(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

Error ChaCha20Poly1305::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::initializer_list<std::span<const uint8_t>> parts,
                             std::span<uint8_t> out, std::span<uint8_t, kTagSize> tag) const {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  if (nonce.size() != kNonceSize || total != out.size() || !SizeOk(total) || !SizeOk(aad.size())) {
    return Error::New("chacha20poly1305: bad seal arguments");
  }
  Lease l(*seal_pool_);
  if (!l.ctx) return OpensslError("context");
  EVP_CIPHER_CTX* c = l.ctx;
  int n = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return OpensslError("init");
  }
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) {
    return OpensslError("aad");
  }
  size_t off = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(c, out.data() + off, &n, p.data(), int(p.size())) != 1 ||
        size_t(n) != p.size()) {
      return OpensslError("seal");
    }
    off += p.size();
  }
  if (EVP_EncryptFinal_ex(c, out.data() + off, &n) != 1 || !GetTag(c, tag.data())) {
    return OpensslError("seal");
  }
  l.healthy = true;
  return {};
}

Error ChaCha20Poly1305::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> ct, std::span<const uint8_t, kTagSize> tag,
                             std::span<uint8_t> out) const {
  if (nonce.size() != kNonceSize || out.size() != ct.size() || !SizeOk(ct.size()) ||
      !SizeOk(aad.size())) {
    return Error::New("chacha20poly1305: bad open arguments");
  }
  Lease l(*open_pool_);
  if (!l.ctx) return OpensslError("context");
  EVP_CIPHER_CTX* c = l.ctx;
  int n = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return OpensslError("init");
  }
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) {
    return OpensslError("aad");
  }
  if (!ct.empty() && (EVP_DecryptUpdate(c, out.data(), &n, ct.data(), int(ct.size())) != 1 ||
                      size_t(n) != ct.size())) {
    return OpensslError("open");
  }
  if (!SetTag(c, tag.data())) {
    return OpensslError("tag");
  }
  int fin = EVP_DecryptFinal_ex(c, out.data() + ct.size(), &n);
  // A failed tag check leaves the context reusable: the next init resets it.
  l.healthy = true;
  if (fin != 1) {
    ERR_clear_error();
    return ErrOpen;
  }
  return {};
}

Error ChaCha20Poly1305::SealFreshContext(std::span<const uint8_t> nonce,
                                         std::span<const uint8_t> in, std::span<uint8_t> out,
                                         std::span<uint8_t, kTagSize> tag) const {
  if (nonce.size() != kNonceSize || in.size() != out.size() || !SizeOk(in.size())) {
    return Error::New("chacha20poly1305: bad seal arguments");
  }
  EVP_CIPHER_CTX* c = seal_pool_->Fresh(nonce.data(), /*naive=*/true);
  if (!c) return OpensslError("init");
  int n = 0, m = 0;
  bool ok = EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag.data()) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? Error{} : OpensslError("seal");
}

namespace {

// Small random reads (nonces, pad lengths, pad bytes) are served from a per-thread block that is
// refilled from OpenSSL's DRBG in one call: each RAND_bytes call costs microseconds of fixed
// overhead in OpenSSL 3, more than sealing a 1400-byte frame. A forked child must never reuse
// its parent's unread bytes (a repeated nonce under one key breaks the AEAD), so every fork bumps
// a generation that invalidates all blocks.
std::atomic<uint64_t> g_fork_generation{0};

void OnFork() { g_fork_generation.fetch_add(1); }

struct RandomBlock {
  static constexpr size_t kSize = 1024;  // one per thread that seals: a few dozen frames per refill
  uint8_t bytes[kSize];
  size_t pos = kSize;  // empty
  uint64_t generation = 0;

  ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }

  Error Take(std::span<uint8_t> out) {
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, OnFork) == 0; }();
    (void)registered;
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (gen != generation) {
      pos = kSize;
      generation = gen;
    }
    if (kSize - pos < out.size()) {
      if (RAND_bytes(bytes, int(kSize)) != 1) {
        pos = kSize;
        return OpensslError("read", "crypto/rand");
      }
      pos = 0;
    }
    std::memcpy(out.data(), bytes + pos, out.size());
    OPENSSL_cleanse(bytes + pos, out.size());  // handed out once, never again
    pos += out.size();
    return {};
  }
};

constexpr size_t kMaxBufferedRead = 256;

}  // namespace

Error RandRead(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (buf.size() <= kMaxBufferedRead) {
    // On the heap, made on first use: in static thread-local storage the block would be zeroed
    // into every thread's stack at its start, also in the many threads that never draw a nonce.
    thread_local std::unique_ptr<RandomBlock> block;
    if (!block) block = std::make_unique<RandomBlock>();
    return block->Take(buf);
  }
  if (!SizeOk(buf.size()) || RAND_bytes(buf.data(), int(buf.size())) != 1) {
    return OpensslError("read", "crypto/rand");
  }
  return {};
}

}  // namespace nv::crypto
