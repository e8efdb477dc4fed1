#include "client/usage/hello.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "client/usage/testpkt.h"
#include "client/usage/tracker.h"

namespace nv::usage {
namespace {

using testpkt::Bytes;
using testpkt::fromHex;

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// RFC 9001 appendix A: the client's destination connection id and the plain ClientHello CRYPTO
// frame of A.2 (server name "example.com"), padded with zeros to 1162 bytes.
const Bytes kDCID = fromHex("8394c8f03e515708");
const Bytes kA2Payload = [] {
  Bytes p = fromHex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
      "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
  p.resize(p.size() + 917, 0);
  return p;
}();

// Seals and header-protects one Initial with a 4-byte packet number, the sender's side of RFC
// 9001 5.3/5.4 written out here with raw OpenSSL calls so the reader is checked against it.
Bytes protect(const initialKeys& k, const Bytes& dcid, uint32_t pn, const Bytes& payload) {
  Bytes h = {0xc3, 0, 0, 0, 1, uint8_t(dcid.size())};
  h.insert(h.end(), dcid.begin(), dcid.end());
  size_t len = 4 + payload.size() + 16;
  h.insert(h.end(), {0, 0, uint8_t(0x40 | len >> 8), uint8_t(len)});
  size_t pnOff = h.size();
  for (int i = 0; i < 4; ++i) h.push_back(uint8_t(pn >> (24 - 8 * i)));
  std::array<uint8_t, 12> nonce = k.iv;
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  int n = 0;
  EVP_EncryptUpdate(c, nullptr, &n, h.data(), int(h.size()));
  Bytes out = h;
  out.resize(h.size() + payload.size() + 16);
  EVP_EncryptUpdate(c, out.data() + h.size(), &n, payload.data(), int(payload.size()));
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + out.size() - 16);
  EVP_CIPHER_CTX_free(c);
  uint8_t mask[16];
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
  EVP_EncryptUpdate(e, mask, &n, out.data() + pnOff + 4, 16);
  EVP_CIPHER_CTX_free(e);
  out[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) out[pnOff + i] ^= mask[1 + i];
  return out;
}

Bytes cryptoFrame(uint64_t off, std::span<const uint8_t> data) {
  // Sized once and filled in place: growing a 7-byte vector by insert makes g++ 12 warn of a
  // copy out of bounds that does not happen.
  Bytes f(7 + data.size());
  const uint8_t head[7] = {0x06, uint8_t(0x80), uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off),
                           uint8_t(0x40 | data.size() >> 8), uint8_t(data.size())};
  std::copy(std::begin(head), std::end(head), f.begin());
  std::copy(data.begin(), data.end(), f.begin() + 7);
  return f;
}

TEST(QUICInitial, RFC9001KeysAndProtectedClientInitial) {
  auto k = deriveInitialKeys(kDCID);
  ASSERT_TRUE(k);
  EXPECT_EQ(hex(k->key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(k->iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(k->hp), "9f50449e04a0e810283a1e9933adedd2");

  // The protected packet of A.2: its start and its tag as the RFC prints them.
  Bytes pkt = protect(*k, kDCID, 2, kA2Payload);
  ASSERT_EQ(pkt.size(), 1200u);
  EXPECT_EQ(hex(std::span(pkt).first(40)),
            "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8ba");
  EXPECT_EQ(hex(std::span(pkt).last(16)), "e221af44860018ab0856972e194cd934");

  auto o = openInitial(pkt, *k);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.plaintext, kA2Payload);
  EXPECT_TRUE(o.rest.empty());
  auto frames = cryptoFrames(o.plaintext);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(sniFromHandshake(frames[0].data).name, "example.com");

  Tracker t;
  t.observe(testpkt::udp("10.0.0.2", 50000, "93.184.216.34", 443, pkt), true);
  auto s = t.TakeSnapshot();
  ASSERT_EQ(s.Sites.size(), 1u);
  EXPECT_EQ(s.Sites[0].Host, "example.com");
}

TEST(QUICInitial, OutOfOrderCryptoAcrossDatagramsAndBadTag) {
  auto k = deriveInitialKeys(kDCID);
  Bytes hello(kA2Payload.begin() + 4, kA2Payload.begin() + 4 + 0xf1);
  size_t cut = 100;
  auto padded = [](Bytes f) {
    f.resize(1100, 0);
    return f;
  };
  Bytes second = protect(*k, kDCID, 0, padded(cryptoFrame(cut, std::span(hello).subspan(cut))));
  Bytes first = protect(*k, kDCID, 1, padded(cryptoFrame(0, std::span(hello).first(cut))));
  Bytes broken = first;
  broken[broken.size() - 1] ^= 1;

  Tracker t;
  auto hostOf = [&] { return t.TakeSnapshot().Sites.at(0).Host; };
  t.observe(testpkt::udp("10.0.0.2", 50000, "198.51.100.9", 443, second), true);
  EXPECT_EQ(hostOf(), "198.51.100.9");
  // A bad tag opens nothing but keeps the handshake's state, so the good copy still completes.
  t.observe(testpkt::udp("10.0.0.2", 50000, "198.51.100.9", 443, broken), true);
  EXPECT_EQ(hostOf(), "198.51.100.9");
  t.observe(testpkt::udp("10.0.0.2", 50000, "198.51.100.9", 443, first), true);
  EXPECT_EQ(hostOf(), "example.com");
}

TEST(QUICInitial, LengthsAndTruncationNeverReadPastTheDatagram) {
  auto k = deriveInitialKeys(kDCID);
  Bytes pkt = protect(*k, kDCID, 2, kA2Payload);
  // A length field that claims more than the datagram holds: no packet, and no rest.
  Bytes longer = pkt;
  longer[18] = 0x44;
  longer[19] = 0xff;
  auto o = openInitial(longer, *k);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.rest.empty());
  // Every prefix of a real packet, and of a coalesced pair, is refused or read within bounds.
  Bytes two = pkt;
  two.insert(two.end(), pkt.begin(), pkt.end());
  for (size_t n = 0; n <= two.size(); n += (n < 64 ? 1 : 37)) {
    Bytes cut(two.begin(), two.begin() + n);
    auto frames = openInitials(cut, *k);
    EXPECT_LE(frames.size(), n >= 2 * pkt.size() ? 2u : 1u);
  }
  EXPECT_EQ(openInitials(two, *k).size(), 2u);
}

// A ClientHello as OpenSSL writes it for the given server name.
Bytes openSSLClientHello(const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rb, wb);
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  SSL_connect(ssl);
  Bytes out(BIO_pending(wb));
  BIO_read(wb, out.data(), int(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(TLSHello, OpenSSLHelloSplitOverSegments) {
  Bytes hello = openSSLClientHello("Site-A.test");
  ASSERT_GT(hello.size(), 200u);
  // The server name extension sits after the fixed fields: cut before and inside it.
  size_t a = 20, b = 120;
  auto seg = [&](size_t from, size_t to) { return Bytes(hello.begin() + from, hello.begin() + to); };
  const uint32_t isn = 0xfffffff0;  // the sequence numbers wrap inside the hello

  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, Bytes>> segments;
    std::string want;
  };
  std::vector<Case> cases = {
      {"three in order", {{isn, seg(0, a)}, {isn + a, seg(a, b)}, {isn + b, seg(b, hello.size())}},
       "site-a.test"},
      {"retransmission ignored",
       {{isn, seg(0, a)}, {isn, seg(0, a)}, {isn + a, seg(a, b)}, {isn + b, seg(b, hello.size())}},
       "site-a.test"},
      {"gap drops the state", {{isn, seg(0, a)}, {isn + b, seg(b, hello.size())}}, "192.0.2.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    for (const auto& [seq, payload] : c.segments) {
      t.observe(testpkt::tcp("10.0.0.2", 40000, "192.0.2.7", 443, seq, kACK, payload), true);
    }
    EXPECT_EQ(t.TakeSnapshot().Sites.at(0).Host, c.want);
  }
}

TEST(TLSHello, NamesThatAreRefused) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"WWW.Example.COM.", "www.example.com"},
                                         {"a_b.example", "a_b.example"},
                                         {"host:443.example", ""},
                                         {"two words.example", ""},
                                         {"localhost", ""},
                                         {"", ""},
                                         {std::string(254, 'a') + ".b", ""}}) {
    EXPECT_EQ(cleanHost(c.in), c.want) << c.in;
  }
  // A record of application data first never starts a hello.
  Bytes appData = {23, 3, 3, 0, 5, 1, 2, 3, 4, 5};
  Tracker t;
  t.observe(testpkt::tcp("10.0.0.2", 40000, "192.0.2.7", 443, 1, kACK, appData), true);
  EXPECT_EQ(t.TakeSnapshot().Sites.at(0).Host, "192.0.2.7");
  // Truncated hellos ask for more; a non-hello handshake says no more.
  Bytes hello = openSSLClientHello("x.test");
  for (size_t n = 0; n < hello.size(); ++n) {
    auto r = sniFromRecords(std::span(hello).first(n));
    if (r.name.empty()) {
      EXPECT_TRUE(r.more) << n;
    }
  }
  EXPECT_FALSE(sniFromHandshake(Bytes{2, 0, 0, 0}).more);
}

}  // namespace
}  // namespace nv::usage
