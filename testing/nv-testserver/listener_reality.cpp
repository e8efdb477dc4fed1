/*
 * Accepts TCP connections and decides from the TLS ClientHello which of two servers the peer
 * meets. Handshake reads the hello before anything is sent, Authenticate checks its token and
 * server name, and the same hello then goes to ServerHandshake with either the proof certificate
 * or the site certificate. Only the first case yields a connection for the tunnel; the second
 * serves one page and is reported as an error. ListenReality checks the settings before it binds a
 * socket, then gives each address its own proof certificate and a copy of one site certificate.
 */
#include "testing/nv-testserver/listener_reality.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <sstream>

#include "client/tls13/reality.h"
#include "client/tlsconf/certgen.h"
#include "common/encoding.h"
#include "common/net/socket.h"

namespace nv::testserver {
namespace {

// Run sets this once, so reading the hello, the TLS handshake and, for an ordinary client, the
// page exchange all share the same ten seconds.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The certificate of the site a non-REALITY client sees, made once per listener.
Result<tls13::ServerCertificate> SiteCertificate(const std::string& kind,
                                                 const std::vector<std::string>& names) {
  if (kind == "ed25519") {
    // An Ed25519 leaf whose signature is not any client's proof.
    auto rc = tls13::RealityCertificate::Generate();
    if (!rc) return rc.error();
    std::vector<uint8_t> junk(32);
    RAND_bytes(junk.data(), static_cast<int>(junk.size()));
    return rc->For(junk);
  }
  if (kind != "ecdsa") return Errorf("-reality-site-cert: want ecdsa or ed25519, got {}", kind);
  // The CA certificate itself is what the site presents, so the chain holds one entry and no
  // second certificate is issued. It is made for the first accepted server name, or for localhost
  // when the list is empty.
  auto ca = tlsconf::NewTestCA(names.empty() ? "localhost" : names.front());
  if (!ca) return ca.error();
  tls13::ServerCertificate sc;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(ca->cert_pem.data(), static_cast<int>(ca->cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(ca->key_pem.data(), static_cast<int>(ca->key_pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!x || !key) return Error::New("site certificate: cannot read the generated PEM");
  // The shared pointer takes ownership here. ServeSite copies the certificate for each connection,
  // and the key is freed when the last copy goes.
  sc.key.reset(key, EVP_PKEY_free);
  // With a null output i2d_X509 only returns the DER length, which sizes the buffer. The second
  // call writes the bytes and advances the pointer it is given, hence the separate p.
  int n = i2d_X509(x.get(), nullptr);
  tls13::Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_X509(x.get(), &p);
  sc.chain.push_back(std::move(der));
  return sc;
}

class RealityListener : public Listener {
 public:
  RealityListener(std::unique_ptr<net::TcpListener> l, tls13::RealityServerOptions opt,
                  std::vector<std::string> names, tls13::RealityCertificate proof,
                  tls13::ServerCertificate site)
      : l_(std::move(l)),
        opt_(std::move(opt)),
        names_(std::move(names)),
        proof_(std::move(proof)),
        site_(std::move(site)) {}

  // Nothing is read from the peer here. Waiting for the hello is left to Handshake, so a client
  // that connects and stays silent does not hold up Accept.
  Result<net::StreamConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return net::StreamConnPtr(*c);
  }
  Error Close() override { return l_->Close(); }
  std::string Kind() const override { return "reality"; }
  net::Addr Addr() const override { return l_->LocalAddr(); }

  // This is the one place that closes raw on failure, whichever step of Run gave up, and also
  // after the ordinary site has been served.
  Result<net::StreamConnPtr> Handshake(net::StreamConnPtr raw) override {
    auto r = Run(raw);
    if (!r) raw->Close();
    return r;
  }

 private:
  Result<net::StreamConnPtr> Run(const net::StreamConnPtr& raw) {
    raw->SetDeadline(Clock_t::now() + kHandshakeTimeout);
    auto in = tls13::ReadClientHello(*raw);
    if (!in) return in.error();
    auto tok = Authenticate(*in);
    // The hello has already been taken off the socket, so it is moved on to the site's handshake,
    // which could not read it again. The error returned afterwards tells the caller that there is
    // no tunnel to run.
    if (!tok) {
      ServeSite(raw, std::move(*in));
      return Error::Wrap("not a REALITY client, served as an ordinary site", tok.error());
    }
    tls13::ServerConfig sc;
    sc.certificate = proof_.For(tok->auth_key);
    // The proof certificate is made for this token's auth_key and is Ed25519, which a
    // browser-shaped hello does not offer, so the handshake must sign regardless.
    sc.sign_any_scheme = true;
    auto tls = tls13::ServerHandshake(raw, sc, std::move(*in));
    if (!tls) return tls.error();
    // The setup deadline is lifted before the connection is handed over; left in place it would
    // cut the tunnel off ten seconds after the handshake began.
    raw->SetDeadline(Time{});
    return net::StreamConnPtr(std::move(*tls));
  }

  Result<tls13::RealityToken> Authenticate(const tls13::IncomingHello& in) {
    auto tok = tls13::RealityAuthenticate(opt_, in);
    // An empty name list accepts whatever name the client sent. Otherwise the match is byte for
    // byte, so a listed "Example.com" does not admit "example.com".
    if (!tok || names_.empty()) return tok;
    const std::string& sni = in.offer.server_name;
    for (const auto& n : names_) {
      if (n == sni) return tok;
    }
    return Errorf("reality: server name {} not accepted", sni);
  }

  // What the imitated website would do for a browser: finish TLS, answer one request.
  void ServeSite(const net::StreamConnPtr& raw, tls13::IncomingHello in) {
    tls13::ServerConfig sc;
    sc.certificate = site_;
    sc.alpn = {"http/1.1"};
    // Browser hellos do not offer Ed25519; a site with such a certificate signs regardless.
    sc.sign_any_scheme = EVP_PKEY_is_a(site_.key.get(), "ED25519");
    auto tls = tls13::ServerHandshake(raw, sc, std::move(in));
    if (!tls) return;
    // One read stands for the whole request. Its content and result are ignored, so the same page
    // answers any method or path.
    uint8_t buf[4096];
    (void)(*tls)->Read(buf);
    // Content-Length must match the body if the text is edited: 15 bytes of doctype and 12 of
    // paragraph make 27.
    static const std::string kPage =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 27\r\n"
        "Connection: close\r\n\r\n<!doctype html><p>Hello</p>";
    (void)net::WriteAll(**tls, AsBytes(kPage));
    (*tls)->Close();
  }

  std::unique_ptr<net::TcpListener> l_;
  tls13::RealityServerOptions opt_;
  std::vector<std::string> names_;
  tls13::RealityCertificate proof_;
  tls13::ServerCertificate site_;
};

}  // namespace

void RegisterRealityFlags(config::FlagSet& fs, RealityListenFlags& f) {
  fs.StringVar(&f.listen, "reality-listen", "", "comma-separated REALITY listen addresses");
  fs.StringVar(&f.privateKey, "reality-private-key", "",
               "REALITY X25519 private key, unpadded URL-safe base64 (for -reality-listen)");
  fs.StringVar(&f.shortIDs, "reality-short-ids", "",
               "comma-separated accepted REALITY short ids (hex, up to 8 bytes)");
  fs.StringVar(&f.serverNames, "reality-server-names", "",
               "comma-separated server names a REALITY client may present (empty: any)");
  fs.StringVar(&f.siteCert, "reality-site-cert", "ecdsa",
               "key of the certificate other TLS clients see: ecdsa or ed25519");
  fs.DurationVar(&f.maxTimeDiff, "reality-max-time-diff", std::chrono::minutes(2),
                 "accepted difference of the client's clock (0: any)");
}

Result<std::vector<std::unique_ptr<Listener>>> ListenReality(const RealityListenFlags& f,
                                                             std::string* publicKey) {
  std::vector<std::unique_ptr<Listener>> out;
  auto addrs = Split(f.listen);
  // Without addresses no other setting is checked and publicKey is left as it was.
  if (addrs.empty()) return out;
  if (f.privateKey.empty())
    return Error::New("-reality-private-key is required with -reality-listen");
  auto priv = tls13::ParseRealityKey(f.privateKey);
  if (!priv) return Error::Wrap("-reality-private-key", priv.error());
  auto pub = tls13::X25519PublicFromPrivate(*priv);
  if (!pub) return Error::Wrap("-reality-private-key", pub.error());
  // This is set before the remaining checks, so it may be filled even when the call ends in an
  // error.
  if (publicKey) *publicKey = Base64URLEncode(*pub);
  tls13::RealityServerOptions opt;
  opt.private_key = *priv;
  for (const auto& s : Split(f.shortIDs)) {
    auto id = tls13::ParseRealityShortID(s);
    if (!id) return Error::Wrap("-reality-short-ids", id.error());
    opt.short_ids.push_back(*id);
  }
  if (opt.short_ids.empty()) return Error::New("-reality-short-ids: at least one id is required");
  // Part seconds are cut off: the default of two minutes becomes 120, and 1500 ms becomes 1.
  opt.max_time_diff = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(f.maxTimeDiff).count());
  auto names = Split(f.serverNames);
  auto site = SiteCertificate(f.siteCert, names);
  if (!site) return site.error();
  for (const auto& a : addrs) {
    auto proof = tls13::RealityCertificate::Generate();
    if (!proof) return proof.error();
    auto l = net::TcpListener::Listen(a);
    if (!l) return Error::Wrap("listen " + a, l.error());
    out.push_back(
        std::make_unique<RealityListener>(std::move(*l), opt, names, std::move(*proof), *site));
  }
  return out;
}

}  // namespace nv::testserver
