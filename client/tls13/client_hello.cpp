/*
 * Converts a TLS ClientHello between its wire bytes and a structured message, and reads the
 * meaning of selected extensions. Parse splits a message into fields but leaves extension bodies
 * as raw bytes in wire order, and Marshal writes them back in that same order. DecodeOffer is a
 * second pass over the parsed extensions that checks and collects what the hello offers. The
 * Encode functions go the other way, building extension bodies without the type and length that
 * Marshal adds around each one.
 */
#include "client/tls13/client_hello.h"

#include <set>

namespace nv::tls13 {

namespace {

// Writes the extensions in vector order. SIZE_MAX as an index matches no entry, so callers pass it
// to mean "skip nothing" or "no padding entry". A non-null padding_body replaces the stored body
// at padding_index only.
void PutExtensions(Writer& w, const std::vector<Extension>& exts, size_t skip_index,
                   Bytes* padding_body, size_t padding_index) {
  for (size_t i = 0; i < exts.size(); ++i) {
    if (i == skip_index) continue;
    const Bytes& body = (i == padding_index && padding_body) ? *padding_body : exts[i].body;
    w.U16(exts[i].type);
    w.U16(uint16_t(body.size()));
    w.Put(body);
  }
}

}  // namespace

// Returns the first match or null. The pointer refers into `extensions`, so adding or removing
// entries can invalidate it.
const Extension* ClientHelloMsg::Find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

Extension* ClientHelloMsg::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

// Encodes the whole handshake message, including its 4-byte type and length header. Under
// pad_by_rule the stored padding body is ignored: the message is encoded once without padding to
// measure it, then again with a computed body if the length calls for one. Otherwise a padding
// extension is written as stored.
Bytes ClientHelloMsg::Marshal() const {
  size_t pad_index = SIZE_MAX;
  if (pad_by_rule) {
    for (size_t i = 0; i < extensions.size(); ++i)
      if (extensions[i].type == kExtPadding) pad_index = i;
  }
  auto encode = [&](size_t skip, Bytes* pad_body) {
    Bytes out;
    Writer w(out);
    w.U8(kClientHello);
    auto body = w.Open(3);
    w.U16(legacy_version);
    w.Put(random);
    auto sid = w.Open(1);
    w.Put(session_id);
    w.Close(sid);
    auto cs = w.Open(2);
    for (uint16_t c : cipher_suites) w.U16(c);
    w.Close(cs);
    auto cm = w.Open(1);
    w.Put(compression_methods);
    w.Close(cm);
    if (!extensions.empty()) {
      auto ex = w.Open(2);
      PutExtensions(w, extensions, skip, pad_body, pad_index);
      w.Close(ex);
    }
    w.Close(body);
    return out;
  };
  if (pad_index == SIZE_MAX) return encode(SIZE_MAX, nullptr);
  // BoringSSL: pad a hello whose length (without padding) lies in (255, 512) up to 512 bytes,
  // so that it avoids the size range that some middleboxes mishandle.
  size_t unpadded = encode(pad_index, nullptr).size();
  if (unpadded <= 0xff || unpadded >= 0x200) return encode(pad_index, nullptr);
  // The extension's own type and length take 4 bytes, so the body gets p - 4. At 300 bytes
  // unpadded, p is 212 and a 208-byte body gives exactly 512. When p is below 5 the body is still
  // one byte, so 508 becomes 513.
  size_t p = 0x200 - unpadded;
  Bytes pad(p >= 5 ? p - 4 : 1, 0);
  return encode(SIZE_MAX, &pad);
}

// Returns an empty optional on bad framing, including bytes left over after the message or after
// the extension block. Extension bodies are not examined here.
std::optional<ClientHelloMsg> ClientHelloMsg::Parse(ByteView msg) {
  Reader r(msg);
  uint8_t type;
  Reader body;
  if (!r.U8(type) || type != kClientHello || !r.Prefixed(3, body) || !r.Empty()) return {};
  ClientHelloMsg ch;
  // Padding found in a parsed hello must be re-encoded as it came, not recomputed.
  ch.pad_by_rule = false;
  ByteView rnd, sid, cm;
  Reader cs;
  if (!body.U16(ch.legacy_version) || !body.Take(32, rnd) || !body.Prefixed(1, sid) ||
      sid.size() > 32 || !body.Prefixed(2, cs) || !body.Prefixed(1, cm))
    return {};
  std::copy(rnd.begin(), rnd.end(), ch.random.begin());
  ch.session_id.assign(sid.begin(), sid.end());
  ch.compression_methods.assign(cm.begin(), cm.end());
  // An even, non-zero length means each U16 read in the loop below succeeds, so its result needs
  // no check.
  if (cs.Left() % 2 || cs.Left() == 0) return {};
  while (!cs.Empty()) {
    uint16_t c = 0;
    cs.U16(c);
    ch.cipher_suites.push_back(c);
  }
  // A hello may end after the compression methods, with no extension block at all.
  if (body.Empty()) return ch;
  Reader exts;
  if (!body.Prefixed(2, exts) || !body.Empty()) return {};
  while (!exts.Empty()) {
    Extension e;
    ByteView b;
    if (!exts.U16(e.type) || !exts.Prefixed(2, b)) return {};
    e.body.assign(b.begin(), b.end());
    ch.extensions.push_back(std::move(e));
  }
  return ch;
}

namespace {

// `width` is the size in bytes of the list's length prefix. With width 1, the body 04 03 04 03 03
// yields 0x0304 and 0x0303. The prefix must cover the rest of the body exactly; an empty list is
// accepted.
bool ReadU16List(ByteView body, int width, std::vector<uint16_t>& out) {
  Reader r(body);
  Reader list;
  if (!r.Prefixed(width, list) || !r.Empty() || list.Left() % 2) return false;
  while (!list.Empty()) {
    uint16_t v = 0;
    list.U16(v);
    out.push_back(v);
  }
  return true;
}

}  // namespace

// Fails on the first malformed body among the types handled below. Other types are skipped, though
// a repeat of one is still an error.
Result<HelloOffer> DecodeOffer(const ClientHelloMsg& ch) {
  HelloOffer o;
  std::set<uint16_t> seen;
  for (const auto& e : ch.extensions) {
    if (!seen.insert(e.type).second) return Errorf("tls: duplicate extension {}", e.type);
    bool ok = true;
    switch (e.type) {
      case kExtServerName: {
        Reader r(e.body), list;
        ok = r.Prefixed(2, list) && r.Empty();
        while (ok && !list.Empty()) {
          uint8_t kind;
          ByteView name;
          ok = list.U8(kind) && list.Prefixed(2, name);
          if (ok && kind == 0) o.server_name.assign(name.begin(), name.end());
        }
        break;
      }
      case kExtSupportedVersions:
        ok = ReadU16List(e.body, 1, o.versions);
        break;
      case kExtSupportedGroups:
        ok = ReadU16List(e.body, 2, o.groups);
        break;
      case kExtSignatureAlgorithms:
        ok = ReadU16List(e.body, 2, o.signature_schemes);
        break;
      case kExtCompressCertificate:
        ok = ReadU16List(e.body, 1, o.cert_compression);
        break;
      case kExtKeyShare: {
        // Set apart from the shares themselves, so that an empty share list can be told from a
        // missing extension.
        o.has_key_share = true;
        Reader r(e.body), list;
        ok = r.Prefixed(2, list) && r.Empty();
        while (ok && !list.Empty()) {
          OfferedShare s;
          ByteView d;
          ok = list.U16(s.group) && list.Prefixed(2, d) && !d.empty();
          s.data.assign(d.begin(), d.end());
          if (ok) o.key_shares.push_back(std::move(s));
        }
        break;
      }
      case kExtAlpn: {
        Reader r(e.body), list;
        ok = r.Prefixed(2, list) && r.Empty();
        while (ok && !list.Empty()) {
          ByteView p;
          ok = list.Prefixed(1, p) && !p.empty();
          if (ok) o.alpn.emplace_back(p.begin(), p.end());
        }
        break;
      }
      case kExtCookie: {
        Reader r(e.body);
        ByteView c;
        ok = r.Prefixed(2, c) && r.Empty() && !c.empty();
        o.cookie.assign(c.begin(), c.end());
        break;
      }
      default:
        break;
    }
    if (!ok) return Errorf("tls: malformed ClientHello extension {}", e.type);
  }
  return o;
}

Bytes EncodeU16List(const std::vector<uint16_t>& v, int len_width) {
  Bytes out;
  Writer w(out);
  auto l = w.Open(len_width);
  for (uint16_t x : v) w.U16(x);
  w.Close(l);
  return out;
}

// Each name has a one-byte length inside a two-byte list length: "h2" alone becomes 00 03 02 68
// 32.
Bytes EncodeAlpn(const std::vector<std::string>& protos) {
  Bytes out;
  Writer w(out);
  auto l = w.Open(2);
  for (const auto& p : protos) {
    auto pl = w.Open(1);
    w.Put(p);
    w.Close(pl);
  }
  w.Close(l);
  return out;
}

// Writes a list with a single entry of type 0, the host name type DecodeOffer looks for. A 3-byte
// host gives a list length of 6: one type byte, two length bytes and the name.
Bytes EncodeServerName(std::string_view host) {
  Bytes out;
  Writer w(out);
  auto l = w.Open(2);
  w.U8(0);
  auto h = w.Open(2);
  w.Put(host);
  w.Close(h);
  w.Close(l);
  return out;
}

// Keeps the order given. One 32-byte share makes a 36-byte entry and, with the list length, a
// 38-byte body.
Bytes EncodeKeyShares(const std::vector<OfferedShare>& shares) {
  Bytes out;
  Writer w(out);
  auto l = w.Open(2);
  for (const auto& s : shares) {
    w.U16(s.group);
    auto d = w.Open(2);
    w.Put(s.data);
    w.Close(d);
  }
  w.Close(l);
  return out;
}

}  // namespace nv::tls13
