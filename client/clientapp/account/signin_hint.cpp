#include "client/clientapp/account/signin_hint.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <chrono>
#include <map>
#include <mutex>

#include "client/transport/tcp.h"
#include "common/gofmt.h"
#include "common/rt/workers.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(4);
constexpr auto kSignInWatchDelay = std::chrono::seconds(5);
std::atomic<bool> signedInOnce{false};

std::mutex mu;
SignInSettings& Settings() {
  static auto* s = new SignInSettings();
  return *s;
}
// Server → first line of its HTTP answer ("" none): a server is asked once per process.
std::map<std::string, std::string>& Probed() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

bool EndOfStream(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Is(ErrEOF) || e.Is(ErrUnexpectedEOF) || e.IsKind(ErrKind::kEof)) return true;
    if (e.Errno() == ECONNRESET || e.Errno() == EPIPE) return true;
  }
  return false;
}

bool TimedOut(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.IsKind(ErrKind::kTimeout) || e.IsKind(ErrKind::kDeadline)) return true;
  }
  return false;
}

// A length no frame of ours has: the server speaks something else (a multiplexer, another
// obfuscation, another protocol).
bool NotAFrame(const Error& err) {
  return err.Message().find("frame too large") != std::string::npos;
}

bool PlainTCP(const SignInSettings& s) {
  return s.transport.empty() || s.transport == "tcp";
}

// Sends ask on a fresh connection (nothing when empty) and returns up to 128 bytes of the answer,
// read until a line ends, the server stops, or a few seconds pass.
std::string Ask(const transport::TransportPtr& tr, const std::string& server,
                std::string_view ask, bool* closed = nullptr) {
  auto conn = tr->Dial(server);
  if (!conn.ok()) return "";
  net::StreamConn& c = **conn;
  uint8_t buf[128];
  size_t got = 0;
  if (!c.SetDeadline(Clock_t::now() + kProbeTimeout)) {
    auto w = ask.empty() ? net::IoResult{}
                         : c.Write({reinterpret_cast<const uint8_t*>(ask.data()), ask.size()});
    while (!w.err && got < sizeof buf) {
      auto r = c.Read({buf + got, sizeof buf - got});
      got += r.n;
      if (r.err && closed) *closed = EndOfStream(r.err) || !TimedOut(r.err);
      if (r.err || std::string_view(reinterpret_cast<char*>(buf), got).find('\n') !=
                       std::string_view::npos) {
        break;
      }
    }
  }
  c.Close();
  return std::string(reinterpret_cast<char*>(buf), got);
}

std::string HTTPLine(std::string_view text) {
  if (!text.starts_with("HTTP/")) return "";
  std::string line(TrimSpace(text.substr(0, text.find('\n'))));
  if (line.size() > 60) line.resize(60);
  return line;
}

// A WebSocket upgrade: a web server answers it as any request, the tunnel server's WebSocket
// listener with 101, so the answer tells the two apart.
constexpr std::string_view kHTTPAsk =
    "GET / HTTP/1.1\r\nHost: probe\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

transport::TransportPtr TLSProbe() {
  auto t = std::make_shared<transport::TCP>();
  tlsconf::Settings ts;
  ts.insecure_skip_verify = true;
  t->TLSConfig = ts;
  t->DialTimeout = kProbeTimeout;
  return t;
}

// What the server at the address speaks, as far as a few questions tell: the first line of an
// HTTP answer, a kProbe* mark, or "" when nothing was learnt.
std::string AskHTTP(const SignInSettings& s, const std::string& server) {
  std::string line = HTTPLine(Ask(s.probe, server, kHTTPAsk));
  if (!line.empty()) return line;
  auto plainTCP = std::make_shared<transport::TCP>();
  plainTCP->DialTimeout = kProbeTimeout;
  if (s.tls || s.transport == "http2") {
    // The transport's own wrapping failed: the server may speak plain HTTP underneath.
    line = HTTPLine(Ask(plainTCP, server, kHTTPAsk));
    if (!line.empty()) return line;
  }
  if (s.transport == "ws" || s.transport == "reality") {
    // Both open with words a plain tunnel port takes for a frame's length and then drops: a
    // server that answers neither a plain request nor TLS is likely such a port.
    if (!s.tls) {  // with -tls the plain question was asked above
      line = HTTPLine(Ask(plainTCP, server, kHTTPAsk));
      if (!line.empty()) return line;
    }
    auto tls = TLSProbe();
    if (auto c = tls->Dial(server); c.ok()) {
      (*c)->Close();
      return s.tls || s.transport == "reality" ? "" : std::string(kProbeTLS);
    }
    if (auto c = plainTCP->Dial(server); c.ok()) {
      (*c)->Close();
      return std::string(kProbeQuiet);
    }
    return "";
  }
  if (!PlainTCP(s)) return "";
  if (s.tls) {
    if (s.clientCert) return "";
    // A server that wants a client certificate ends the connection once TLS is up, before the
    // client says anything; a tunnel server waits for the sign-in.
    bool closed = false;
    std::string got = Ask(s.probe, server, "", &closed);
    return got.empty() && closed ? std::string(kProbeNoCert) : "";
  }
  std::string h2 = Ask(plainTCP, server, kH2Preface);
  if (h2.size() >= 9 && h2[3] == 0x04) return std::string(kProbeH2C);
  auto tls = TLSProbe();
  if (auto c = tls->Dial(server); c.ok()) {
    (*c)->Close();
    std::string https = HTTPLine(Ask(tls, server, "HEAD / HTTP/1.0\r\n\r\n"));
    if (!https.empty()) return std::string(kProbeHTTPS) + https;
    return std::string(kProbeTLS);
  }
  return "";
}

// The probe's answer when the server was asked already; nullopt when not.
std::optional<std::string> Asked(const std::string& server) {
  std::lock_guard<std::mutex> l(mu);
  if (auto it = Probed().find(server); it != Probed().end()) return it->second;
  return std::nullopt;
}

std::string ProbeOnce(const SignInSettings& s, const std::string& server) {
  if (!s.probe || s.mux || server.empty()) return "";
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = Probed().find(server); it != Probed().end()) return it->second;
  }
  std::string line = AskHTTP(s, server);
  std::lock_guard<std::mutex> l(mu);
  Probed()[server] = line;
  return line;
}

}  // namespace

void SetSignInSettings(SignInSettings s) {
  std::lock_guard<std::mutex> l(mu);
  Settings() = std::move(s);
}

std::string SignInHint(const Error& err, std::string_view stage, const SignInSettings& s,
                       const std::string& httpStatus, bool signedInBefore) {
  const std::string text = err.Message();
  if (httpStatus.starts_with("HTTP/")) {
    if (httpStatus.find(" 101") != std::string::npos) {
      return "the server offers WebSocket on this port: use -transport ws";
    }
    return fmt::format(
        "the server answered in HTTP ({}): -server names a web server, not the tunnel server",
        EscapeForLog(httpStatus));
  }
  if (httpStatus.starts_with(kProbeHTTPS)) {
    return fmt::format(
        "the server answered in HTTPS ({}): -server names a web server, not the tunnel server "
        "(a REALITY listener answers so too: then use -transport reality)",
        EscapeForLog(httpStatus.substr(kProbeHTTPS.size())));
  }
  if (httpStatus == kProbeH2C) {
    return "the server speaks HTTP/2 on this port: use -transport http2";
  }
  if (httpStatus == kProbeQuiet) {
    return fmt::format(
        "the server answered neither {} nor TLS, as a plain tunnel port does: such a port takes "
        "-transport tcp (no -transport)",
        s.transport == "ws" ? "the WebSocket request" : "HTTP");
  }
  if (httpStatus == kProbeTLS) {
    return "the server speaks TLS on this port: add -tls (a REALITY listener takes -transport "
           "reality)";
  }
  // TLS 1.3 servers say so in an alert when the handshake's last flight arrives; a server that
  // only closes is found by the probe.
  if (httpStatus == kProbeNoCert || text.find("tls: certificate required") != std::string::npos) {
    return "the server ended TLS before the sign-in: it wants a client certificate (-mtls-cert "
           "and -mtls-key)";
  }
  // The REALITY listener shows whoever it does not recognise the site it imitates; which of
  // the three things it checks did not match, nothing on the wire says.
  if (text.find("did not present an ed25519 REALITY certificate") != std::string::npos ||
      text.find("not our REALITY server") != std::string::npos) {
    return "the server answered as the site it imitates, not as the REALITY server: "
           "-reality-public-key, -reality-short-id and -reality-server-name must all be the "
           "server's";
  }
  if (stage == "dial") {
    if (s.tls && (EndOfStream(err) || text.find("wrong version number") != std::string::npos)) {
      return "the server ended the TLS handshake: does it serve TLS on this port? (without TLS "
             "on the server, drop -tls)";
    }
    if (s.transport == "http2" && EndOfStream(err)) {
      return "the server ended the HTTP/2 request: is -server the tunnel server's HTTP/2 "
             "listener?";
    }
    return "";
  }
  if (text.find("obfs/") != std::string::npos && text.find("exceeds frame size") != std::string::npos) {
    return fmt::format(
        "the server's frames do not fit -obfs {}: use the obfuscation the server uses",
        s.obfs.empty() ? "none" : s.obfs);
  }
  if (s.mux && (text.ends_with("session shutdown") || EndOfStream(err))) {
    return "the server ended the multiplexed session: is -mux on at the server too? (and NV_KEY "
           "the server's key?)";
  }
  if (NotAFrame(err)) {
    return "the server's answer is not a tunnel frame: are -mux and -obfs set as at the server?";
  }
  if (EndOfStream(err)) {
    // Nothing tells these apart from outside: each makes the server close without a word, so
    // none is named before the others.
    return fmt::format(
        "the server closed the sign-in, as it does when any of these is not the server's: the "
        "key (NV_KEY), -obfs {}, -mux {}, -replay-protect {}",
        s.obfs.empty() ? "none" : s.obfs, s.mux ? "on" : "off", s.replayProtect ? "on" : "off");
  }
  if (TimedOut(err)) {
    // A server that has let this process sign in is the tunnel server: a sign-in that waits
    // too long now says the way to it is lost or slow (most often the network went away), not
    // that the address is wrong.
    if (signedInBefore) {
      return "the server let this client sign in before but did not answer in time: the network "
             "path to it may be down (or it is slow)";
    }
    return "no answer to the sign-in: is -server the tunnel server's address and port?";
  }
  return "";
}

namespace {

// Only failures without a readable answer ask: a server that refused in words has said why (and
// one that let us sign in speaks the tunnel protocol).
bool WorthAsking(const Error& err, bool before) {
  return !before && (EndOfStream(err) || TimedOut(err) || NotAFrame(err) ||
                     err.Message().find("wrong version number") != std::string::npos);
}

SignInSettings CurrentSettings() {
  std::lock_guard<std::mutex> l(mu);
  return Settings();
}

}  // namespace

bool SignInHintMayWait(const Error& err, const std::string& server) {
  SignInSettings s = CurrentSettings();
  if (!s.probe || s.mux || server.empty() || Asked(server)) return false;
  return WorthAsking(err, signedInOnce.load());
}

std::string WithSignInHint(const Error& err, std::string_view stage, const std::string& server) {
  SignInSettings s = CurrentSettings();
  const bool before = signedInOnce.load();
  std::string http = Asked(server).value_or("");
  if (http.empty() && WorthAsking(err, before)) http = ProbeOnce(s, server);
  std::string hint = SignInHint(err, stage, s, http, before);
  if (hint.empty()) return err.Message();
  return err.Message() + " — " + hint;
}

struct SignInWatch::State {
  rt::TimerPtr timer;
  net::StreamConnPtr conn;
  std::atomic<bool> done{false};
};

namespace {

// Watches whose server is being asked now: one question per server, whatever the number of
// sign-ins that wait for it, so a burst of them takes one worker, not one each.
std::map<std::string, std::vector<std::weak_ptr<SignInWatch::State>>>& Asking() {
  static auto* m = new std::map<std::string, std::vector<std::weak_ptr<SignInWatch::State>>>();
  return *m;
}

void CloseIfWaiting(const std::weak_ptr<SignInWatch::State>& w) {
  if (auto st = w.lock(); st && !st->done.load()) st->conn->Close();
}

void WatchFired(const std::weak_ptr<SignInWatch::State>& w, const std::string& server,
                const SignInSettings& s) {
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = Probed().find(server); it != Probed().end()) {
      if (it->second.empty()) return;
    } else {
      auto [at, fresh] = Asking().try_emplace(server);
      at->second.push_back(w);
      if (!fresh) return;
      try {
        rt::Go([server, s] {
          const std::string line = ProbeOnce(s, server);
          std::vector<std::weak_ptr<SignInWatch::State>> waiting;
          {
            std::lock_guard<std::mutex> g(mu);
            waiting = std::move(Asking()[server]);
            Asking().erase(server);
          }
          if (line.empty()) return;
          for (const auto& one : waiting) CloseIfWaiting(one);
        });
      } catch (const std::system_error&) {
        // No thread for the question: the sign-ins end on their own limit, as without it.
        Asking().erase(server);
      }
      return;
    }
  }
  CloseIfWaiting(w);  // answered HTTP before
}

}  // namespace

SignInWatch::SignInWatch(net::StreamConnPtr conn, std::string server, rt::Clock& clock) {
  if (signedInOnce.load() || server.empty()) return;
  SignInSettings s = CurrentSettings();
  if (!s.probe || s.mux) return;
  st_ = std::make_shared<State>();
  st_->conn = std::move(conn);
  st_->timer = clock.AfterFunc(kSignInWatchDelay,
                               [w = std::weak_ptr<State>(st_), server, s] { WatchFired(w, server, s); });
}

SignInWatch::~SignInWatch() {
  // A question under way ends on its own limit; the sign-in does not wait for it.
  if (st_) end();
}

// The watch ends with the sign-in, not with the relay the caller may run next: a tunnel that
// outlives the delay must not send its server the HTTP question.
void SignInWatch::Succeeded() {
  signedInOnce.store(true);
  if (st_) end();
}

void SignInWatch::end() {
  st_->done.store(true);
  st_->timer->Stop();
}

}  // namespace nv::clientapp
