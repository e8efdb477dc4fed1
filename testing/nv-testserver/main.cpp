// nv-testserver: the tunnel's server side for tests and the demo.
//
// Output contract (read by scripts and tests): once every listener is bound, one line per
// listener on standard output, "listening <kind> <host:port>" (kind: tcp or tls), in the order
// the flags name them, then nothing more on standard output. Session events go to standard
// error, one line each, with text from clients escaped. SIGINT or SIGTERM ends the program.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/config/flagset.h"
#include "client/tlsconf/certgen.h"
#include "common/encoding.h"
#include "testing/nv-testserver/api_relay.h"
#include "testing/nv-testserver/listener_h2.h"
#include "testing/nv-testserver/listener_reality.h"
#include "testing/nv-testserver/listener_mux.h"
#include "testing/nv-testserver/listener_quic.h"
#include "testing/nv-testserver/server.h"
#include "testing/nv-testserver/tun_flags.h"

namespace nv::testserver {
namespace {

// Flag values as typed. Lists stay comma-separated until they are split for use, and in the
// optional refusal texts an empty string means "not given". Main registers pointers to these
// fields, so the object must stay in place until Parse has run.
struct Flags {
  std::string listen, tlsListen, key, tokens, renew, keypairs, devices, revoked, networks;
  std::string refuseAuth, tokenRefusal, keypairRefusal, deviceRefusal, revokedText, networkRefusal,
      challengeHex, refuseTarget;
  std::string obfsName, tlsCert, tlsKey, clientCA, tlsGenDir;
  std::string apiUpstream, apiUpstreamCA;
  bool seq = false, requireDevice = false, requireClientCert = false, quiet = false;
  QuicMuxFlags qm;  // QUIC and multiplexer listeners
  WebListenFlags web;  // WebSocket and HTTP/2 listeners
  RealityListenFlags reality;
  TUNFlags tun;
};

// An empty flag gives an empty list, so the listen loops in Main simply do nothing for it.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Hex keys are compared as text, so they are brought to one case first: "AB12,ab12" ends up as the
// single entry "ab12". The cast to unsigned char is needed because tolower is undefined for the
// negative values a plain char may hold.
std::set<std::string> LowerSet(const std::string& s) {
  std::set<std::string> out;
  for (auto p : SplitList(s)) {
    for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(p);
  }
  return out;
}

// An empty file is not an error here; it gives an empty string.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The folder must already exist, since ofstream creates files
// only; a failed open is caught by the same check, because writing to an unopened stream fails.
Error WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << data)) return Errorf("write {}: failed", path);
  return Error();
}

// A throw-away CA with a server certificate for the loopback names and a client certificate,
// written to dir as ca.pem, server.pem, server.key, client.pem, client.key.
Result<tlsconf::Certificate> GenerateTestPKI(const std::string& dir, std::string* caPEM) {
  // All three certificates are made in memory before the first file is written, so a failure to
  // generate leaves the folder untouched. A failed write can leave only part of the set behind.
  auto ca = tlsconf::NewTestCA("nv-testserver CA");
  if (!ca.ok()) return ca.error();
  auto srv = tlsconf::IssueTestCert(*ca, {"nv-testserver", {"localhost", "127.0.0.1", "::1"}});
  if (!srv.ok()) return srv.error();
  auto cli = tlsconf::IssueTestCert(*ca, {"nv-testserver client", {}});
  if (!cli.ok()) return cli.error();
  for (auto [name, data] : {std::pair{"ca.pem", ca->cert_pem},
                            {"server.pem", srv->cert_pem},
                            {"server.key", srv->key_pem},
                            {"client.pem", cli->cert_pem},
                            {"client.key", cli->key_pem}}) {
    if (Error e = WriteFile(dir + "/" + name, data)) return e;
  }
  *caPEM = ca->cert_pem;
  // The pair is loaded from the same PEM text that went into the files, so clients that trust
  // ca.pem can verify this server. The CA's private key is not written, so the folder alone cannot
  // issue further certificates.
  return tlsconf::X509KeyPair(srv->cert_pem, srv->key_pem);
}

// Turns the flags into session settings and stops at the first bad value, naming its flag in the
// error. It opens no listener.
Result<SessionConfig> BuildConfig(const Flags& f) {
  SessionConfig cfg;
  auto key = HexDecode(f.key);
  // The size check protects the copy below, which writes as many bytes as were decoded. It also
  // makes the flag required, since the empty default does not give 32 bytes.
  if (!key || key->size() != 32) return Error::New("-key: want 64 hex digits (32 bytes)");
  std::copy(key->begin(), key->end(), cfg.key.begin());
  auto ob = obfs::New(f.obfsName);
  if (!ob.ok()) return Error::Wrap("-obfs", ob.error());
  cfg.obfs = *ob;
  cfg.sequencing = f.seq;
  SignInScript& s = cfg.signin;
  // Tokens keep their case, unlike the keys below, so "Abc" and "abc" are two different tokens.
  for (auto& t : SplitList(f.tokens)) s.tokens.insert(t);
  if (!f.renew.empty()) s.renew_token = f.renew;
  s.keypairs = LowerSet(f.keypairs);
  s.devices = LowerSet(f.devices);
  // This follows the parsed set rather than the flag text: a -device value of "," has only empty
  // parts, so it counts as no list and any device is accepted.
  s.accept_any_device = s.devices.empty();
  s.revoked_devices = LowerSet(f.revoked);
  for (auto& n : SplitList(f.networks)) s.networks.insert(n);
  s.require_device = f.requireDevice;
  // The texts are assigned only when given, so an unused flag leaves the default in SignInScript
  // instead of replacing it with an empty answer.
  if (!f.refuseAuth.empty()) s.refuse_all = f.refuseAuth;
  if (!f.tokenRefusal.empty()) s.token_refusal = f.tokenRefusal;
  if (!f.keypairRefusal.empty()) s.keypair_unknown = f.keypairRefusal;
  if (!f.deviceRefusal.empty()) s.device_unknown = f.deviceRefusal;
  if (!f.revokedText.empty()) s.device_revoked = f.revokedText;
  if (!f.networkRefusal.empty()) s.network_refusal = f.networkRefusal;
  if (!f.challengeHex.empty()) {
    auto c = HexDecode(f.challengeHex);
    if (!c) return Error::New("-challenge-hex: not hex");
    // The bytes are copied into a string of their own, because the decoded buffer ends with this
    // block.
    s.challenge_override = std::string(AsString(*c));
  }
  if (!f.refuseTarget.empty()) cfg.refuse_target = f.refuseTarget;
  if (!f.quiet) cfg.log = [](const std::string& line) { std::cerr << line << std::endl; };
  if (!f.apiUpstream.empty()) {
    auto relay = ApiRelay::New(f.apiUpstream, f.apiUpstreamCA);
    if (!relay.ok()) return Error::Wrap("-api-upstream", relay.error());
    cfg.api_relay = *relay;
  }
  return cfg;
}

// Picks the server certificate, then the CA for clients. -tls-gen-dir wins over -tls-cert and
// -tls-key, which are not read when it is set. caPEM starts as the generated CA, if there is one,
// and -client-ca replaces it.
Result<tlsconf::ServerSettings> BuildTLS(const Flags& f) {
  tlsconf::ServerSettings ts;
  std::string caPEM;
  if (!f.tlsGenDir.empty()) {
    auto cert = GenerateTestPKI(f.tlsGenDir, &caPEM);
    if (!cert.ok()) return Error::Wrap("-tls-gen-dir", cert.error());
    ts.certificate = *cert;
  } else {
    auto cert = tlsconf::LoadX509KeyPair(f.tlsCert, f.tlsKey);
    if (!cert.ok()) return Error::Wrap("-tls-cert/-tls-key", cert.error());
    ts.certificate = *cert;
  }
  if (!f.clientCA.empty()) {
    auto pem = ReadFile(f.clientCA);
    if (!pem.ok()) return pem.error();
    caPEM = *pem;
  }
  // With neither flag, client_auth keeps its default. -client-ca alone checks a certificate if the
  // client sends one, and -require-client-cert insists on one. Combined with -tls-gen-dir and no
  // -client-ca, the latter checks clients against the generated CA, which also signed client.pem.
  if (!f.clientCA.empty() || f.requireClientCert) {
    ts.client_cas_pem = caPEM;
    ts.client_auth = f.requireClientCert ? tlsconf::ClientAuth::kRequireAndVerify
                                         : tlsconf::ClientAuth::kVerifyIfGiven;
  }
  return ts;
}

// Parses, builds the configuration, blocks signals, starts the TUN side, opens the listeners,
// announces them and waits. It returns 2 when BuildConfig fails or -tls-listen cannot get its
// certificate, 1 when the TUN side or a group of listeners fails to start, and 0 after a signal.
int Main(int argc, char** argv) {
  Flags f;
  config::FlagSet fs("nv-testserver", config::ErrorHandling::kExitOnError);
  fs.StringVar(&f.listen, "listen", "127.0.0.1:0", "comma-separated TCP listen addresses");
  fs.StringVar(&f.tlsListen, "tls-listen", "", "comma-separated TLS listen addresses");
  fs.StringVar(&f.key, "key", "", "tunnel key, 64 hex digits (required)");
  fs.StringVar(&f.tokens, "token", "", "comma-separated accepted tokens (empty: any)");
  fs.StringVar(&f.renew, "renew-token", "",
               "answer accepted tokens with AUTH_OK REAUTH_SOON and this token");
  fs.StringVar(&f.keypairs, "keypair", "",
               "comma-separated enrolled public keys (hex) for KEYPAIR:");
  fs.StringVar(&f.devices, "device", "",
               "comma-separated device public keys for DEVICE: (empty: any)");
  fs.StringVar(&f.revoked, "revoked-device", "", "comma-separated revoked device public keys");
  fs.BoolVar(&f.requireDevice, "require-device", false,
             "the token path needs a DEVICE: proof first");
  fs.StringVar(&f.networks, "network", "", "comma-separated accepted network ids (empty: any)");
  fs.StringVar(&f.refuseAuth, "refuse-auth", "", "answer the first sign-in payload with this text");
  fs.StringVar(&f.tokenRefusal, "token-refusal", "", "text refusing an unknown token");
  fs.StringVar(&f.keypairRefusal, "keypair-refusal", "", "text refusing an unknown key pair");
  fs.StringVar(&f.deviceRefusal, "device-refusal", "", "text refusing an unknown device");
  fs.StringVar(&f.revokedText, "revoked-text", "", "text refusing a revoked device");
  fs.StringVar(&f.networkRefusal, "network-refusal", "", "text refusing an unknown network");
  fs.StringVar(&f.challengeHex, "challenge-hex", "", "send these bytes (hex) as every challenge");
  fs.StringVar(&f.refuseTarget, "refuse-target", "", "answer every target frame with this text");
  fs.StringVar(&f.obfsName, "obfs", "none", "obfuscator: none, padding, jitter, adaptive, noise");
  fs.BoolVar(&f.seq, "seq", false, "frame sequence numbers (the client's -replay-protect)");
  fs.StringVar(&f.tlsCert, "tls-cert", "", "TLS certificate (PEM) for -tls-listen");
  fs.StringVar(&f.tlsKey, "tls-key", "", "TLS private key (PEM) for -tls-listen");
  fs.StringVar(&f.tlsGenDir, "tls-gen-dir", "",
               "make a test CA with server and client certificates in this folder and serve them");
  fs.StringVar(&f.clientCA, "client-ca", "", "verify client certificates against this CA (PEM)");
  fs.BoolVar(&f.requireClientCert, "require-client-cert", false,
             "refuse clients without a certificate");
  fs.BoolVar(&f.quiet, "quiet", false, "no session lines on standard error");
  fs.StringVar(&f.apiUpstream, "api-upstream", "",
               "relay sign-in HTTP exchanges to this service API (https://host:port)");
  fs.StringVar(&f.apiUpstreamCA, "api-upstream-ca", "",
               "trust anchors (PEM) for -api-upstream (empty: system trust)");
  RegisterQuicMuxFlags(fs, f.qm);
  fs.StringVar(&f.web.ws, "ws-listen", "", "comma-separated WebSocket listen addresses");
  fs.StringVar(&f.web.wss, "wss-listen", "", "comma-separated WebSocket-over-TLS listen addresses");
  fs.StringVar(&f.web.wsPath, "ws-path", "/", "WebSocket path (others are answered 404)");
  fs.StringVar(&f.web.h2, "h2-listen", "", "comma-separated HTTP/2-over-TLS listen addresses");
  fs.StringVar(&f.web.h2c, "h2c-listen", "", "comma-separated cleartext HTTP/2 listen addresses");
  fs.DurationVar(&f.web.h2Delay, "h2-response-delay", Duration::zero(),
                 "wait this long before the HTTP/2 200 answer (negative: never answer)");
  RegisterTUNFlags(fs, f.tun);
  RegisterRealityFlags(fs, f.reality);
  std::vector<std::string> args(argv + 1, argv + argc);
  fs.Parse(args);

  auto cfg = BuildConfig(f);
  if (!cfg.ok()) {
    std::cerr << "nv-testserver: " << cfg.error().Message() << "\n";
    return 2;
  }
  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // This must stay ahead of StartTUN and the server: a thread that left these signals unblocked
  // could take one with its default action, which ends the process without server.Close().
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the peer has closed then fails with an error in that session instead
  // of killing the whole process.
  signal(SIGPIPE, SIG_IGN);
  // StartTUN gets cfg before the server is built from it, so any change it makes there reaches the
  // server.
  if (Error e = StartTUN(f.tun, *cfg)) {
    std::cerr << "nv-testserver: " << e.Message() << "\n";
    return 1;
  }

  Server server(*cfg);
  // With -mux every listener but QUIC speaks the multiplexer over its connections.
  auto serve = [&](std::unique_ptr<Listener> l) {
    // Ownership of the listener passes to the server, and the returned text is the line announced
    // for it.
    return server.Serve(f.qm.mux ? ListenMux(std::move(l)) : std::move(l));
  };
  // Lines are collected rather than printed at once, because scripts take them as a sign that
  // every listener is bound. A failure halfway thus returns without having announced anything.
  std::vector<std::string> lines;
  // One certificate for every TLS listener (-tls-gen-dir must not make a second CA).
  std::optional<Result<tlsconf::ServerSettings>> tlsOnce;
  auto serverTLS = [&] {
    // The first call builds the settings and later calls get the stored outcome, an error
    // included. Passing this on as a callback lets a group ask for a certificate only when it has
    // addresses, as ListenQUICFlags does.
    if (!tlsOnce) tlsOnce = BuildTLS(f);
    return *tlsOnce;
  };
  for (const auto& addr : SplitList(f.listen)) {
    auto l = ListenTCP(addr);
    if (!l.ok()) {
      std::cerr << "nv-testserver: listen " << addr << ": " << l.error().Message() << "\n";
      return 1;
    }
    lines.push_back(serve(std::move(*l)));
  }
  if (!f.tlsListen.empty()) {
    auto ts = serverTLS();
    if (!ts.ok()) {
      std::cerr << "nv-testserver: " << ts.error().Message() << "\n";
      return 2;
    }
    for (const auto& addr : SplitList(f.tlsListen)) {
      auto l = ListenTLS(addr, *ts);
      if (!l.ok()) {
        std::cerr << "nv-testserver: listen " << addr << ": " << l.error().Message() << "\n";
        return 1;
      }
      lines.push_back(serve(std::move(*l)));
    }
  }
  auto web = ListenWeb(f.web, serverTLS);
  if (!web.ok()) {
    std::cerr << "nv-testserver: " << web.error().Message() << "\n";
    return 1;
  }
  for (auto& l : *web) lines.push_back(serve(std::move(l)));
  std::function<void(const std::string&)> quicLog;
  // With -quiet quicLog stays empty, and the QUIC listener tests for that before calling it.
  if (!f.quiet) quicLog = [](const std::string& line) { std::cerr << line << std::endl; };
  // Stateless resets keyed by the tunnel key: the same server started again (same -key)
  // resets the connections of its former life.
  auto quic = ListenQUICFlags(f.qm, serverTLS, quicLog,
                              std::string(cfg->key.begin(), cfg->key.end()));
  if (!quic.ok()) {
    std::cerr << "nv-testserver: " << quic.error().Message() << "\n";
    return 1;
  }
  // This calls the server directly instead of serve, since each QUIC stream is already one tunnel
  // connection and -mux must not add a second layer.
  for (auto& l : *quic) lines.push_back(server.Serve(std::move(l)));
  std::string realityPub;
  auto reality = ListenReality(f.reality, &realityPub);
  if (!reality.ok()) {
    std::cerr << "nv-testserver: " << reality.error().Message() << "\n";
    return 1;
  }
  // The key is empty when no REALITY address was given. It goes to standard error because standard
  // output carries only the "listening" lines.
  if (!realityPub.empty()) std::cerr << "reality public key " << realityPub << std::endl;
  for (auto& l : *reality) lines.push_back(serve(std::move(l)));
  for (const auto& line : lines) std::cout << line << "\n";
  // When standard output is a pipe it is usually buffered in full, so without the flush a waiting
  // script would see nothing until the program ends.
  std::cout.flush();

  int sig = 0;
  // sigwait needs the signals blocked, as was done above with the same set. Which of the two
  // arrived makes no difference: both lead to an orderly close and status 0.
  sigwait(&sigs, &sig);
  server.Close();
  return 0;
}

}  // namespace
}  // namespace nv::testserver

int main(int argc, char** argv) { return nv::testserver::Main(argc, argv); }
