/*
 * Turns the ECDHE secret and transcript hashes into the secrets and keys of a TLS 1.3 connection.
 * KeySchedule holds one secret and replaces it in place: early in the constructor, handshake after
 * SetSharedSecret, master after DeriveMaster. There is no way back, so take both handshake traffic
 * secrets before DeriveMaster and the application ones after it; a call out of order gives a wrong
 * secret, not an error. Traffic secrets then pass through ExpandLabel to become keys, Finished
 * values or their own successors.
 */
#include "client/tls13/key_schedule.h"

namespace nv::tls13 {

std::optional<CipherSuite> LookupSuite(uint16_t id) {
  switch (id) {
    case kTlsAes128GcmSha256:
      return CipherSuite{id, AeadAlg::kAes128Gcm, HashAlg::kSha256, "TLS_AES_128_GCM_SHA256"};
    case kTlsAes256GcmSha384:
      return CipherSuite{id, AeadAlg::kAes256Gcm, HashAlg::kSha384, "TLS_AES_256_GCM_SHA384"};
    case kTlsChaCha20Poly1305Sha256:
      return CipherSuite{id, AeadAlg::kChaCha20Poly1305, HashAlg::kSha256,
                         "TLS_CHACHA20_POLY1305_SHA256"};
  }
  return std::nullopt;
}

// Builds the HkdfLabel that HKDF-Expand takes as info: output length, prefixed label, context. A
// 12-byte "iv" with no context gives 00 0c, 08, "tls13 iv", 00. Label and context have one-byte
// lengths, so each must fit in 255 bytes, prefix included.
Bytes ExpandLabel(HashAlg h, ByteView secret, std::string_view label, ByteView context,
                  size_t len) {
  Bytes info;
  Writer w(info);
  w.U16(uint16_t(len));
  auto l = w.Open(1);
  w.Put("tls13 ");
  w.Put(label);
  w.Close(l);
  auto c = w.Open(1);
  w.Put(context);
  w.Close(c);
  return HkdfExpand(h, secret, info, len);
}

TrafficKeys DeriveTrafficKeys(const CipherSuite& s, ByteView secret) {
  return {ExpandLabel(s.hash, secret, "key", {}, AeadKeyLen(s.aead)),
          ExpandLabel(s.hash, secret, "iv", {}, kAeadNonceLen)};
}

Bytes NextTrafficSecret(HashAlg h, ByteView secret) {
  return ExpandLabel(h, secret, "traffic upd", {}, HashLen(h));
}

Bytes FinishedMac(HashAlg h, ByteView base_secret, ByteView transcript_hash) {
  Bytes key = ExpandLabel(h, base_secret, "finished", {}, HashLen(h));
  return Hmac(h, key, transcript_hash);
}

KeySchedule::KeySchedule(HashAlg h) : h_(h) {
  Bytes zeros(HashLen(h), 0);
  secret_ = HkdfExtract(h, {}, zeros);  // early secret
}

Bytes KeySchedule::DeriveSecret(std::string_view label, ByteView th) const {
  return ExpandLabel(h_, secret_, label, th, HashLen(h_));
}

void KeySchedule::SetSharedSecret(ByteView ecdhe) {
  // The "derived" step hashes an empty transcript, so this link of the chain doesn't depend on the
  // messages.
  Bytes derived = DeriveSecret("derived", Digest(h_, {}));
  secret_ = HkdfExtract(h_, derived, ecdhe);
}

Bytes KeySchedule::ClientHandshakeSecret(ByteView th) const {
  return DeriveSecret("c hs traffic", th);
}
Bytes KeySchedule::ServerHandshakeSecret(ByteView th) const {
  return DeriveSecret("s hs traffic", th);
}

void KeySchedule::DeriveMaster() {
  Bytes derived = DeriveSecret("derived", Digest(h_, {}));
  Bytes zeros(HashLen(h_), 0);
  secret_ = HkdfExtract(h_, derived, zeros);
}

Bytes KeySchedule::ClientAppSecret(ByteView th) const { return DeriveSecret("c ap traffic", th); }
Bytes KeySchedule::ServerAppSecret(ByteView th) const { return DeriveSecret("s ap traffic", th); }

// Call it while the buffer holds just the first ClientHello, before the retry request is added.
// With SHA-256 the result is fe 00 00 20 and the 32-byte hash, 36 bytes in all.
void Transcript::ReplaceWithMessageHash(HashAlg h) {
  Bytes ch1 = Digest(h, buf_);
  buf_.clear();
  Writer w(buf_);
  w.U8(254);  // message_hash
  w.U24(uint32_t(ch1.size()));
  w.Put(ch1);
}

}  // namespace nv::tls13
