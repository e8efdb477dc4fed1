/*
 * Makes, stores and uses X25519 keys. LoadOrGeneratePeerKey gets the lasting pair from a file that
 * holds just the private half; publicOf works out the public one. DeriveKey and rekeyKey both end
 * in hkdf32, the first with a fresh X25519 result, the second with a shared secret plus the
 * current key.
 */
#include "client/peer/peerkey.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/auth/handover.h"
#include "client/auth/safefile.h"
#include "client/tls13/crypto.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/strings.h"

namespace nv::peer {
namespace {

Result<Key32> publicOf(const Key32& priv) {
  auto k = tls13::X25519FromPrivate(priv);
  if (!k) return k.error();
  auto pub = tls13::PublicShare(k->get());
  if (!pub) return pub.error();
  // The copy takes its length from pub, so another size would overrun out or leave part of it
  // unset.
  if (pub->size() != 32) return Error::New("x25519: public key of wrong size");
  Key32 out;
  std::copy(pub->begin(), pub->end(), out.begin());
  return out;
}

Result<PeerKey> generate() {
  PeerKey k;
  tls13::RandomBytes(k.priv);
  // Clamping clears the low three bits and the top bit and sets the one below it: a first byte
  // 0xFF becomes 0xF8, a last byte 0x00 becomes 0x40. Keys read from a file skip this and stay as
  // stored.
  k.priv[0] &= 0xF8;
  k.priv[31] &= 0x7F;
  k.priv[31] |= 0x40;
  auto pub = publicOf(k.priv);
  if (!pub) return Error::Wrap("peerkey: derive public", pub.error());
  k.Public = *pub;
  return k;
}

}  // namespace

std::string PeerKey::PublicHex() const { return HexEncode(Public); }

Result<Key32> x25519(const Key32& priv, const Key32& pub) {
  auto k = tls13::X25519FromPrivate(priv);
  if (!k) return k.error();
  auto s = tls13::Ecdh(tls13::kGroupX25519, k->get(), pub);
  if (!s) return s.error();
  if (s->size() != 32) return Error::New("x25519: shared secret of wrong size");
  Key32 out;
  std::copy(s->begin(), s->end(), out.begin());
  return out;
}

Key32 hkdf32(std::span<const uint8_t> ikm, std::string_view info) {
  auto prk = tls13::HkdfExtract(tls13::HashAlg::kSha256, {}, ikm);
  // 32 bytes are exactly one SHA-256 output, enough to fill out. Different info strings keep keys
  // made from the same input apart.
  auto okm = tls13::HkdfExpand(tls13::HashAlg::kSha256, prk, AsBytes(info), 32);
  Key32 out;
  std::copy(okm.begin(), okm.end(), out.begin());
  return out;
}

Key32 rekeyKey(const Key32& shared, const Key32& curKey) {
  uint8_t ikm[64];
  // Both ends must use this order, shared secret first, and the same current key, or their next
  // keys differ.
  std::memcpy(ikm, shared.data(), 32);
  std::memcpy(ikm + 32, curKey.data(), 32);
  return hkdf32(ikm, kRekeyInfo);
}

Result<Key32> PeerKey::DeriveKey(const std::string& remotePubHex) const {
  auto raw = HexDecode(remotePubHex);
  if (!raw || raw->size() != 32) {
    return Error::New("peerkey: bad remote public key " + GoQuote(remotePubHex));
  }
  Key32 remote;
  std::copy(raw->begin(), raw->end(), remote.begin());
  // Our private key with their public key gives the same secret as theirs with ours, so both sides
  // reach one key.
  auto shared = x25519(priv, remote);
  if (!shared) return Error::Wrap("peerkey: X25519", shared.error());
  return hkdf32(*shared, kPairKeyInfo);
}

Result<PeerKey> GeneratePeerKey() { return generate(); }

Result<std::pair<Key32, Key32>> genEphemeral() {
  auto k = generate();
  if (!k) return k.error();
  // Both halves have the same type, so swapping them would still compile.
  return std::pair{k->priv, k->Public};
}

Result<PeerKey> LoadOrGeneratePeerKey(const std::string& path) {
  // As root the file is read as a hand-over file: never through another account's link.
  auto content = auth::ReadHandOverFile(path, 4096);
  if (!content.ok()) {
    if (content.error().Errno() != ENOENT) return Error::Wrap("peerkey: read", content.error());
    auto k = generate();
    if (!k) return k.error();
    std::string text = HexEncode(k->priv) + "\n";
    if (Error e = auth::WriteFileNoFollow(path, AsBytes(text),
                                          auth::WriteOptions{.mode = 0600, .give_to_dir_owner = true})) {
      // A key that could not be saved is not handed out, since the next start would make a
      // different one.
      return Error::Wrap("peerkey: save", e);
    }
    return k;
  }
  std::string text = std::move(*content);
  auto raw = HexDecode(TrimSpace(text));
  // 63 digits, 66 digits or an empty file end here, with the file left as it is.
  if (!raw || raw->size() != 32) return Error::New("peerkey: invalid key at " + path);
  PeerKey k;
  std::copy(raw->begin(), raw->end(), k.priv.begin());
  auto pub = publicOf(k.priv);
  if (!pub) return Error::Wrap("peerkey: derive public", pub.error());
  k.Public = *pub;
  return k;
}

}  // namespace nv::peer
