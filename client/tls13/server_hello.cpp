/*
 * Converts ServerHello, HelloRetryRequest and extension-list messages between structs and whole
 * handshake messages. The encoders fill a body through Writer, where Open and Close bracket a
 * length-prefixed block, and HandshakeMsg puts the header in front. The parsers mirror this with
 * nested Readers, each limited to its own block, and treat leftover bytes as malformed. A
 * HelloRetryRequest shares the ServerHello format and is told apart by its fixed random, which
 * also decides the shape of the key_share extension.
 */
#include "client/tls13/server_hello.h"

#include <set>

#include "client/tls13/crypto.h"

namespace nv::tls13 {

const std::array<uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

namespace {
Failure Malformed(std::string what) {
  return {Alert::kDecodeError, Error::New("tls: malformed " + what)};
}
}  // namespace

Bytes HandshakeMsg(uint8_t type, ByteView body) {
  Bytes out;
  Writer w(out);
  w.U8(type);
  w.U24(uint32_t(body.size()));
  w.Put(body);
  return out;
}

Bytes ServerHelloMsg::Marshal() const {
  Bytes body;
  Writer w(body);
  w.U16(legacy_version);
  w.Put(random);
  auto s = w.Open(1);
  w.Put(session_id);
  w.Close(s);
  w.U16(cipher_suite);
  w.U8(compression);
  auto e = w.Open(2);
  for (const auto& x : extensions) {
    w.U16(x.type);
    auto b = w.Open(2);
    w.Put(x.body);
    w.Close(b);
  }
  w.Close(e);
  return HandshakeMsg(kServerHello, body);
}

std::optional<Failure> ParseServerHello(ByteView msg, ServerHelloMsg& out) {
  Reader r(msg);
  uint8_t type;
  Reader body;
  if (!r.U8(type) || type != kServerHello || !r.Prefixed(3, body) || !r.Empty())
    return Malformed("ServerHello");
  ByteView rnd, sid;
  // Taking exactly 32 bytes for the random is what makes the copy into the fixed array fit.
  if (!body.U16(out.legacy_version) || !body.Take(32, rnd) || !body.Prefixed(1, sid) ||
      sid.size() > 32 || !body.U16(out.cipher_suite) || !body.U8(out.compression))
    return Malformed("ServerHello");
  std::copy(rnd.begin(), rnd.end(), out.random.begin());
  out.session_id.assign(sid.begin(), sid.end());
  if (body.Empty()) return std::nullopt;  // a TLS 1.2 hello may carry no extensions
  Reader exts;
  if (!body.Prefixed(2, exts) || !body.Empty()) return Malformed("ServerHello");
  std::set<uint16_t> seen;
  // Needs the random copied above, and must be known before the loop because key_share is decoded
  // differently in a retry.
  bool hrr = out.IsHelloRetry();
  while (!exts.Empty()) {
    Extension e;
    ByteView b;
    if (!exts.U16(e.type) || !exts.Prefixed(2, b)) return Malformed("ServerHello");
    // Checked before decoding, so a repeated extension cannot overwrite the values of the first.
    if (!seen.insert(e.type).second) return Malformed("ServerHello (duplicate extension)");
    e.body.assign(b.begin(), b.end());
    Reader er(b);
    switch (e.type) {
      case kExtSupportedVersions:
        if (!er.U16(out.supported_version) || !er.Empty())
          return Malformed("supported_versions extension");
        break;
      case kExtKeyShare:
        out.has_key_share = true;
        // A retry names only the group, 2 bytes. A real ServerHello adds a length and a non-empty
        // key, for example 2 + 2 + 32 bytes for X25519.
        if (hrr) {
          if (!er.U16(out.key_share_group) || !er.Empty()) return Malformed("key_share extension");
        } else {
          ByteView ks;
          if (!er.U16(out.key_share_group) || !er.Prefixed(2, ks) || ks.empty() || !er.Empty())
            return Malformed("key_share extension");
          out.key_share.assign(ks.begin(), ks.end());
        }
        break;
      case kExtCookie: {
        ByteView c;
        if (!er.Prefixed(2, c) || c.empty() || !er.Empty()) return Malformed("cookie extension");
        out.cookie.assign(c.begin(), c.end());
        break;
      }
      // Unknown types are no error at this level; they stay in the extensions list for the caller
      // to judge.
      default:
        break;
    }
    out.extensions.push_back(std::move(e));
  }
  return std::nullopt;
}

// Fills only the fields that Marshal writes. The decoded members, such as supported_version and
// key_share_group, keep their defaults in the returned struct.
ServerHelloMsg MakeServerHello(ByteView session_id, uint16_t suite, uint16_t group,
                               ByteView key_share, bool hrr, ByteView cookie) {
  ServerHelloMsg sh;
  if (hrr) {
    sh.random = kHelloRetryRandom;
  } else {
    RandomBytes(sh.random);
  }
  sh.session_id.assign(session_id.begin(), session_id.end());
  sh.cipher_suite = suite;
  // The real version, TLS 1.3, is stated here, while legacy_version stays at its TLS 1.2 default.
  sh.extensions.push_back({kExtSupportedVersions, Bytes{0x03, 0x04}});
  Bytes ks;
  Writer w(ks);
  w.U16(group);
  if (!hrr) {
    auto l = w.Open(2);
    w.Put(key_share);
    w.Close(l);
  }
  sh.extensions.push_back({kExtKeyShare, ks});
  // A cookie is meaningful only in a retry, so one passed with hrr unset is ignored.
  if (hrr && !cookie.empty()) {
    Bytes c;
    Writer cw(c);
    auto l = cw.Open(2);
    cw.Put(cookie);
    cw.Close(l);
    sh.extensions.push_back({kExtCookie, c});
  }
  return sh;
}

// Appends to the output without clearing it, so after a failure it may hold the extensions read so
// far. The message type is read but not compared; picking the right message is up to the caller.
std::optional<Failure> ParseExtensionsMsg(ByteView msg, std::vector<Extension>& out) {
  Reader r(msg);
  uint8_t type;
  Reader body, exts;
  if (!r.U8(type) || !r.Prefixed(3, body) || !r.Empty() || !body.Prefixed(2, exts) || !body.Empty())
    return Malformed("extensions message");
  std::set<uint16_t> seen;
  while (!exts.Empty()) {
    Extension e;
    ByteView b;
    if (!exts.U16(e.type) || !exts.Prefixed(2, b)) return Malformed("extensions message");
    if (!seen.insert(e.type).second) return Malformed("extensions message (duplicate)");
    e.body.assign(b.begin(), b.end());
    out.push_back(std::move(e));
  }
  return std::nullopt;
}

Bytes MarshalExtensionsMsg(uint8_t type, const std::vector<Extension>& exts) {
  Bytes body;
  Writer w(body);
  // The list length is written even for an empty list, giving a body of 00 00.
  auto l = w.Open(2);
  for (const auto& e : exts) {
    w.U16(e.type);
    auto b = w.Open(2);
    w.Put(e.body);
    w.Close(b);
  }
  w.Close(l);
  return HandshakeMsg(type, body);
}

}  // namespace nv::tls13
