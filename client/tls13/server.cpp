/*
 * Runs the server side of a TLS 1.3 handshake on a stream connection and returns a TlsConn keyed
 * for application data. ReadClientHello collects and parses the hello; ServerHs then settles
 * suite, group, certificate and signature scheme, asks for a second hello when no usable key share
 * came, sends its flight and checks the client's Finished. The transcript ties the steps together:
 * a message must be added before a hash that covers it is taken. Key changes on the record layer
 * are equally bound to their place between writes and reads. A Failure carries the error and,
 * optionally, the alert to send.
 */
#include "client/tls13/server.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>

#include "client/tls13/server_hello.h"

namespace nv::tls13 {

namespace {

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

Failure Fail(Alert a, std::string msg) { return {a, Error::New(std::move(msg))}; }

// Validates a ClientHello's TLS 1.3 offer; used for the first and the retried hello.
std::optional<Failure> CheckOffer(const ClientHelloMsg& ch, const HelloOffer& o) {
  if (!Contains(o.versions, kVersionTls13))
    return Fail(Alert::kProtocolVersion, "tls: client offered only unsupported versions");
  // The list has to be exactly one zero byte. A list such as {1, 0} is refused although it
  // includes the null method.
  if (ch.compression_methods != Bytes{0})
    return Fail(Alert::kIllegalParameter, "tls: client offered compression");
  if (!o.has_key_share || o.groups.empty())
    return Fail(Alert::kMissingExtension, "tls: client sent no key_share or supported_groups");
  return std::nullopt;
}

// Holds the state of a single handshake and is good for one Run, which moves the record layer and
// the connection info into the result. The config is kept by reference and must outlive that call.
class ServerHs {
 public:
  ServerHs(net::StreamConnPtr raw, const ServerConfig& cfg, IncomingHello hello)
      : cfg_(cfg), rl_(std::make_unique<RecordLayer>(std::move(raw))), in_(std::move(hello)) {}

  Result<std::shared_ptr<TlsConn>> Run() {
    Failure f = Handshake();
    if (f.err) {
      // Failed writes come back without an alert, since the stream that would carry it has just
      // failed.
      if (f.alert) SendAlert(*rl_, *f.alert);
      return f.err;
    }
    return std::make_shared<TlsConn>(std::move(rl_), *suite_, false, std::move(info_));
  }

 private:
  Failure Handshake();
  Failure Next(Bytes& msg) {
    Failure f;
    hs_.Next(*rl_, msg, f);
    return f;
  }
  // A non-empty session id is how a client asks for middlebox compatibility mode. Handshake calls
  // this after the HelloRetryRequest and again after the ServerHello; the flag keeps it to one
  // record when both are sent.
  Error SendCcsOnce() {
    if (ccs_sent_ || in_.hello.session_id.empty()) return Error();
    ccs_sent_ = true;
    return rl_->WriteCcs();
  }

  const ServerConfig& cfg_;
  std::unique_ptr<RecordLayer> rl_;
  IncomingHello in_;
  HandshakeReader hs_;
  Transcript transcript_;
  std::optional<CipherSuite> suite_;
  bool ccs_sent_ = false;
  ConnectionInfo info_;
};

Failure ServerHs::Handshake() {
  const ClientHelloMsg& ch = in_.hello;
  const HelloOffer& offer = in_.offer;
  if (auto f = CheckOffer(ch, offer)) return *f;
  // The outer loop follows the server's preference. With 0x1301, 0x1302, 0x1303 configured and a
  // client offering 0x1303, 0x1302, the result is 0x1302.
  for (uint16_t s : cfg_.cipher_suites)
    if (!suite_ && Contains(ch.cipher_suites, s)) suite_ = LookupSuite(s);
  if (!suite_)
    return Fail(Alert::kHandshakeFailure,
                "tls: no cipher suite supported by both client and server");
  uint16_t group = 0;
  const OfferedShare* share = nullptr;
  // Shares already sent are tried before a retry is considered. If the client lists 0x001d and
  // 0x0017 but sent a share for 0x0017 only, 0x0017 is taken, which saves a round trip even though
  // 0x001d is preferred.
  for (uint16_t g : cfg_.groups)
    for (const auto& s : offer.key_shares)
      if (!share && s.group == g) share = &s, group = g;
  bool retry = false;
  if (!share) {
    for (uint16_t g : cfg_.groups)
      if (!group && Contains(offer.groups, g)) group = g;
    if (!group)
      return Fail(Alert::kHandshakeFailure,
                  "tls: no ECDHE curve supported by both client and server");
    retry = true;
  }
  ServerCertificate cert = cfg_.certificate;
  if (cfg_.on_client_hello) {
    auto choice = cfg_.on_client_hello(in_);
    if (!choice) return {Alert::kHandshakeFailure, choice.error()};
    // An empty optional keeps the configured certificate. The replacement goes into a local copy,
    // so the shared config is untouched.
    if (*choice) cert = std::move(**choice);
  }
  if (cert.chain.empty() || !cert.key)
    return Fail(Alert::kInternalError, "tls: no server certificate configured");
  uint16_t scheme = PickScheme(cert.key.get(), offer.signature_schemes);
  if (!scheme && cfg_.sign_any_scheme) scheme = DefaultScheme(cert.key.get());
  if (!scheme)
    return Fail(Alert::kHandshakeFailure, "tls: client offers no signature scheme for our key");
  info_.server_name = offer.server_name;
  info_.signature_scheme = scheme;
  info_.cipher_suite = suite_->id;
  info_.group = group;

  rl_->set_allow_ccs(true);
  transcript_.Add(in_.msg);
  Bytes client_share;
  if (retry) {
    info_.did_hello_retry = true;
    // After a retry the transcript starts with a hash of the first hello in place of the hello
    // itself. This has to happen once that hello is in and before the HelloRetryRequest is added,
    // or the two sides derive different secrets.
    transcript_.ReplaceWithMessageHash(suite_->hash);
    Bytes hrr = MakeServerHello(ch.session_id, suite_->id, group, {}, true).Marshal();
    transcript_.Add(hrr);
    if (Error e = rl_->Write(kHandshake, hrr)) return {std::nullopt, e};
    if (Error e = SendCcsOnce()) return {std::nullopt, e};
    Bytes msg;
    if (Failure f = Next(msg); f.err) return f;
    auto ch2 = msg[0] == kClientHello ? ClientHelloMsg::Parse(msg) : std::nullopt;
    if (!ch2) return Fail(Alert::kUnexpectedMessage, "tls: expected a second ClientHello");
    auto o2 = DecodeOffer(*ch2);
    if (!o2) return {Alert::kDecodeError, o2.error()};
    if (auto f = CheckOffer(*ch2, *o2)) return *f;
    // The second hello must keep the session id, still offer the chosen suite and bring one share
    // for the requested group. After a retry for 0x0017, shares for both 0x0017 and 0x001d are
    // refused.
    if (ch2->session_id != ch.session_id || !Contains(ch2->cipher_suites, suite_->id) ||
        o2->key_shares.size() != 1 || o2->key_shares[0].group != group)
      return Fail(Alert::kIllegalParameter,
                  "tls: second ClientHello does not follow the HelloRetryRequest");
    client_share = o2->key_shares[0].data;
    transcript_.Add(msg);
  } else {
    client_share = share->data;
  }

  auto key = GenerateKey(group);
  if (!key) return {Alert::kInternalError, key.error()};
  auto pub = PublicShare(key->get());
  if (!pub) return {Alert::kInternalError, pub.error()};
  auto secret = Ecdh(group, key->get(), client_share);
  // Only the peer's share is blamed here, hence illegal_parameter; failures with our own key above
  // are internal errors.
  if (!secret) return {Alert::kIllegalParameter, Error::New("tls: invalid client key share")};
  Bytes sh = MakeServerHello(ch.session_id, suite_->id, group, *pub, false).Marshal();
  transcript_.Add(sh);
  KeySchedule ks(suite_->hash);
  ks.SetSharedSecret(*secret);
  HashAlg h = suite_->hash;
  // The handshake secrets cover the transcript up to and including the ServerHello, so this hash
  // is taken before EncryptedExtensions is added.
  Bytes th = transcript_.Hash(h);
  Bytes c_hs = ks.ClientHandshakeSecret(th), s_hs = ks.ServerHandshakeSecret(th);
  if (Error e = rl_->Write(kHandshake, sh)) return {std::nullopt, e};
  if (Error e = SendCcsOnce()) return {std::nullopt, e};
  // The ServerHello and the change_cipher_spec must leave in the clear; what follows is encrypted.
  rl_->SetWriteKey(*suite_, s_hs);

  // EncryptedExtensions, Certificate, CertificateVerify, Finished in one write.
  std::vector<Extension> ee;
  // The client's order decides: for an offer of h2, http/1.1 and a server accepting both, h2 is
  // chosen. Without overlap no ALPN extension is sent and the handshake goes on.
  for (const auto& p : offer.alpn) {
    if (std::find(cfg_.alpn.begin(), cfg_.alpn.end(), p) != cfg_.alpn.end()) {
      ee.push_back({kExtAlpn, EncodeAlpn({p})});
      info_.alpn = p;
      break;
    }
  }
  Bytes flight;
  auto add = [&](Bytes m) {
    // The edit comes before hashing, so the transcript matches the bytes that are sent.
    if (cfg_.edit_flight) cfg_.edit_flight(m);
    transcript_.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  add(MarshalExtensionsMsg(kEncryptedExtensions, ee));
  add(HandshakeMsg(kCertificate, EncodeCertificateMsg({}, cert.chain)));
  // The signature covers everything through Certificate, so this hash must be taken between the
  // two add calls.
  auto sig = Sign(cert.key.get(), scheme, transcript_.Hash(h), true);
  if (!sig) return {Alert::kInternalError, sig.error()};
  Bytes cv;
  Writer w(cv);
  w.U16(scheme);
  auto l = w.Open(2);
  w.Put(*sig);
  w.Close(l);
  add(HandshakeMsg(kCertificateVerify, cv));
  // The hash argument is evaluated before add appends the message, so the MAC covers the
  // transcript through CertificateVerify.
  add(HandshakeMsg(kFinished, FinishedMac(h, s_hs, transcript_.Hash(h))));
  if (Error e = rl_->Write(kHandshake, flight)) return {std::nullopt, e};

  ks.DeriveMaster();
  // Taken after the server's Finished. It feeds both application secrets and, further down, the
  // expected client Finished.
  Bytes th_sf = transcript_.Hash(h);
  Bytes c_ap = ks.ClientAppSecret(th_sf), s_ap = ks.ServerAppSecret(th_sf);
  rl_->SetWriteKey(*suite_, s_ap);
  // Bytes still buffered here arrived before the read key changes and must not be taken as part of
  // the client's encrypted flight.
  if (hs_.Pending())
    return Fail(Alert::kUnexpectedMessage, "tls: handshake data before the key change");
  rl_->SetReadKey(*suite_, c_hs);

  Bytes msg;
  if (Failure f = Next(msg); f.err) return f;
  if (msg[0] != kFinished)
    return Fail(Alert::kUnexpectedMessage, "tls: unexpected handshake message, want Finished");
  Bytes expected = FinishedMac(h, c_hs, th_sf);
  // Skips the 4-byte message header. The sizes are compared first because CRYPTO_memcmp reads the
  // full expected length from both buffers.
  if (msg.size() - 4 != expected.size() ||
      CRYPTO_memcmp(msg.data() + 4, expected.data(), expected.size()) != 0)
    return Fail(Alert::kDecryptError, "tls: invalid client finished hash");
  if (hs_.Pending()) return Fail(Alert::kUnexpectedMessage, "tls: handshake data after Finished");
  // Reading moves to the application key only after the client's Finished has been verified;
  // writing moved right after our own flight.
  rl_->SetReadKey(*suite_, c_ap);
  return {};
}

}  // namespace

Result<ServerCertificate> LoadServerCertificate(const std::string& cert_file,
                                                const std::string& key_file) {
  ServerCertificate out;
  FILE* f = fopen(cert_file.c_str(), "r");
  if (!f) return Error::FromErrno("open " + cert_file, errno);
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    // The first call only measures. The second writes the DER and advances its pointer, which is
    // why it gets a separate variable.
    int n = i2d_X509(x, nullptr);
    Bytes der(size_t(n > 0 ? n : 0));
    uint8_t* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    out.chain.push_back(std::move(der));
  }
  fclose(f);
  // Reading past the last PEM block leaves an entry in OpenSSL's error queue, which a later call
  // could mistake for its own failure.
  ERR_clear_error();
  if (out.chain.empty()) return Errorf("tls: no certificate in {}", cert_file);
  f = fopen(key_file.c_str(), "r");
  if (!f) return Error::FromErrno("open " + key_file, errno);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  ERR_clear_error();
  if (!k) return Errorf("tls: no private key in {}", key_file);
  out.key.reset(k, EVP_PKEY_free);
  return out;
}

Result<IncomingHello> ReadClientHello(net::StreamConn& raw) {
  IncomingHello in;
  // The hello may span records; read record by record, exactly.
  for (;;) {
    uint8_t hdr[kRecordHeader];
    if (auto r = net::ReadFull(raw, hdr); r.err) return r.err;
    in.consumed.insert(in.consumed.end(), hdr, hdr + kRecordHeader);
    size_t len = Get16(hdr + 3);
    // Only the major version byte is checked, so records marked 3,1 and 3,3 both pass.
    if (hdr[0] != kHandshake || hdr[1] != 3 || len == 0 || len > kMaxPlaintext)
      return Error::New("tls: first record does not look like a TLS handshake");
    size_t at = in.consumed.size();
    in.consumed.resize(at + len);
    if (auto r = net::ReadFull(raw, std::span<uint8_t>(in.consumed.data() + at, len)); r.err)
      return r.err;
    in.msg.insert(in.msg.end(), in.consumed.begin() + at, in.consumed.end());
    if (in.msg.size() >= 4) {
      // The 24-bit length excludes the header: bytes 01 00 01 fc give 4 + 508 = 512. If the first
      // record brought 300 bytes, the loop reads another; with fewer than 4 bytes the length is
      // not known yet.
      size_t want = 4 + (size_t(in.msg[1]) << 16 | size_t(in.msg[2]) << 8 | in.msg[3]);
      if (in.msg[0] != kClientHello || want > kMaxHandshakeMsg)
        return Error::New("tls: first message is not a ClientHello");
      if (in.msg.size() == want) break;
      if (in.msg.size() > want) return Error::New("tls: data after the ClientHello");
    }
  }
  auto ch = ClientHelloMsg::Parse(in.msg);
  if (!ch) return Error::New("tls: malformed ClientHello");
  in.hello = std::move(*ch);
  auto offer = DecodeOffer(in.hello);
  if (!offer) return offer.error();
  in.offer = std::move(*offer);
  return in;
}

Result<std::shared_ptr<TlsConn>> ServerHandshake(net::StreamConnPtr raw, const ServerConfig& cfg,
                                                 IncomingHello hello) {
  ServerHs hs(std::move(raw), cfg, std::move(hello));
  return hs.Run();
}

Result<std::shared_ptr<TlsConn>> ServerHandshake(net::StreamConnPtr raw, const ServerConfig& cfg) {
  auto hello = ReadClientHello(*raw);
  if (!hello) return hello.error();
  return ServerHandshake(std::move(raw), cfg, std::move(*hello));
}

}  // namespace nv::tls13
