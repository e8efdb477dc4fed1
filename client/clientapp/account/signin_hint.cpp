#include "client/clientapp/account/signin_hint.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>
#include <chrono>
#include <map>
#include <mutex>

#include "common/gofmt.h"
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

// One "HEAD / HTTP/1.0" over the transport; the first line of an HTTP answer, else "".
std::string AskHTTP(const transport::TransportPtr& tr, const std::string& server) {
  auto conn = tr->Dial(server);
  if (!conn.ok()) return "";
  net::StreamConn& c = **conn;
  std::string line;
  if (!c.SetDeadline(Clock_t::now() + kProbeTimeout)) {
    std::string_view ask = "HEAD / HTTP/1.0\r\n\r\n";
    auto w = c.Write({reinterpret_cast<const uint8_t*>(ask.data()), ask.size()});
    uint8_t buf[128];
    size_t got = 0;
    while (!w.err && got < sizeof buf) {
      auto r = c.Read({buf + got, sizeof buf - got});
      got += r.n;
      if (r.err || std::string_view(reinterpret_cast<char*>(buf), got).find('\n') !=
                       std::string_view::npos) {
        break;
      }
    }
    std::string_view text(reinterpret_cast<char*>(buf), got);
    if (text.starts_with("HTTP/")) {
      line = std::string(TrimSpace(text.substr(0, text.find('\n'))));
      if (line.size() > 60) line.resize(60);
    }
  }
  c.Close();
  return line;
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
  std::string line = AskHTTP(s.probe, server);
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
  if (!httpStatus.empty()) {
    return fmt::format(
        "the server answered in HTTP ({}): -server names a web server, not the tunnel server",
        EscapeForLog(httpStatus));
  }
  if (stage == "dial") {
    if (s.tls && EndOfStream(err)) {
      return "the server ended the TLS handshake: does it serve TLS on this port? (without TLS "
             "on the server, drop -tls)";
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
    return "the server closed the sign-in: is NV_KEY the server's key? (-obfs and -mux must also "
           "be the server's)";
  }
  if (TimedOut(err)) {
    // A server that has let this process sign in is the tunnel server: a sign-in that waits
    // too long now (on a connection that may well carry other streams) says it is slow or
    // overloaded, not that the address is wrong.
    if (signedInBefore) {
      return "the server let this client sign in before but did not answer in time: it or the "
             "path to it is overloaded";
    }
    return "no answer to the sign-in: is -server the tunnel server's address and port?";
  }
  return "";
}

std::string WithSignInHint(const Error& err, std::string_view stage, const std::string& server) {
  SignInSettings s;
  {
    std::lock_guard<std::mutex> l(mu);
    s = Settings();
  }
  const bool before = signedInOnce.load();
  std::string http = Asked(server).value_or("");
  // Only failures without a readable answer: a server that refused in words has said why (and
  // one that let us sign in speaks the tunnel protocol).
  if (http.empty() && !before && (EndOfStream(err) || TimedOut(err) || NotAFrame(err))) {
    http = ProbeOnce(s, server);
  }
  std::string hint = SignInHint(err, stage, s, http, before);
  if (hint.empty()) return err.Message();
  return err.Message() + " — " + hint;
}

struct SignInWatch::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watcher;
};

SignInWatch::SignInWatch(net::StreamConnPtr conn, std::string server) {
  if (signedInOnce.load() || server.empty()) return;
  SignInSettings s;
  {
    std::lock_guard<std::mutex> l(mu);
    s = Settings();
  }
  if (!s.probe || s.mux) return;
  st_ = std::make_shared<State>();
  st_->watcher = std::thread([st = st_, conn, server, s] {
    {
      std::unique_lock<std::mutex> l(st->m);
      if (st->cv.wait_for(l, kSignInWatchDelay, [&] { return st->done; })) return;
    }
    if (!ProbeOnce(s, server).empty()) conn->Close();
  });
}

SignInWatch::~SignInWatch() {
  if (!st_) return;
  end();
  // A question under way ends on its own limit; the sign-in does not wait for it.
  st_->watcher.detach();
}

// The watch ends with the sign-in, not with the relay the caller may run next: a tunnel that
// outlives the delay must not send its server the HTTP question.
void SignInWatch::Succeeded() {
  signedInOnce.store(true);
  if (st_) end();
}

void SignInWatch::end() {
  {
    std::lock_guard<std::mutex> l(st_->m);
    st_->done = true;
  }
  st_->cv.notify_all();
}

}  // namespace nv::clientapp
