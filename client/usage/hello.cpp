/*
 * Extracts the server name from a TLS client hello, whether it arrived in TLS records or in QUIC
 * Initial packets. For TLS, sniFromRecords strips the record headers and passes the rest to
 * sniFromHandshake, which finds the extension and leaves it to serverName and cleanHost. For QUIC,
 * deriveInitialKeys makes keys from a connection id, openInitials decrypts a datagram's packets
 * into CRYPTO frames, and contiguous joins such pieces into bytes sniFromHandshake can read. An
 * empty name with the result's second field true means the input ran out before an answer.
 */
#include "client/usage/hello.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <memory>

#include "client/usage/reader.h"

namespace nv::usage {

sniResult sniFromRecords(std::span<const uint8_t> stream) {
  std::vector<uint8_t> hs;
  size_t off = 0;
  // off never passes stream.size(), so the subtraction cannot wrap. Type 22 is a handshake record;
  // any other type ends the gathering.
  while (stream.size() - off >= 5 && stream[off] == 22) {
    size_t len = size_t(stream[off + 3]) << 8 | stream[off + 4];
    size_t avail = stream.size() - off - 5;
    // The last record may be incomplete: if its header says 512 and 200 bytes are here, those 200
    // are used and the loop stops.
    size_t n = std::min(len, avail);
    hs.insert(hs.end(), stream.begin() + off + 5, stream.begin() + off + 5 + n);
    off += 5 + n;
    if (n < len) break;
  }
  return sniFromHandshake(hs);
}

sniResult sniFromHandshake(std::span<const uint8_t> hs) {
  if (hs.empty()) return {"", true};
  if (hs[0] != 1) return {"", false};
  // The fixed part is 38 bytes: type 1, length 3, version 2, random 32. At least one byte must
  // follow it.
  if (hs.size() - 1 <= 37) return {"", true};
  reader r(hs);
  r.skip(38);
  // Session id, cipher suites and compression methods, with length prefixes of 1, 2 and 1 bytes.
  if (!r.skipVec(1) || !r.skipVec(2) || !r.skipVec(1)) return {"", true};
  if (r.left() < 2) return {"", true};
  r.skip(2);  // the extensions' total length is not trusted as a bound
  for (;;) {
    uint16_t type = 0, len = 0;
    std::span<const uint8_t> data;
    // Running out of bytes asks for more, even after a whole hello that has no type 0 extension,
    // because the total length was skipped.
    if (!r.u16(&type) || !r.u16(&len) || !r.take(len, &data)) return {"", true};
    if (type == 0) return {serverName(data), false};
  }
}

std::string serverName(std::span<const uint8_t> ext) {
  reader r(ext);
  if (!r.skip(2)) return "";
  for (;;) {
    uint8_t type = 0;
    uint16_t len = 0;
    std::span<const uint8_t> name;
    if (!r.u8(&type) || !r.u16(&len) || !r.take(len, &name)) return "";
    // The first entry of type 0, a host name, decides the result, even when cleanHost turns it
    // into "".
    if (type == 0) return cleanHost({reinterpret_cast<const char*>(name.data()), name.size()});
  }
}

// Returns the normalized host or "" if it is unusable: "Example.COM." becomes "example.com", while
// "localhost" is refused for having no dot. One trailing dot is removed before the length is
// checked.
std::string cleanHost(std::string_view text) {
  std::string h(text);
  for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > 253 || h.find('.') == std::string::npos) return "";
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return "";
  }
  return h;
}

namespace {

constexpr uint8_t quicV1Salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Encrypts a single block: in and out must each have room for 16 bytes.
bool aesECB(const std::array<uint8_t, 16>& key, const uint8_t* in, uint8_t* out) {
  cipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  return c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
         EVP_EncryptUpdate(c.get(), out, &n, in, 16) == 1 && n == 16;
}

bool gcmOpen(const initialKeys& k, const std::array<uint8_t, 12>& nonce,
             std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
             std::vector<uint8_t>* out) {
  // The last 16 bytes are the authentication tag, the rest is ciphertext.
  if (sealed.size() < 16) return false;
  size_t ctLen = sealed.size() - 16;
  cipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, k.key.data(),
                               nonce.data()) != 1) {
    return false;
  }
  int n = 0;
  out->assign(ctLen, 0);
  // A null output buffer makes OpenSSL take the bytes as associated data: authenticated but not
  // decrypted.
  if (EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  if (ctLen > 0 &&
      EVP_DecryptUpdate(c.get(), out->data(), &n, sealed.data(), int(ctLen)) != 1) {
    return false;
  }
  std::array<uint8_t, 16> tag;
  std::copy(sealed.end() - 16, sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return false;
  uint8_t fin[16];
  // The tag is checked only here. Until this succeeds out holds unverified bytes, so a caller must
  // discard them on false, as openInitial does.
  return EVP_DecryptFinal_ex(c.get(), fin, &n) == 1;
}

}  // namespace

std::vector<uint8_t> expandLabel(std::span<const uint8_t> secret, const std::string& label,
                                 size_t length) {
  std::string full = "tls13 " + label;
  // The HKDF label holds the output length, the prefixed label with its own length, and an empty
  // context. For "quic key" and 16 that is 00 10, 0e, "tls13 quic key", 00, and then the counter
  // 01.
  std::vector<uint8_t> info = {uint8_t(length >> 8), uint8_t(length), uint8_t(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);  // HKDF-Expand's block counter: one SHA-256 block covers every length here
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned outLen = 0;
  if (length > 32 || !HMAC(EVP_sha256(), secret.data(), int(secret.size()), info.data(),
                           info.size(), out, &outLen)) {
    return {};
  }
  return {out, out + length};
}

std::optional<initialKeys> deriveInitialKeys(std::span<const uint8_t> dcid) {
  uint8_t prk[EVP_MAX_MD_SIZE];
  unsigned prkLen = 0;
  // This HMAC, keyed with the salt, is the extract step of HKDF; expandLabel does the expand
  // steps.
  if (!HMAC(EVP_sha256(), quicV1Salt, sizeof quicV1Salt, dcid.data(), dcid.size(), prk,
            &prkLen)) {
    return std::nullopt;
  }
  // Only the client's direction is derived, so packets sent by the server do not open with these
  // keys.
  auto client = expandLabel({prk, prkLen}, "client in", 32);
  if (client.size() != 32) return std::nullopt;
  auto key = expandLabel(client, "quic key", 16);
  auto iv = expandLabel(client, "quic iv", 12);
  auto hp = expandLabel(client, "quic hp", 16);
  if (key.size() != 16 || iv.size() != 12 || hp.size() != 16) return std::nullopt;
  initialKeys k;
  std::copy(key.begin(), key.end(), k.key.begin());
  std::copy(iv.begin(), iv.end(), k.iv.begin());
  std::copy(hp.begin(), hp.end(), k.hp.begin());
  return k;
}

bool looksLikeInitial(std::span<const uint8_t> b) {
  // Checks for a long header of type Initial and version 1. The first byte's low four bits are
  // left out because header protection masks them.
  return b.size() > 6 && (b[0] & 0xf0) == 0xc0 && b[1] == 0 && b[2] == 0 && b[3] == 0 &&
         b[4] == 1;
}

openResult openInitial(std::span<const uint8_t> packet, const initialKeys& keys) {
  openResult res;
  reader r(packet);
  uint8_t dcidLen = 0, scidLen = 0;
  uint64_t tokenLen = 0, length = 0;
  // The 5 skipped bytes are the first byte and the version.
  if (!r.skip(5) || !r.u8(&dcidLen) || !r.skip(dcidLen) || !r.u8(&scidLen) || !r.skip(scidLen) ||
      !r.varint(&tokenLen) || !r.skip(tokenLen) || !r.varint(&length)) {
    return res;
  }
  size_t pnOff = r.pos();
  // A length that runs past the datagram is no packet of ours to open, and leaves nothing after.
  if (length > packet.size() - pnOff) return res;
  size_t end = pnOff + size_t(length);
  // Set before decryption, so a packet that fails to open still tells where the next one begins.
  res.rest = packet.subspan(end);
  // The sample needs 4 bytes for the longest packet number plus 16 of its own. This also leaves at
  // least 16 bytes for the tag, whatever pnLen turns out to be.
  if (length < 20) return res;

  uint8_t mask[16];
  // The sample position assumes a 4-byte packet number, since the real length is still masked at
  // this point.
  if (!aesECB(keys.hp, packet.data() + pnOff + 4, mask)) return res;
  std::vector<uint8_t> header(packet.begin(), packet.begin() + pnOff + 4);
  header[0] ^= mask[0] & 0x0f;
  size_t pnLen = (header[0] & 0x03) + 1;
  // The header is the associated data for GCM, so it must be unmasked and end exactly after the
  // packet number.
  header.resize(pnOff + pnLen);
  uint64_t pn = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    header[pnOff + i] ^= mask[1 + i];
    pn = pn << 8 | header[pnOff + i];
  }
  std::array<uint8_t, 12> nonce = keys.iv;
  // XORs the packet number, big-endian, into the last 8 bytes of the IV: for pn 2 only the final
  // byte changes.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  if (!gcmOpen(keys, nonce, header, packet.subspan(pnOff + pnLen, end - pnOff - pnLen),
               &res.plaintext)) {
    res.plaintext.clear();
    return res;
  }
  res.ok = true;
  return res;
}

std::vector<cryptoFrame> openInitials(std::span<const uint8_t> datagram, const initialKeys& keys) {
  std::vector<cryptoFrame> out;
  // One datagram can carry several packets. Each opened one takes up more than 20 bytes, so the
  // loop ends; the first failure stops it but keeps the frames found so far.
  while (looksLikeInitial(datagram)) {
    auto o = openInitial(datagram, keys);
    if (!o.ok) break;
    for (auto& f : cryptoFrames(o.plaintext)) out.push_back(std::move(f));
    datagram = o.rest;
  }
  return out;
}

std::vector<cryptoFrame> cryptoFrames(std::span<const uint8_t> plaintext) {
  std::vector<cryptoFrame> out;
  reader r(plaintext);
  for (;;) {
    uint64_t type = 0;
    if (!r.varint(&type)) return out;
    switch (type) {
      // PADDING and PING have no body.
      case 0:
      case 1:
        break;
      case 2:
      case 3: {
        uint64_t largest, delay, count, first, v;
        // An ACK cannot list more extra ranges than there are packet numbers below the largest. A
        // varint stays below 2^62, so count * 2 cannot overflow.
        if (!r.varint(&largest) || !r.varint(&delay) || !r.varint(&count) || !r.varint(&first) ||
            count > largest) {
          return out;
        }
        // Each extra range is two varints, a gap and a length.
        for (uint64_t i = 0; i < count * 2; ++i) {
          if (!r.varint(&v)) return out;
        }
        // Type 3 adds three ECN counters.
        if (type == 3) {
          for (int i = 0; i < 3; ++i) {
            if (!r.varint(&v)) return out;
          }
        }
        break;
      }
      case 6: {
        uint64_t off = 0, len = 0;
        std::span<const uint8_t> data;
        if (!r.varint(&off) || !r.varint(&len) || !r.take(len, &data)) return out;
        // Data that starts too far out is dropped, but the walk goes on to later frames.
        if (off <= maxHelloBytes) out.push_back({off, {data.begin(), data.end()}});
        break;
      }
      case 28: {
        uint64_t code, ftype, rlen;
        if (!r.varint(&code) || !r.varint(&ftype) || !r.varint(&rlen) || !r.skip(rlen)) {
          return out;
        }
        break;
      }
      default:
        // The length of an unknown frame cannot be told, so nothing after it can be read.
        return out;
    }
  }
}

// Joins pieces from offset 0 up to the first gap, letting them overlap. With 5 bytes at 0 and 4 at
// 3, the second piece adds its bytes from index 2 on, 7 in all. Without a piece at 0 the result is
// empty.
std::vector<uint8_t> contiguous(const std::map<uint64_t, std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [off, data] : pieces) {
      uint64_t end = off + data.size();
      if (off <= out.size() && end > out.size()) {
        out.insert(out.end(), data.begin() + (out.size() - off), data.end());
        grew = true;
      }
    }
  }
  return out;
}

}  // namespace nv::usage
