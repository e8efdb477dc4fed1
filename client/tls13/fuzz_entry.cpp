/*
 * Drives the TLS parsers and connection code from one byte string, without a network. RunOne uses
 * the first byte to pick a target and hands it the rest, either directly to a parser or through a
 * MemConn that plays the peer. The post-handshake targets skip the handshake by giving a
 * RecordLayer a fixed suite and secret, then read through a TlsConn until it fails. Parser errors
 * count as normal outcomes; a ClientHello that does not re-encode to its input traps.
 */
#include "client/tls13/fuzz_entry.h"

#include <cstring>

#include "client/tls13/client.h"
#include "client/tls13/fingerprint.h"
#include "client/tls13/reality.h"
#include "client/tls13/server.h"
#include "client/tls13/server_hello.h"

namespace nv::tls13::fuzz {

namespace {

// A connection that reads a fixed input (then EOF) and swallows writes.
class MemConn : public net::StreamConn {
 public:
  explicit MemConn(ByteView in) : in_(in.begin(), in.end()) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) return {0, ErrEOF};
    // Short reads on purpose: records and messages must be reassembled.
    size_t n = std::min({buf.size(), in_.size() - pos_, size_t(1 + (pos_ * 7) % 300)});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> buf) override {
    out.insert(out.end(), buf.begin(), buf.end());
    return {buf.size(), Error()};
  }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time) override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  Bytes out;

 private:
  Bytes in_;
  size_t pos_ = 0;
};

// The suite and the secret below are fixed so that the sealing side and the connection under test
// derive the same keys.
const CipherSuite& Suite() {
  static const CipherSuite s = *LookupSuite(kTlsAes128GcmSha256);
  return s;
}
const Bytes& Secret() {
  static const Bytes s(32, 0x42);
  return s;
}

// Reads until the first error, which includes end of input. The cap on iterations bounds the loop
// should reads keep succeeding.
void DrainConn(TlsConn& c) {
  uint8_t buf[4096];
  for (int i = 0; i < 10000; ++i) {
    if (c.Read(buf).err) return;
  }
}

void PostHandshake(ByteView data) {
  // Input: a sequence of (content type, 2-byte length, plaintext) chunks, sealed here with the
  // key the connection reads with, so the fuzzer reaches what lies behind decryption.
  auto sink = std::make_shared<MemConn>(ByteView{});
  RecordLayer sealer(sink);
  sealer.SetWriteKey(Suite(), Secret());
  Reader r(data);
  for (;;) {
    uint8_t type;
    ByteView body;
    if (!r.U8(type) || !r.Prefixed(2, body)) break;
    // Post-handshake KeyUpdates change the key; so does the sealer when it sends one.
    (void)sealer.Write(type, body);
    // A KeyUpdate is 5 bytes, a 4-byte header and one request byte. The switch comes after the
    // write because the KeyUpdate itself is still sealed under the old key; later chunks need the
    // next one to be readable.
    if (type == kHandshake && body.size() == 5 && body[0] == kKeyUpdate)
      sealer.SetWriteKey(Suite(), NextTrafficSecret(Suite().hash, sealer.WriteSecret()));
  }
  // The sealed output becomes the input of a second connection. Its read key starts from the same
  // secret the sealer started with.
  auto conn = std::make_shared<MemConn>(sink->out);
  auto rl = std::make_unique<RecordLayer>(conn);
  rl->SetReadKey(Suite(), Secret());
  rl->SetWriteKey(Suite(), Secret());
  TlsConn c(std::move(rl), Suite(), true, {});
  DrainConn(c);
}

// The input is taken as ciphertext, so unlike PostHandshake most inputs are expected to stop at
// decryption.
void ProtectedRecords(ByteView data) {
  auto conn = std::make_shared<MemConn>(data);
  auto rl = std::make_unique<RecordLayer>(conn);
  rl->SetReadKey(Suite(), Secret());
  TlsConn c(std::move(rl), Suite(), false, {});
  DrainConn(c);
}

// Built on first use and shared by later server handshakes, so the certificate is generated once
// per process. If generation fails, the certificate stays unset.
const ServerConfig& FuzzServerConfig() {
  static const ServerConfig cfg = [] {
    ServerConfig c;
    auto rc = RealityCertificate::Generate();
    if (rc.ok()) c.certificate = rc->For(Bytes(32, 1));
    c.sign_any_scheme = true;
    c.alpn = {"h2", "http/1.1"};
    return c;
  }();
  return cfg;
}

}  // namespace

void RunOne(ByteView data) {
  if (data.empty()) return;
  // The modulo makes every first byte valid: with nine targets, 12 selects 3, kCertificateParse.
  uint8_t target = data[0] % kTargetCount;
  ByteView in = data.subspan(1);
  switch (target) {
    case kClientHelloParse: {
      // Re-encoding is compared only for hellos that carry extensions, and a mismatch traps so
      // that the fuzzer records it as a crash.
      auto ch = ClientHelloMsg::Parse(in);
      if (!ch) return;
      (void)DecodeOffer(*ch);
      (void)Ja3Hash(*ch);
      (void)Ja4(*ch);
      // A parsed hello re-encodes to the same bytes.
      if (!ch->extensions.empty() && ch->Marshal() != Bytes(in.begin(), in.end())) __builtin_trap();
      return;
    }
    case kServerHelloParse: {
      ServerHelloMsg sh;
      // These parsers return an Error that is false on success, so the follow-up step runs only on
      // a message that parsed.
      if (!ParseServerHello(in, sh)) (void)sh.Marshal();
      return;
    }
    case kExtensionsParse: {
      std::vector<Extension> exts;
      (void)ParseExtensionsMsg(in, exts);
      return;
    }
    case kCertificateParse: {
      Bytes ctx;
      PeerCertificates certs;
      if (!ParseCertificateMsg(in, ctx, certs)) (void)RealityVerifyCertificate(certs, Bytes(32, 1));
      return;
    }
    case kCompressedCertificate: {
      Bytes out, ctx;
      PeerCertificates certs;
      if (!DecompressCertificate(in, {1, 2}, out)) (void)ParseCertificateMsg(out, ctx, certs);
      return;
    }
    case kClientHandshake: {
      ClientConfig c;
      c.server_name = "example.com";
      c.trust = TrustMode::kSkipVerify;
      // The parity of the input length picks the profile, so both are reached without spending an
      // input byte.
      c.profile = in.size() % 2 ? "chrome" : "firefox";
      auto conn = ClientHandshake(std::make_shared<MemConn>(in), c);
      if (conn.ok()) DrainConn(**conn);
      return;
    }
    case kServerHandshake: {
      auto conn = ServerHandshake(std::make_shared<MemConn>(in), FuzzServerConfig());
      if (conn.ok()) DrainConn(**conn);
      return;
    }
    case kPostHandshakeRecords:
      PostHandshake(in);
      return;
    case kProtectedRecords:
      ProtectedRecords(in);
      return;
    default:
      return;
  }
}

}  // namespace nv::tls13::fuzz
