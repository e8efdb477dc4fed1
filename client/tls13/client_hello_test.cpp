// The browser profiles: golden ClientHello bytes (per-connection values masked), the JA3/JA4
// fingerprints the browsers are known by, sizes and padding, GREASE and extension order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "client/tls13/fingerprint.h"
#include "client/tls13/profiles.h"

namespace nv::tls13 {
namespace {

RandomFn Seeded(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return uint32_t((*rng)()); };
}

ClientHelloMsg Build(std::string_view profile, const std::string& host, RandomFn rnd = nullptr) {
  auto p = LookupProfile(profile);
  EXPECT_TRUE(p.ok());
  BuildOptions o;
  o.server_name = host;
  o.rand = std::move(rnd);
  auto st = BuildClientHello(*p, o);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  auto ch = ClientHelloMsg::Parse(st->raw);
  EXPECT_TRUE(ch.has_value());
  return *ch;
}

std::string H(ByteView b) { return Hex(b); }
std::string H16(uint16_t v) { return fmt::format("{:04x}", v); }
std::string Mask(size_t n) { return std::string(2 * n, '*'); }
std::string G16(uint16_t v) { return IsGrease(v) ? "GGGG" : H16(v); }

// One line per field and per extension. Masked: random, session id, GREASE values, key-share
// public keys, the random parts of GREASE ECH. With `sort_middle` the extensions between the
// first and the last GREASE extension are listed by type, which hides Chrome's shuffle.
std::string Dump(const ClientHelloMsg& ch, bool sort_middle) {
  std::ostringstream o;
  Bytes raw = ch.Marshal();
  o << "length " << raw.size() << "\n";
  o << "legacy_version " << H16(ch.legacy_version) << "\n";
  o << "random " << Mask(32) << "\n";
  o << "session_id " << ch.session_id.size() << " " << Mask(ch.session_id.size()) << "\n";
  o << "cipher_suites";
  for (uint16_t c : ch.cipher_suites) o << " " << G16(c);
  o << "\ncompression " << H(ch.compression_methods) << "\n";
  std::vector<Extension> exts = ch.extensions;
  if (sort_middle) {
    auto first = exts.begin(), last = exts.end();
    if (first != last && IsGrease(first->type)) ++first;
    while (last != first && !IsGrease((last - 1)->type)) --last;
    if (last != first) --last;
    std::stable_sort(first, last, [](auto& a, auto& b) { return a.type < b.type; });
  }
  for (const auto& e : exts) {
    o << "ext " << G16(e.type) << " len " << e.body.size() << " ";
    Reader r(e.body);
    switch (e.type) {
      case kExtKeyShare: {
        Reader list;
        r.Prefixed(2, list);
        while (!list.Empty()) {
          uint16_t g = 0;
          ByteView d;
          list.U16(g);
          list.Prefixed(2, d);
          o << "[" << G16(g) << " " << d.size() << " " << (IsGrease(g) ? H(d) : Mask(d.size()))
            << "]";
        }
        break;
      }
      case kExtSupportedGroups:
      case kExtSupportedVersions: {
        uint16_t v;
        Reader list;
        r.Prefixed(e.type == kExtSupportedVersions ? 1 : 2, list);
        while (list.U16(v)) o << G16(v) << " ";
        break;
      }
      case kExtEch:
        // type, kdf, aead | config id | enc | payload length
        o << H(ByteView(e.body).first(5)) << " " << Mask(1) << " "
          << H(ByteView(e.body).subspan(6, 2)) << " " << Mask(32) << " payload "
          << Get16(e.body.data() + 40);
        break;
      default:
        o << (IsGrease(e.type) ? H(e.body) : H(e.body));
    }
    o << "\n";
  }
  return o.str();
}

void CheckGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(NV_TLS13_TESTDATA) + "/" + name + ".golden";
  if (getenv("NV_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream f(path);
  ASSERT_TRUE(f.good()) << "missing " << path << " (run with NV_UPDATE_GOLDEN=1 to create)";
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

TEST(Profiles, GoldenBytes) {
  struct Case {
    const char* profile;
    bool sort_middle;
  };
  for (Case c : {Case{"chrome120", true}, Case{"firefox120", false}, Case{"safari16", false},
                 Case{"ios14", false}}) {
    SCOPED_TRACE(c.profile);
    // ios14 is not a lookup name; "ios" is.
    std::string lookup = std::string(c.profile) == "ios14" ? "ios" : c.profile;
    // A fixed seed fixes the ECH payload size (and padding); everything else random is masked.
    ClientHelloMsg ch = Build(lookup, "example.com", Seeded(7));
    CheckGolden(c.profile, Dump(ch, c.sort_middle));
  }
}

struct FingerprintCase {
  const char* profile;
  std::string host;
  const char* ja4;
  const char* ja3;  // empty: varies per connection
};

TEST(Profiles, Ja3AndJa4MatchTheBrowsers) {
  const std::string long_host = std::string(200, 'a') + ".example.com";  // 212 bytes: no padding
  for (const FingerprintCase& c : {
           FingerprintCase{"firefox", "example.com", "t13d1715h2_5b57614c22b0_5c2c66f702b0",
                           "b5001237acdf006056b409cc433726b0"},
           FingerprintCase{"safari", "example.com", "t13d2014h2_a09f3c656075_14788d8d241b",
                           "773906b0efdefa24a7f2b8eb6985bf37"},
           FingerprintCase{"safari", long_host, "t13d2013h2_a09f3c656075_874d27d7ca63",
                           "f7854d0dd7148a99b75af38a7932fdec"},
           FingerprintCase{"ios", "example.com", "t13d2613h2_2802a3db6c62_845d286b0d67",
                           "656b9a2f4de6ed4909e157482860ab3d"},
           FingerprintCase{"ios", long_host, "t13d2612h2_2802a3db6c62_38ba08824cc9",
                           "48d92d35f37eb95271c9c4f67a5ebe85"},
       }) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.host.substr(0, 12));
    ClientHelloMsg ch = Build(c.profile, c.host);
    EXPECT_EQ(Ja4(ch), c.ja4);
    EXPECT_EQ(Ja3Hash(ch), c.ja3) << Ja3String(ch);
  }
  ClientHelloMsg ff = Build("firefox", "example.com");
  EXPECT_EQ(Ja3String(ff),
            "771,4865-4867-4866-49195-49199-52393-52392-49196-49200-49162-49161-49171-49172-156-"
            "157-47-53,0-23-65281-10-11-35-16-5-34-51-43-13-45-28-65037,29-23-24-25-256-257,0");
}

TEST(Profiles, ChromeJa4IsStableAcrossShuffles) {
  // Chrome pads (BoringSSL rule) only when the hello is short enough; JA4 sorts extensions, so
  // it stays the same whatever the order.
  std::set<std::string> ja3s;
  for (int i = 0; i < 40; ++i) {
    ClientHelloMsg ch = Build("chrome", "example.com");
    size_t len = ch.Marshal().size();
    const Extension* ech = ch.Find(kExtEch);
    ASSERT_NE(ech, nullptr);
    size_t e = ech->body.size() + 4;
    size_t unpadded = 293 + 11 + e;
    if (unpadded < 512) {
      EXPECT_EQ(len, 512u);
      EXPECT_EQ(Ja4(ch), "t13d1517h2_8daaf6152771_b1ff8ab2d16f");
      EXPECT_EQ(ch.extensions.back().type, kExtPadding);
    } else {
      EXPECT_EQ(len, unpadded);
      EXPECT_EQ(Ja4(ch), "t13d1516h2_8daaf6152771_02713d6af862");
    }
    ja3s.insert(Ja3Hash(ch));
  }
  EXPECT_GT(ja3s.size(), 30u) << "the extension order should change per connection";

  // In the template's own order (and without padding) the JA3 is the well-known value.
  ClientHelloMsg ch = Build("chrome", std::string(40, 'a') + ".com");
  const std::vector<uint16_t> order = {0,  23, 65281, 10, 11, 35, 16,    5,
                                       13, 18, 51,    45, 43, 27, 17513, 65037};
  std::vector<Extension> sorted;
  for (uint16_t t : order) sorted.push_back(*ch.Find(t));
  ch.extensions = sorted;
  EXPECT_EQ(Ja3Hash(ch), "54a1e76e0b5a8108bef9be6e74b32325") << Ja3String(ch);
}

TEST(Profiles, SizesAndPaddingRule) {
  struct Case {
    const char* profile;
    size_t base;  // unpadded handshake length = base + host length
  };
  for (Case c : {Case{"safari", 302}, Case{"ios", 307}, Case{"firefox", 643}}) {
    for (size_t h : {5u, 100u, 190u, 200u, 205u, 206u, 209u, 210u, 240u}) {
      SCOPED_TRACE(std::string(c.profile) + " h=" + std::to_string(h));
      std::string host(h - 4, 'x');
      host += ".com";
      size_t len = Build(c.profile, host).Marshal().size();
      size_t u = c.base + h;
      size_t want = (u > 255 && u < 512) ? (512 - u >= 5 ? 512 : u + 5) : u;
      EXPECT_EQ(len, want);
    }
  }
  // Without SNI (an IP literal is never sent as a name).
  EXPECT_EQ(Build("safari", "127.0.0.1").Find(kExtServerName), nullptr);
  EXPECT_EQ(Build("safari", "127.0.0.1").Marshal().size(), 512u);
  EXPECT_EQ(Build("firefox", "").Marshal().size(), 634u);
}

TEST(Profiles, GreaseRules) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    ClientHelloMsg ch = Build(seed % 2 ? "chrome" : "safari", "example.com", Seeded(seed));
    std::vector<uint16_t> ext_grease;
    for (const auto& e : ch.extensions)
      if (IsGrease(e.type)) ext_grease.push_back(e.type);
    ASSERT_EQ(ext_grease.size(), 2u);
    EXPECT_NE(ext_grease[0], ext_grease[1]);
    EXPECT_TRUE(IsGrease(ch.cipher_suites[0]));
    EXPECT_TRUE(ch.extensions.front().body.empty());
    auto offer = DecodeOffer(ch);
    ASSERT_TRUE(offer.ok());
    EXPECT_TRUE(IsGrease(offer->groups[0]));
    EXPECT_TRUE(IsGrease(offer->versions[0]));
    EXPECT_EQ(offer->key_shares[0].group, offer->groups[0]);
    EXPECT_EQ(offer->key_shares[0].data, Bytes{0});
  }
  for (const char* p : {"firefox", "randomized"}) {
    ClientHelloMsg ch = Build(p, "example.com");
    for (uint16_t c : ch.cipher_suites) EXPECT_FALSE(IsGrease(c));
    for (const auto& e : ch.extensions) EXPECT_FALSE(IsGrease(e.type));
  }
}

TEST(Profiles, ChromeOrderIsAUniformPermutation) {
  std::mt19937 rng(42);
  RandomFn rnd = [&rng] { return uint32_t(rng()); };
  std::map<std::pair<uint16_t, size_t>, int> counts;
  const int kRuns = 3200;
  for (int i = 0; i < kRuns; ++i) {
    ClientHelloMsg ch = Build("chrome", "example.com", rnd);
    const auto& e = ch.extensions;
    ASSERT_TRUE(IsGrease(e.front().type));
    size_t last_grease = e.back().type == kExtPadding ? e.size() - 2 : e.size() - 1;
    ASSERT_TRUE(IsGrease(e[last_grease].type));
    ASSERT_EQ(last_grease, 17u);
    for (size_t pos = 1; pos < last_grease; ++pos) counts[{e[pos].type, pos}]++;
  }
  // 16 extensions over 16 places: 200 expected per cell.
  ASSERT_EQ(counts.size(), 256u);
  for (auto& [k, n] : counts)
    EXPECT_TRUE(n > 120 && n < 290) << k.first << "@" << k.second << " " << n;
}

TEST(Profiles, GreaseEch) {
  std::set<size_t> payloads;
  for (int i = 0; i < 200; ++i) {
    ClientHelloMsg ch = Build("chrome", "example.com");
    const Bytes& b = ch.Find(kExtEch)->body;
    EXPECT_EQ(H(ByteView(b).first(5)), "0000010001");  // outer, HKDF-SHA256, AES-128-GCM
    EXPECT_EQ(Get16(b.data() + 6), 32);
    payloads.insert(Get16(b.data() + 40));
  }
  EXPECT_EQ(payloads, (std::set<size_t>{144, 176, 208, 240}));
  ClientHelloMsg ff = Build("firefox", "example.com");
  const Bytes& fb = ff.Find(kExtEch)->body;
  EXPECT_EQ(fb.size(), 281u);
  EXPECT_EQ(Get16(fb.data() + 40), 239);
}

TEST(Profiles, RandomizedAlwaysOffersTls13WithX25519) {
  std::set<std::string> ja3s;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    ClientHelloMsg ch = Build("randomized", "example.com", Seeded(seed));
    auto offer = DecodeOffer(ch);
    ASSERT_TRUE(offer.ok());
    EXPECT_EQ(offer->versions[0], kVersionTls13);
    ASSERT_FALSE(offer->key_shares.empty());
    EXPECT_EQ(offer->key_shares[0].group, kGroupX25519);
    EXPECT_TRUE(ch.cipher_suites[0] >= 0x1301 && ch.cipher_suites[0] <= 0x1303);
    for (const auto& ks : offer->key_shares)
      EXPECT_NE(std::find(offer->groups.begin(), offer->groups.end(), ks.group),
                offer->groups.end());
    ja3s.insert(Ja3Hash(ch));
  }
  EXPECT_GT(ja3s.size(), 250u);
}

TEST(Profiles, LookupNames) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  for (Case c :
       {Case{"chrome", "chrome120"}, Case{"chrome120", "chrome120"}, Case{"firefox", "firefox120"},
        Case{"firefox120", "firefox120"}, Case{"safari", "safari16"}, Case{"safari16", "safari16"},
        Case{"ios", "ios14"}, Case{"ios17", "ios14"}, Case{"randomized", "randomized"}}) {
    auto p = LookupProfile(c.name);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(p->name, c.canonical);
  }
  auto bad = LookupProfile("Chrome");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unknown fingerprint profile \"Chrome\" (choose: chrome120, firefox120, safari16, "
            "ios, randomized)");
}

TEST(Profiles, EditedHelloRoundTrips) {
  auto st = BuildClientHello(*LookupProfile("chrome"), {"example.com", {}, nullptr});
  ASSERT_TRUE(st.ok());
  // Session id at its documented offset.
  EXPECT_EQ(Bytes(st->raw.begin() + kSessionIdOffset, st->raw.begin() + kSessionIdOffset + 32),
            st->hello.session_id);
  EXPECT_EQ(st->raw[kSessionIdOffset - 1], 32);
  auto again = ClientHelloMsg::Parse(st->raw);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Marshal(), st->raw);
}

}  // namespace
}  // namespace nv::tls13
