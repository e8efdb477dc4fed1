/*
 * Reduces a parsed ClientHello to its JA3 and JA4 strings. Both start from the hello's own lists
 * plus the values DecodeOffer extracts, drop GREASE entries, and join the rest as text. JA3 keeps
 * the order on the wire, while JA4 sorts cipher suites and extensions before hashing, so shuffled
 * extensions change only the first. If the offer cannot be decoded, an empty one is used and its
 * fields come out blank or at their defaults.
 */
#include "client/tls13/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>

#include "client/tls13/crypto.h"

namespace nv::tls13 {

namespace {

std::string Join(const std::vector<uint16_t>& v, const char* sep, bool hex) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += hex ? fmt::format("{:04x}", v[i]) : std::to_string(v[i]);
  }
  return out;
}

// GREASE values are placeholders that clients vary between connections; leaving them in would
// change the fingerprint from one hello to the next.
std::vector<uint16_t> NoGrease(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (uint16_t x : v)
    if (!IsGrease(x)) out.push_back(x);
  return out;
}

std::vector<uint16_t> ExtTypes(const ClientHelloMsg& ch) {
  std::vector<uint16_t> t;
  for (const auto& e : ch.extensions) t.push_back(e.type);
  return NoGrease(t);
}

}  // namespace

std::string Ja3String(const ClientHelloMsg& ch) {
  HelloOffer o = DecodeOffer(ch).value_or(HelloOffer{});
  std::vector<uint16_t> formats;
  // The first body byte is the list's own length, so the formats start at index 1: a body of 01 00
  // yields "0".
  if (const Extension* pf = ch.Find(kExtEcPointFormats); pf && !pf->body.empty())
    for (size_t i = 1; i < pf->body.size(); ++i) formats.push_back(pf->body[i]);
  return fmt::format("{},{},{},{},{}", ch.legacy_version,
                     Join(NoGrease(ch.cipher_suites), "-", false), Join(ExtTypes(ch), "-", false),
                     Join(NoGrease(o.groups), "-", false), Join(formats, "-", false));
}

std::string Ja3Hash(const ClientHelloMsg& ch) {
  std::string s = Ja3String(ch);
  uint8_t md[16];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return Hex(ByteView(md, n));
}

std::string Ja4(const ClientHelloMsg& ch) {
  HelloOffer o = DecodeOffer(ch).value_or(HelloOffer{});
  // GREASE has to go before the maximum is taken, since a value such as 0xfafa would outrank
  // 0x0304.
  std::vector<uint16_t> versions = NoGrease(o.versions);
  uint16_t top =
      versions.empty() ? ch.legacy_version : *std::max_element(versions.begin(), versions.end());
  std::string ver = top == 0x0304 ? "13" : top == 0x0303 ? "12" : top == 0x0302 ? "11" : "10";
  std::vector<uint16_t> suites = NoGrease(ch.cipher_suites);
  std::vector<uint16_t> exts = ExtTypes(ch);
  std::string alpn = "00";
  // Only the first and last characters of the first protocol are used: "h2" stays "h2" and
  // "http/1.1" becomes "h1".
  if (!o.alpn.empty() && !o.alpn[0].empty())
    alpn = std::string{o.alpn[0].front(), o.alpn[0].back()};
  std::string a =
      fmt::format("t{}{}{:02d}{:02d}{}", ver, ch.Find(kExtServerName) ? "d" : "i",
                  std::min<size_t>(suites.size(), 99), std::min<size_t>(exts.size(), 99), alpn);
  auto hash12 = [](const std::string& s) {
    if (s.empty()) return std::string(12, '0');
    return Hex(Digest(HashAlg::kSha256, AsBytes(s))).substr(0, 12);
  };
  std::sort(suites.begin(), suites.end());
  // Server name and ALPN are left out of this hash because the first part already reflects them,
  // yet they still count in the extension total there.
  std::vector<uint16_t> sorted_exts;
  for (uint16_t e : exts)
    if (e != kExtServerName && e != kExtAlpn) sorted_exts.push_back(e);
  std::sort(sorted_exts.begin(), sorted_exts.end());
  std::string c = Join(sorted_exts, ",", true);
  // Signature schemes keep their offered order, unlike the two sorted lists. Without any, the
  // underscore is dropped too.
  std::vector<uint16_t> sigs = NoGrease(o.signature_schemes);
  if (!sigs.empty()) c += "_" + Join(sigs, ",", true);
  return a + "_" + hash12(Join(suites, ",", true)) + "_" + hash12(c);
}

}  // namespace nv::tls13
