/*
 * Runs the client side of a TLS 1.3 handshake as a state machine that the caller drives through
 * Advance, which works until it needs input, finishes or fails. Run sends the ClientHello, then
 * feeds messages to OnMessage, which picks a handler by stage. The handlers share the running
 * transcript, the chosen suite and the key schedule, and the order of hashing, adding messages and
 * switching keys must match the server's. Once done, TakeConn moves the record layer and
 * connection details into a TlsConn.
 */
#include "client/tls13/client_engine.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "client/tls13/server_hello.h"

namespace nv::tls13 {

namespace {

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

Failure Fail(Alert a, std::string msg) { return {a, Error::New(std::move(msg))}; }

}  // namespace

class ClientEngine::Steps {
 public:
  Steps(net::StreamConnPtr raw, ClientConfig cfg)
      : cfg_(std::move(cfg)), rl_(std::make_unique<RecordLayer>(std::move(raw))) {}

  // Once done or failed it repeats the same answer without further work. An empty Failure from Run
  // means either finished or short of input, and the stage tells which.
  Want Advance() {
    if (stage_ == Stage::kDone) return Want::kDone;
    if (stage_ == Stage::kFailed) return Want::kFailed;
    Failure f = Run();
    if (f.err) {
      if (f.alert) QueueAlert(*f.alert);
      err_ = f.err;
      stage_ = Stage::kFailed;
      return Want::kFailed;
    }
    return stage_ == Stage::kDone ? Want::kDone : Want::kInput;
  }

  RecordLayer& records() { return *rl_; }
  const Error& error() const { return err_; }
  // Call once, after Advance has returned kDone: it dereferences suite_ and moves rl_ and info_
  // away, so records() must not be used afterwards.
  std::shared_ptr<TlsConn> TakeConn() {
    return std::make_shared<TlsConn>(std::move(rl_), *suite_, true, std::move(info_));
  }

 private:
  // What the next handshake message must be.
  enum class Stage {
    kStart,
    kServerHello,
    kServerHelloAfterRetry,
    kEncryptedExtensions,
    kCertificateOrRequest,
    kCertificate,
    kCertificateVerify,
    kFinished,
    kDone,
    kFailed,
  };

  Failure Run();
  Failure OnMessage(const Bytes& msg);
  Failure Prepare();
  Failure ReadServerHello(Bytes msg, ServerHelloMsg& sh);
  Failure HandleHelloRetry(const ServerHelloMsg& hrr);
  Failure HandleServerHello(const ServerHelloMsg& sh);
  Failure OnEncryptedExtensions(const Bytes& msg);
  Failure OnCertificate(const Bytes& msg);
  Failure OnCertificateVerify(const Bytes& msg);
  Failure OnFinished(const Bytes& msg);
  void QueueAlert(Alert a) {
    // Level 1 is a warning, used for close_notify, and 2 is fatal. Seal's error is dropped because
    // the failure that led here is the one to report.
    uint8_t body[2] = {uint8_t(a == Alert::kCloseNotify ? 1 : 2), uint8_t(a)};
    (void)rl_->Seal(kAlertRecord, body);
  }
  // An empty session ID means the hello did not ask for middlebox compatibility mode, so no
  // ChangeCipherSpec is due. After a retry it has already gone out before the second hello, and
  // the flag stops another before Finished.
  void QueueCcsOnce() {
    if (ccs_sent_ || ch_.session_id.empty()) return;
    ccs_sent_ = true;
    rl_->QueueCcs();
  }
  Failure IoFail(const Error& e) { return {std::nullopt, e}; }

  ClientConfig cfg_;
  std::unique_ptr<RecordLayer> rl_;
  Stage stage_ = Stage::kStart;
  Error err_;
  HandshakeReader hs_;
  ClientHelloState state_;
  ClientHelloMsg ch_;  // the hello as sent (re-read from the raw bytes)
  HelloOffer offer_;
  Transcript transcript_;
  // Set by the first ServerHello or HelloRetryRequest; a ServerHello after a retry must name the
  // same suite.
  std::optional<CipherSuite> suite_;
  std::unique_ptr<KeySchedule> ks_;
  // Handshake traffic secrets, kept after the record keys are set because both Finished MACs are
  // computed from them.
  Bytes c_hs_, s_hs_;
  Bytes sh_raw_;  // the last ServerHello or HelloRetryRequest as received
  PeerCertificates certs_;
  // Holds a value once a CertificateRequest has arrived, even when its context is empty.
  std::optional<Bytes> cert_request_ctx_;
  bool ccs_sent_ = false;
  bool server_alps_ = false;  // the server's EncryptedExtensions carried application settings
  ConnectionInfo info_;
};

// Failures here carry no alert because nothing has been sent yet.
Failure ClientEngine::Steps::Prepare() {
  if (cfg_.trust != TrustMode::kSkipVerify && cfg_.server_name.empty())
    return {std::nullopt,
            Error::New("tls: a server name is needed to verify the certificate (or skip "
                       "verification)")};
  auto profile = LookupProfile(cfg_.profile);
  if (!profile) return {std::nullopt, profile.error()};
  BuildOptions bo{cfg_.server_name, cfg_.alpn, cfg_.rand};
  auto st = BuildClientHello(*profile, bo);
  if (!st) return {std::nullopt, st.error()};
  state_ = std::move(*st);
  if (cfg_.edit_hello) {
    if (Error e = cfg_.edit_hello(state_)) return {std::nullopt, e};
  }
  // edit_hello may have changed the raw bytes, so the offer is read back from them; the server's
  // choices must be checked against what it was really sent.
  auto ch = ClientHelloMsg::Parse(state_.raw);
  if (!ch) return {std::nullopt, Error::New("tls: the ClientHello to send does not parse")};
  ch_ = std::move(*ch);
  auto offer = DecodeOffer(ch_);
  if (!offer) return {std::nullopt, offer.error()};
  offer_ = std::move(*offer);
  if (!Contains(offer_.versions, kVersionTls13))
    return {std::nullopt, Error::New("tls: the ClientHello does not offer TLS 1.3")};
  // A share for a supported group must match a private key held in state_, otherwise the two sides
  // would derive different secrets and the mistake would show only as a failed decryption. Shares
  // for other groups pass unchecked.
  for (const auto& s : offer_.key_shares) {
    if (!GroupSupported(s.group)) continue;
    EVP_PKEY* k = state_.KeyFor(s.group);
    auto pub = k ? PublicShare(k) : Result<Bytes>(Error::New("none"));
    if (!pub || *pub != s.data)
      return {std::nullopt,
              Errorf("tls: key share for group {:#06x} has no matching private key", s.group)};
  }
  info_.server_name = offer_.server_name;
  return {};
}

// Holds the checks common to ServerHello and HelloRetryRequest. suite_ and sh_raw_ are stored only
// after they pass, and both follow-up handlers rely on them.
Failure ClientEngine::Steps::ReadServerHello(Bytes msg, ServerHelloMsg& sh) {
  if (msg[0] != kServerHello)
    return Fail(Alert::kUnexpectedMessage, "tls: unexpected handshake message, want ServerHello");
  if (auto f = ParseServerHello(msg, sh)) return *f;
  // TLS 1.3 carries the real version in supported_versions and leaves 0x0303 in the legacy field,
  // so without the extension the legacy value counts. For 0x0303 the error text computes 3 - 1 and
  // says TLS 1.2. Checking this first gives an older server that message instead of a complaint
  // about its extensions.
  uint16_t version = sh.supported_version ? sh.supported_version : sh.legacy_version;
  if (version != kVersionTls13) {
    if (version == kVersionTls12 || version == 0x0302 || version == 0x0301)
      return Fail(Alert::kProtocolVersion,
                  fmt::format("tls: server selected TLS 1.{} ({:#06x}); this client speaks "
                              "TLS 1.3 only",
                              (version & 0xff) - 1, version));
    return Fail(Alert::kIllegalParameter,
                fmt::format("tls: server selected unsupported protocol version {:x}", version));
  }
  if (sh.legacy_version != kVersionTls12)
    return Fail(Alert::kIllegalParameter, "tls: ServerHello with a bad legacy version");
  for (const auto& e : sh.extensions) {
    bool ok = e.type == kExtSupportedVersions || e.type == kExtKeyShare ||
              (e.type == kExtCookie && sh.IsHelloRetry());
    if (!ok)
      return Fail(
          Alert::kUnsupportedExtension,
          fmt::format("tls: server sent an unexpected extension {} in ServerHello", e.type));
  }
  if (sh.session_id != ch_.session_id)
    return Fail(Alert::kIllegalParameter, "tls: server did not echo the legacy session ID");
  if (sh.compression != 0)
    return Fail(Alert::kIllegalParameter, "tls: server selected unsupported compression format");
  auto suite = LookupSuite(sh.cipher_suite);
  if (!suite || !Contains(ch_.cipher_suites, sh.cipher_suite))
    return Fail(Alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite");
  if (suite_ && suite_->id != suite->id)
    return Fail(Alert::kIllegalParameter,
                "tls: server changed cipher suite after a HelloRetryRequest");
  suite_ = suite;
  sh_raw_ = std::move(msg);
  return {};
}

Failure ClientEngine::Steps::HandleHelloRetry(const ServerHelloMsg& hrr) {
  info_.did_hello_retry = true;
  uint16_t group = hrr.key_share_group;
  // With neither a new group nor a cookie, the second hello would have nothing to change.
  if (!hrr.has_key_share && hrr.cookie.empty())
    return Fail(Alert::kIllegalParameter,
                "tls: server sent an unnecessary HelloRetryRequest message");
  if (hrr.has_key_share) {
    bool already = false;
    // The requested group must be one the hello listed but sent no share for.
    for (const auto& s : offer_.key_shares) already |= s.group == group;
    if (already || !Contains(offer_.groups, group) || !GroupSupported(group))
      return Fail(Alert::kIllegalParameter,
                  "tls: server sent an unnecessary HelloRetryRequest key_share");
  }
  // The transcript restarts from a hash of the first hello, then the retry request.
  transcript_.ReplaceWithMessageHash(suite_->hash);
  // sh_raw_ is the retry request here, as ReadServerHello has just stored it.
  transcript_.Add(sh_raw_);

  ClientHelloMsg ch2 = ch_;
  ch2.pad_by_rule = true;
  if (hrr.has_key_share) {
    auto k = GenerateKey(group);
    if (!k) return {Alert::kInternalError, k.error()};
    auto pub = PublicShare(k->get());
    if (!pub) return {Alert::kInternalError, pub.error()};
    Extension* ks = ch2.Find(kExtKeyShare);
    if (!ks)
      return Fail(Alert::kIllegalParameter, "tls: HelloRetryRequest for a hello without key_share");
    ks->body = EncodeKeyShares({{group, *pub}});
    // Only the new group now counts as offered, so HandleServerHello refuses a ServerHello that
    // falls back to a share from the first hello, even though its key is still in state_.keys.
    offer_.key_shares = {{group, *pub}};
    state_.keys.push_back({group, std::move(*k)});
  }
  if (!hrr.cookie.empty()) {
    // The extension body has its own 2-byte length, so a 3-byte cookie becomes 00 03 and its three
    // bytes. It goes right after key_share, or last when there is none.
    Bytes body;
    Writer w(body);
    auto l = w.Open(2);
    w.Put(hrr.cookie);
    w.Close(l);
    auto pos = std::find_if(ch2.extensions.begin(), ch2.extensions.end(),
                            [](const Extension& e) { return e.type == kExtKeyShare; });
    if (pos != ch2.extensions.end()) ++pos;
    ch2.extensions.insert(pos, Extension{kExtCookie, body});
  }
  // Early data is not allowed after a retry, so the second hello must not announce it.
  ch2.extensions.erase(std::remove_if(ch2.extensions.begin(), ch2.extensions.end(),
                                      [](const Extension& e) { return e.type == kExtEarlyData; }),
                       ch2.extensions.end());
  // The padding extension is resized by the rule, from whatever the first hello carried.
  Bytes raw2 = ch2.Marshal();
  QueueCcsOnce();
  rl_->set_write_version(0x0303);
  if (Error e = rl_->Seal(kHandshake, raw2)) return IoFail(e);
  transcript_.Add(raw2);
  ch_ = std::move(ch2);
  return {};
}

Failure ClientEngine::Steps::HandleServerHello(const ServerHelloMsg& sh) {
  // Must come before the Hash call below, because the handshake secrets cover the transcript
  // through ServerHello.
  transcript_.Add(sh_raw_);
  if (!sh.has_key_share)
    return Fail(Alert::kMissingExtension, "tls: server did not send a key share");
  bool offered = false;
  for (const auto& s : offer_.key_shares) offered |= s.group == sh.key_share_group;
  EVP_PKEY* key = state_.KeyFor(sh.key_share_group);
  if (!offered || !key)
    return Fail(Alert::kIllegalParameter, "tls: server selected unsupported group");
  auto secret = Ecdh(sh.key_share_group, key, sh.key_share);
  if (!secret) return {Alert::kIllegalParameter, Error::New("tls: invalid server key share")};
  info_.group = sh.key_share_group;
  info_.cipher_suite = suite_->id;
  ks_ = std::make_unique<KeySchedule>(suite_->hash);
  ks_->SetSharedSecret(*secret);
  Bytes th = transcript_.Hash(suite_->hash);
  c_hs_ = ks_->ClientHandshakeSecret(th);
  s_hs_ = ks_->ServerHandshakeSecret(th);
  // Messages after ServerHello must arrive under the handshake keys, so leftover bytes from its
  // plaintext record are refused before the keys change.
  if (hs_.Pending())
    return Fail(Alert::kUnexpectedMessage,
                "tls: handshake data after ServerHello in the same record");
  rl_->SetReadKey(*suite_, s_hs_);
  rl_->SetWriteKey(*suite_, c_hs_);
  return {};
}

// Can be entered again: stage_ survives a return for more input, so the hello is sent only from
// kStart.
Failure ClientEngine::Steps::Run() {
  if (stage_ == Stage::kStart) {
    if (Failure f = Prepare(); f.err) return f;
    // The first hello uses record version 0x0301 for compatibility with old peers; a second hello
    // after a retry uses 0x0303.
    rl_->set_write_version(0x0301);
    if (Error e = rl_->Seal(kHandshake, state_.raw)) return IoFail(e);
    transcript_.Add(state_.raw);
    stage_ = Stage::kServerHello;
  }
  while (stage_ != Stage::kDone) {
    Bytes msg;
    Failure f;
    // False covers two cases: f holds an error, or f is empty and more input is needed, which
    // Advance reports as kInput.
    if (!hs_.Next(*rl_, msg, f, false)) return f;
    if (Failure g = OnMessage(msg); g.err) return g;
  }
  return {};
}

// Several cases set the next stage before their handler runs. That does not hide a failure, since
// Advance then overwrites the stage with kFailed.
Failure ClientEngine::Steps::OnMessage(const Bytes& msg) {
  switch (stage_) {
    case Stage::kServerHello:
    case Stage::kServerHelloAfterRetry: {
      ServerHelloMsg sh;
      if (Failure f = ReadServerHello(msg, sh); f.err) return f;
      if (sh.IsHelloRetry()) {
        if (stage_ == Stage::kServerHelloAfterRetry)
          return Fail(Alert::kUnexpectedMessage,
                      "tls: server sent two HelloRetryRequest messages");
        stage_ = Stage::kServerHelloAfterRetry;
        return HandleHelloRetry(sh);
      }
      stage_ = Stage::kEncryptedExtensions;
      return HandleServerHello(sh);
    }
    case Stage::kEncryptedExtensions:
      stage_ = Stage::kCertificateOrRequest;
      return OnEncryptedExtensions(msg);
    case Stage::kCertificateOrRequest:
    case Stage::kCertificate:
      return OnCertificate(msg);
    case Stage::kCertificateVerify:
      stage_ = Stage::kFinished;
      return OnCertificateVerify(msg);
    case Stage::kFinished:
      return OnFinished(msg);
    default:
      return Fail(Alert::kInternalError, "tls: handshake message after the handshake");
  }
}

Failure ClientEngine::Steps::OnEncryptedExtensions(const Bytes& msg) {
  if (msg[0] != kEncryptedExtensions)
    return Fail(Alert::kUnexpectedMessage,
                "tls: unexpected handshake message, want EncryptedExtensions");
  std::vector<Extension> ee;
  if (auto f = ParseExtensionsMsg(msg, ee)) return *f;
  for (const auto& e : ee) {
    if (!ch_.Find(e.type))
      return Fail(Alert::kUnsupportedExtension,
                  fmt::format("tls: server sent an unoffered extension {}", e.type));
    Reader r(e.body);
    if (e.type == kExtAlpn) {
      Reader list;
      ByteView p;
      // The answer must hold exactly one name, so the body for h2 is 00 03 02 followed by the two
      // letters.
      if (!r.Prefixed(2, list) || !r.Empty() || !list.Prefixed(1, p) || p.empty() || !list.Empty())
        return Fail(Alert::kDecodeError, "tls: malformed ALPN extension");
      std::string proto(p.begin(), p.end());
      if (std::find(offer_.alpn.begin(), offer_.alpn.end(), proto) == offer_.alpn.end())
        return Fail(Alert::kIllegalParameter, "tls: server selected unadvertised ALPN protocol");
      info_.alpn = proto;
    } else if (e.type == kExtRecordSizeLimit) {
      uint16_t limit;
      if (!r.U16(limit) || !r.Empty() || limit < 64)
        return Fail(Alert::kIllegalParameter, "tls: invalid record_size_limit");
      // In TLS 1.3 the limit counts the content type byte, so 16385 allows 16384 bytes of data and
      // the minimum of 64 allows 63.
      rl_->set_max_plaintext(size_t(limit) - 1);
    } else if (e.type == kExtAlps) {
      server_alps_ = true;
    } else if (e.type == kExtKeyShare || e.type == kExtSupportedVersions ||
               e.type == kExtPreSharedKey) {
      // These were offered, but their answers belong in ServerHello.
      return Fail(Alert::kIllegalParameter, "tls: forbidden extension in EncryptedExtensions");
    }
  }
  transcript_.Add(msg);
  return {};
}

// CertificateRequest (optional), then Certificate or CompressedCertificate.
Failure ClientEngine::Steps::OnCertificate(const Bytes& msg) {
  // Moving to kCertificate makes a second request fail as an unexpected message. Only the context
  // is kept, since the reply is an empty Certificate whatever the request asks for.
  if (stage_ == Stage::kCertificateOrRequest && msg[0] == kCertificateRequest) {
    // The first 4 bytes are the message type and its 3-byte length.
    Reader r(ByteView(msg).subspan(4));
    ByteView ctx, exts;
    if (!r.Prefixed(1, ctx) || !r.Prefixed(2, exts) || !r.Empty())
      return Fail(Alert::kDecodeError, "tls: malformed CertificateRequest");
    cert_request_ctx_ = Bytes(ctx.begin(), ctx.end());
    transcript_.Add(msg);
    stage_ = Stage::kCertificate;
    return {};
  }
  stage_ = Stage::kCertificateVerify;
  Bytes cert_body;
  if (msg[0] == kCompressedCertificate) {
    if (offer_.cert_compression.empty())
      return Fail(Alert::kUnexpectedMessage, "tls: unexpected CompressedCertificate");
    if (auto f =
            DecompressCertificate(ByteView(msg).subspan(4), offer_.cert_compression, cert_body))
      return *f;
  } else if (msg[0] == kCertificate) {
    cert_body.assign(msg.begin() + 4, msg.end());
  } else {
    return Fail(Alert::kUnexpectedMessage, "tls: unexpected handshake message, want Certificate");
  }
  Bytes ctx;
  if (auto f = ParseCertificateMsg(cert_body, ctx, certs_)) return *f;
  if (!ctx.empty())
    return Fail(Alert::kIllegalParameter, "tls: server certificate with a request context");
  if (certs_.x509.empty())
    return Fail(Alert::kDecodeError, "tls: received empty certificates message");
  // Added as received, so a compressed certificate is hashed in its compressed form, not as the
  // inflated body.
  transcript_.Add(msg);
  // Matches the configured name, not the one read back from the hello, so a server name changed by
  // edit_hello does not change what is verified.
  if (auto f = VerifyChain(certs_, cfg_.trust, cfg_.ca_file, cfg_.server_name)) return *f;
  // Runs in kSkipVerify mode too, where it is the only check on the certificate's identity.
  if (cfg_.verify_peer) {
    if (Error e = cfg_.verify_peer(certs_)) return {Alert::kBadCertificate, e};
  }
  return {};
}

Failure ClientEngine::Steps::OnCertificateVerify(const Bytes& msg) {
  if (msg[0] != kCertificateVerify)
    return Fail(Alert::kUnexpectedMessage,
                "tls: unexpected handshake message, want CertificateVerify");
  Reader r(ByteView(msg).subspan(4));
  uint16_t scheme;
  ByteView sig;
  if (!r.U16(scheme) || !r.Prefixed(2, sig) || !r.Empty())
    return Fail(Alert::kDecodeError, "tls: malformed CertificateVerify");
  // The extra list lets the caller accept schemes that the hello did not advertise.
  if (!Contains(offer_.signature_schemes, scheme) &&
      !Contains(cfg_.extra_signature_schemes, scheme))
    return Fail(Alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm");
  EVP_PKEY* pub = X509_get0_pubkey(certs_.leaf());
  if (!pub) return Fail(Alert::kBadCertificate, "tls: server certificate has no usable key");
  // The signature covers the transcript through the server's certificate message, so the hash is
  // taken before this message is added.
  if (auto f = VerifySignature(pub, scheme, transcript_.Hash(suite_->hash), true, sig)) return *f;
  info_.signature_scheme = scheme;
  transcript_.Add(msg);
  return {};
}

Failure ClientEngine::Steps::OnFinished(const Bytes& msg) {
  HashAlg h = suite_->hash;
  if (msg[0] != kFinished)
    return Fail(Alert::kUnexpectedMessage, "tls: unexpected handshake message, want Finished");
  Bytes expected = FinishedMac(h, s_hs_, transcript_.Hash(h));
  // The length test comes first so that CRYPTO_memcmp stays within the message; its running time
  // does not depend on where the bytes differ.
  if (msg.size() - 4 != expected.size() ||
      CRYPTO_memcmp(msg.data() + 4, expected.data(), expected.size()) != 0)
    return Fail(Alert::kDecryptError, "tls: invalid server finished hash");
  transcript_.Add(msg);
  if (hs_.Pending())
    return Fail(Alert::kUnexpectedMessage, "tls: handshake data after Finished in the same record");

  ks_->DeriveMaster();
  // Application secrets cover the transcript through the server's Finished. Taking this hash after
  // the client's own messages are added below would give keys that differ from the server's.
  Bytes th = transcript_.Hash(h);
  Bytes c_ap = ks_->ClientAppSecret(th);
  Bytes s_ap = ks_->ServerAppSecret(th);

  for (auto& c : certs_.der) info_.peer_certificates.push_back(std::move(c));

  // Client flight: [CCS], [empty Certificate], Finished.
  QueueCcsOnce();
  if (server_alps_ && !info_.alpn.empty()) {
    // A server that accepted application settings expects ours in a client
    // EncryptedExtensions before anything else of our flight; we have none to send.
    Bytes ee = MarshalExtensionsMsg(kEncryptedExtensions, {{kExtAlps, {}}});
    transcript_.Add(ee);
    if (Error e = rl_->Seal(kHandshake, ee)) return IoFail(e);
  }
  if (cert_request_ctx_) {
    // An empty certificate list declines client authentication, so no CertificateVerify follows.
    // The context is echoed from the request.
    Bytes cm = HandshakeMsg(kCertificate, EncodeCertificateMsg(*cert_request_ctx_, {}));
    transcript_.Add(cm);
    if (Error e = rl_->Seal(kHandshake, cm)) return IoFail(e);
  }
  // Hashed after the optional messages above so that the MAC covers them as well.
  Bytes fin = HandshakeMsg(kFinished, FinishedMac(h, c_hs_, transcript_.Hash(h)));
  if (Error e = rl_->Seal(kHandshake, fin)) return IoFail(e);
  // The switch waits until here because the client's Finished still has to go out under the
  // handshake key.
  rl_->SetWriteKey(*suite_, c_ap);
  rl_->SetReadKey(*suite_, s_ap);
  stage_ = Stage::kDone;
  return {};
}

ClientEngine::ClientEngine(net::StreamConnPtr raw, ClientConfig cfg)
    : steps_(std::make_unique<Steps>(std::move(raw), std::move(cfg))) {}
// Defined here because destroying the unique_ptr needs the complete Steps type.
ClientEngine::~ClientEngine() = default;
ClientEngine::Want ClientEngine::Advance() { return steps_->Advance(); }
RecordLayer& ClientEngine::records() { return steps_->records(); }
const Error& ClientEngine::error() const { return steps_->error(); }
std::shared_ptr<TlsConn> ClientEngine::TakeConn() { return steps_->TakeConn(); }

}  // namespace nv::tls13
