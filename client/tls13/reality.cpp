/*
 * Runs the REALITY exchange for both ends of a TLS 1.3 handshake. The client seals a 16-byte token
 * into the hello's session id, under a key derived from its X25519 key share and the server's
 * long-term public key. The server derives the same key from its private key, opens the token and
 * checks the short id and clock. It then answers with an Ed25519 certificate whose signature bytes
 * are an HMAC under that key, which the client recomputes. On the client, two handshake hooks do
 * this work and record their results in a shared RealityCheck, from which the final result or
 * error is chosen; the seal has to run first, as it yields the key for the certificate check.
 */
#include "client/tls13/reality.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace nv::tls13 {

namespace {

// Both ends feed this label into HKDF, so changing it on one side makes every token fail to open.
constexpr std::string_view kInfo = "REALITY";

// Unpadded URL-safe base64: each character adds 6 bits, and a byte is emitted once 8 are waiting.
// A 32-byte key takes 43 characters, or 258 bits; the 2 bits left over are dropped unchecked. An
// '=' is rejected like any other foreign character.
Result<Bytes> DecodeRawUrlBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = val(s[i]);
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Old bits run off the top of acc harmlessly, since only the lowest few are still waiting to
    // be emitted.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // A single character left over cannot encode a byte.
  if (s.size() % 4 == 1) return Errorf("illegal base64 data at input byte {}", s.size() - 1);
  return out;
}

Result<Bytes> DecodeHex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  // The characters are checked before the length, so "abz" reports the bad byte, not the odd
  // length, and the decoding loop can rely on val not returning -1.
  for (size_t i = 0; i < s.size(); ++i) {
    if (val(s[i]) < 0)
      return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", uint8_t(s[i]), s[i]);
  }
  if (s.size() % 2) return Error::New("encoding/hex: odd length hex string");
  for (size_t i = 0; i < s.size(); i += 2) out.push_back(uint8_t(val(s[i]) << 4 | val(s[i + 1])));
  return out;
}

// The hello random is split in two: the first 20 bytes salt the key here, and the last 12 are the
// AES-GCM nonce when the token is sealed or opened. Client and server both call this, so they
// agree once they share the ECDH secret.
Bytes AuthKey(ByteView shared, ByteView random) {
  Bytes prk = HkdfExtract(HashAlg::kSha256, random.first(20), shared);
  return HkdfExpand(HashAlg::kSha256, prk, AsBytes(kInfo), 32);
}

// Cut to 32 bits because the token has four bytes for the time; RealityAuthenticate allows for the
// wrap.
uint32_t NowUnix() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// ECDH without the key-share wrapper, so that a non-X25519 key fails here, as it must.
Result<Bytes> X25519Derive(EVP_PKEY* priv, EVP_PKEY* peer) {
  if (!EVP_PKEY_is_a(priv, "X25519")) return Error::New("key share is not an X25519 key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  Bytes out(32);
  size_t n = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1;
  // Freed on one path for success and failure; OpenSSL accepts a null context here. Clearing the
  // error queue keeps a failed derivation from showing up in a later OpenSSL call on this thread.
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok || n == 0) return Error::New("x25519 derivation failed");
  out.resize(n);
  return out;
}

}  // namespace

// Accepts unpadded URL-safe base64 only, so 32 bytes means 43 characters.
Result<Bytes> ParseRealityKey(std::string_view text) {
  auto b = DecodeRawUrlBase64(text);
  if (!b) return Error::Wrap("reality key", b.error());
  if (b->size() != 32) return Errorf("reality key: must be 32 bytes, got {}", b->size());
  return b;
}

Result<ShortId> ParseRealityShortID(std::string_view text) {
  auto b = DecodeHex(text);
  if (!b) return Error::Wrap("reality short ID", b.error());
  if (b->size() > 8) return Errorf("reality short ID: must be at most 8 bytes, got {}", b->size());
  // A short value is filled with zeros on the right, so "ab" and "ab00" give the same id.
  ShortId id{};
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

Result<Bytes> RealitySealHello(ClientHelloState& st, ByteView server_public_key,
                               const ShortId& short_id, uint32_t unix_time) {
  // The byte just before the session id is its length. Checking it along with both sizes ensures
  // the 32 bytes overwritten below are really the session id, in raw and in the parsed hello
  // alike.
  if (st.raw.size() < kSessionIdOffset + 32 || st.raw[kSessionIdOffset - 1] != 32 ||
      st.hello.session_id.size() != 32)
    return Error::New("fingerprint has no 32-byte session id");
  // The additional data is the hello with a zero session id.
  std::fill(st.raw.begin() + kSessionIdOffset, st.raw.begin() + kSessionIdOffset + 32, 0);
  st.hello.session_id.assign(32, 0);
  // Token layout: four version bytes, the time in big-endian order, then the 8-byte short id. A
  // time of 1700000000 is 0x6553f100 and fills bytes 4 to 7 with 65 53 f1 00. RealityOpenHello
  // reads the same offsets.
  uint8_t plain[16] = {0,
                       0,
                       1,
                       0,
                       uint8_t(unix_time >> 24),
                       uint8_t(unix_time >> 16),
                       uint8_t(unix_time >> 8),
                       uint8_t(unix_time)};
  std::copy(short_id.begin(), short_id.end(), plain + 8);

  auto peer = X25519FromPublic(server_public_key);
  if (!peer) return Error::Wrap("bad public key", peer.error());
  // The classical share: the first key share that is neither GREASE nor a hybrid group.
  EVP_PKEY* priv = nullptr;
  // In a Chrome hello the GREASE share is skipped and the X25519 share (0x001d) is taken. If the
  // first share with a stored key were P-256, X25519Derive would report an error instead of trying
  // the next one.
  if (auto offer = DecodeOffer(st.hello); offer.ok()) {
    for (const auto& s : offer->key_shares) {
      if (IsGrease(s.group) || s.group >= 0x0200) continue;
      priv = st.KeyFor(s.group);
      if (priv) break;
    }
  }
  if (!priv) return Error::New("fingerprint has no TLS 1.3 keyshare");
  auto shared = X25519Derive(priv, peer->get());
  if (!shared) return Error::Wrap("ECDH failed", shared.error());

  Bytes auth = AuthKey(*shared, st.hello.random);
  Aead aead(AeadAlg::kAes256Gcm, auth);
  uint8_t sealed[32];
  std::copy(plain, plain + 16, sealed);
  // Encrypts in place: 16 bytes of ciphertext plus a 16-byte tag fill the 32-byte session id
  // exactly. The whole encoded hello is authenticated, so changing any byte of raw after this
  // makes the server reject the token.
  if (!aead.Seal(ByteView(st.hello.random).subspan(20, 12), st.raw, std::span<uint8_t>(sealed, 16),
                 sealed + 16))
    return Error::New("aes-gcm seal failed");
  // Written to both forms to keep raw and hello in step. On the error returns above the session id
  // is left zeroed, so a hello that failed to seal should not be sent.
  std::copy(sealed, sealed + 32, st.raw.begin() + kSessionIdOffset);
  st.hello.session_id.assign(sealed, sealed + 32);
  return auth;
}

// Recomputes HMAC-SHA512 over the certificate's raw public key and compares it with the signature
// field. Both are 64 bytes, which is why the code can stand in for an Ed25519 signature. A match
// shows that the server knows the auth key; names, dates and issuer are not looked at.
Error RealityVerifyCertificate(const PeerCertificates& certs, ByteView auth_key) {
  X509* leaf = certs.leaf();
  if (!leaf) return Error::New("no peer certificates");
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  ERR_clear_error();
  if (!pub || !EVP_PKEY_is_a(pub, "ED25519"))
    return Error::New("server did not present an ed25519 REALITY certificate");
  uint8_t raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pub, raw, &n) != 1 || n != 32)
    return Error::New("server did not present an ed25519 REALITY certificate");
  Bytes mac = Hmac(HashAlg::kSha512, auth_key, ByteView(raw, n));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, leaf);
  // The length is compared first because CRYPTO_memcmp reads mac.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ.
  if (!sig || size_t(ASN1_STRING_length(sig)) != mac.size() ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), mac.size()) != 0)
    return Error::New("server cert signature mismatch (not our REALITY server)");
  return Error();
}

namespace {

// What the hooks of one REALITY handshake learnt, kept until its end.
struct RealityCheck {
  // Tells a failure while the hello was still being built from one in the handshake proper.
  bool hook_ran = false;
  bool verified = false;
  // Kept apart so that RealityOutcome can return it without the "tls handshake" prefix.
  Error seal_err;
  Bytes auth;
};

// The client settings of a REALITY handshake, whose hooks record into check.
ClientConfig RealityClientConfig(const RealityConfig& cfg, std::string profile,
                                 const std::shared_ptr<RealityCheck>& check) {
  ClientConfig c;
  c.profile = std::move(profile);
  c.server_name = cfg.server_name;
  // The certificate is self-signed and its signature is a MAC, so normal chain checks could not
  // pass; the verify_peer hook below decides instead.
  c.trust = TrustMode::kSkipVerify;
  // 0x0807 is ed25519, the key type of the REALITY certificate. The signature lists of the
  // profiles do not contain it.
  c.extra_signature_schemes = {0x0807};
  c.rand = cfg.rand;
  // Settings are copied into the hook, not referenced, because an asynchronous handshake may run
  // it after the caller's cfg is gone.
  c.edit_hello = [check, public_key = cfg.public_key, short_id = cfg.short_id,
                  now = cfg.now](ClientHelloState& st) -> Error {
    check->hook_ran = true;
    auto k = RealitySealHello(st, public_key, short_id, now ? now() : NowUnix());
    if (!k) return check->seal_err = k.error();
    check->auth = std::move(*k);
    return Error();
  };
  c.verify_peer = [check](const PeerCertificates& pc) -> Error {
    // Uses the key that edit_hello stored in check->auth, so the hello must have been sealed
    // before this runs.
    Error e = RealityVerifyCertificate(pc, check->auth);
    check->verified = !e;
    return e;
  };
  return c;
}

// The handshake's outcome in REALITY's words.
Result<std::shared_ptr<TlsConn>> RealityOutcome(const RealityCheck& check,
                                                Result<std::shared_ptr<TlsConn>> conn) {
  if (!conn) {
    if (!check.hook_ran) return Error::Wrap("reality: build handshake state", conn.error());
    if (check.seal_err) return check.seal_err;
    return Error::Wrap("tls handshake", conn.error());
  }
  // A finished handshake is not enough: if verify_peer did not run, verified is still false and
  // the connection is refused.
  if (!check.verified) return Error::New("server cert not verified");
  return conn;
}

}  // namespace

Result<std::shared_ptr<TlsConn>> RealityHandshake(net::StreamConnPtr raw,
                                                  const RealityConfig& cfg) {
  std::string fp = cfg.fingerprint.empty() ? "chrome" : cfg.fingerprint;
  // Looked up only to report an unknown name before the handshake starts; the name itself is what
  // gets passed on.
  if (auto p = LookupProfile(fp); !p) return p.error();
  auto check = std::make_shared<RealityCheck>();
  auto conn = ClientHandshake(std::move(raw), RealityClientConfig(cfg, fp, check));
  return RealityOutcome(*check, std::move(conn));
}

// Returns a function that ends the handshake early with the caller's error. With an unknown
// profile, done runs before this returns and the function handed back does nothing, so the caller
// must be ready for done at once.
std::function<void(Error)> RealityHandshakeAsync(net::StreamConnPtr raw, const RealityConfig& cfg,
                                                 HandshakeDone done) {
  std::string fp = cfg.fingerprint.empty() ? "chrome" : cfg.fingerprint;
  if (auto p = LookupProfile(fp); !p) {
    raw->Close();
    done(p.error());
    return [](Error) {};
  }
  auto check = std::make_shared<RealityCheck>();
  // The end the caller gives (a limit ran out) reaches done in the caller's own words.
  auto aborted = std::make_shared<std::pair<std::mutex, Error>>();
  // raw is copied, not moved, because the completion callback may still have to close it.
  auto abort = ClientHandshakeAsync(
      raw, RealityClientConfig(cfg, fp, check),
      [raw, check, aborted, done = std::move(done)](Result<std::shared_ptr<TlsConn>> r) {
        {
          std::lock_guard<std::mutex> l(aborted->first);
          if (!r && aborted->second && r.error() == aborted->second) return done(r.error());
        }
        // Read now, because r is moved from on the next line. It separates a handshake that
        // completed but failed REALITY's check from one that failed by itself.
        bool handshaken = r.ok();
        auto out = RealityOutcome(*check, std::move(r));
        // A handshake that fails REALITY's own check after it ended closes its carrier too,
        // as the blocking step's caller does: nothing more is sent on it.
        if (!out && handshaken) raw->Close();
        done(std::move(out));
      });
  return [aborted, abort = std::move(abort)](Error why) {
    {
      // The reason is stored before abort runs, so the completion callback can recognise it. The
      // lock is released first because that callback takes the same mutex, which is not recursive.
      std::lock_guard<std::mutex> l(aborted->first);
      aborted->second = why;
    }
    abort(std::move(why));
  };
}

// The server's mirror of RealitySealHello: same key derivation, nonce and additional data. It only
// opens and unpacks the token; RealityAuthenticate judges the short id and the time.
Result<RealityToken> RealityOpenHello(ByteView server_private_key, const IncomingHello& in) {
  if (in.hello.session_id.size() != 32 || in.msg.size() < kSessionIdOffset + 32)
    return Error::New("reality: no 32-byte session id");
  const OfferedShare* share = nullptr;
  for (const auto& s : in.offer.key_shares)
    if (!share && s.group == kGroupX25519) share = &s;
  if (!share) return Error::New("reality: no X25519 key share");
  auto priv = X25519FromPrivate(server_private_key);
  if (!priv) return priv.error();
  auto shared = Ecdh(kGroupX25519, priv->get(), share->data);
  if (!shared) return shared.error();
  RealityToken t;
  t.auth_key = AuthKey(*shared, in.hello.random);
  // Works on a copy with the session id zeroed, because the client sealed over the hello in that
  // form. The received message stays as it was.
  Bytes aad = in.msg;
  std::fill(aad.begin() + kSessionIdOffset, aad.begin() + kSessionIdOffset + 32, 0);
  uint8_t buf[32];
  std::copy(in.hello.session_id.begin(), in.hello.session_id.end(), buf);
  Aead aead(AeadAlg::kAes256Gcm, t.auth_key);
  // Decrypts in place, with the tag in the second half of buf. It fails if the client used another
  // server key or the hello was altered on the way.
  if (!aead.Open(ByteView(in.hello.random).subspan(20, 12), aad, std::span<uint8_t>(buf, 16),
                 buf + 16))
    return Error::New("reality: session id does not open");
  std::copy(buf, buf + 4, t.version.begin());
  t.unix_time = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
  std::copy(buf + 8, buf + 16, t.short_id.begin());
  return t;
}

Result<RealityToken> RealityAuthenticate(const RealityServerOptions& opt, const IncomingHello& in) {
  auto tok = RealityOpenHello(opt.private_key, in);
  if (!tok) return tok.error();
  if (std::find(opt.short_ids.begin(), opt.short_ids.end(), tok->short_id) == opt.short_ids.end())
    return Errorf("reality: unknown short id {}", Hex(tok->short_id));
  // A max_time_diff of zero turns the clock check off, and then neither clock is read.
  if (opt.max_time_diff) {
    uint32_t now = opt.now ? opt.now() : NowUnix();
    // Times are 32-bit and may wrap; compare the signed distance.
    int64_t diff = int32_t(now - tok->unix_time);
    if (diff > int64_t(opt.max_time_diff) || -diff > int64_t(opt.max_time_diff))
      return Errorf("reality: client time is {}s off", diff);
  }
  return tok;
}

Result<RealityCertificate> RealityCertificate::Generate() {
  RealityCertificate rc;
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return Error::New("reality: ed25519 key generation failed");
  // Handed over at once, so the error return further down frees the key; k is only borrowed from
  // here on.
  rc.key_.reset(k, EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  // Setting the lowest bit keeps the serial from being zero.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), RandomU32() | 1);
  // Starts an hour in the past to allow for clock differences and runs for 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, k);
  // Ed25519 hashes internally, so OpenSSL requires a null digest. The signature mainly reserves
  // the 64 bytes that For overwrites.
  bool ok = X509_sign(x, k, nullptr) > 0;
  int n = ok ? i2d_X509(x, nullptr) : -1;
  // The first i2d_X509 call only measures. More than 64 bytes are required because For writes 64
  // bytes back from the end; a failed signing gives -1, leaves der_ empty and ends in the error
  // below.
  if (n > 64) {
    rc.der_.resize(size_t(n));
    // i2d_X509 moves the pointer past what it wrote, so it gets a separate variable.
    uint8_t* p = rc.der_.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  ERR_clear_error();
  if (rc.der_.empty()) return Error::New("reality: certificate creation failed");
  rc.public_key_.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, rc.public_key_.data(), &len);
  return rc;
}

// Makes the certificate for one client by putting HMAC-SHA512 of the public key, under that
// client's auth key, where the signature was. Only a copy is changed, so one generated certificate
// serves many handshakes, and the private key is shared between them.
ServerCertificate RealityCertificate::For(ByteView auth_key) const {
  // An Ed25519 signature is the last 64 bytes of the DER (the BIT STRING closes the structure).
  Bytes der = der_;
  Bytes mac = Hmac(HashAlg::kSha512, auth_key, public_key_);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  return ServerCertificate{{std::move(der)}, key_};
}

// Gives the public key that belongs to a server's private key, which clients need as the
// server_public_key of RealitySealHello.
Result<Bytes> X25519PublicFromPrivate(ByteView private_key) {
  auto k = X25519FromPrivate(private_key);
  if (!k) return k.error();
  return PublicShare(k->get());
}

}  // namespace nv::tls13
