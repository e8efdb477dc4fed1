#include "client/clientapp/account/login_google.h"
#include "client/clientapp/account/login_util.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "client/clientapp/api/api_server.h"
#include "client/clientapp/startup/bootstrap.h"
#include "client/clientapp/startup/run.h"
#include "client/crypto/aead.h"
#include "client/probe/http.h"
#include "common/encoding.h"
#include "common/net/socket.h"
#include "common/strings.h"
#include "platform/runner.h"

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

constexpr const char* kExampleServer = "vpn.norvane.net:443";
constexpr size_t kMaxAnswer = 1 << 20;
// Checked before each read, so the buffer may pass it by one read: at exactly 16,384 bytes another
// 2,048 still fit, and the next round refuses 18,432.
constexpr size_t kMaxRequestHead = 16 * 1024;
// One deadline for the whole request head, set once per connection, so a client that sends a byte
// now and then gains no extra time.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kExchangeTimeout = std::chrono::seconds(20);
constexpr auto kSignInTimeout = std::chrono::seconds(15);

using loginutil::Str;
const auto& Trimmed = loginutil::TrimmedURL;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (crypto::RandRead(b)) std::abort();  // no safe way on without a random source
  return b;
}


const char* kCancelledPage =
    "<html><body><h3>Sign-in cancelled. You can close this tab.</h3></body></html>";
const char* kSignedInPage =
    "<html><body><h3>Signed in! You can close this tab and return to the terminal.</h3>"
    "</body></html>";

// The one-time callback listener: every request, whatever its path, is judged by its query.
// Outcomes go into two one-entry slots; later ones are dropped.
class CallbackServer {
 public:
  CallbackServer(std::unique_ptr<net::TcpListener> ln, std::string state)
      : ln_(std::move(ln)), state_(std::move(state)) {
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~CallbackServer() { Close(); }

  int Port() const { return ln_->Port(); }

  // The first outcome (code or error), or nothing after wait.
  std::optional<Result<std::string>> Wait(Duration wait) {
    // The predicate is tested under the lock before sleeping, so an outcome that came before this
    // call is returned at once. If both slots are filled, the code wins over the error.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, wait, [&] { return code_ || err_; });
    if (code_) return Result<std::string>(*code_);
    if (err_) return Result<std::string>(*err_);
    return std::nullopt;
  }

  // Closes the listener and every open connection, then waits for their tasks.
  void Close() {
    {
      // The flag and the closing share one lock with AcceptLoop's registration, so a connection is
      // either in conns_ and closed here, or meets closed_ in AcceptLoop and is closed there. The
      // lock ends before the joins because AcceptLoop and Offer both take it.
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& c : conns_) c->Close();
    }
    ln_->Close();
    // The accept thread goes first: it alone appends to tasks_, so afterwards the list can be
    // walked without the lock.
    if (accept_.joinable()) accept_.join();
    for (auto& t : tasks_) t.join();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) {
        (*c)->Close();
        return;
      }
      conns_.push_back(*c);
      tasks_.emplace_back([this, conn = *c] { Serve(*conn); });
    }
  }

  void Serve(net::FdConn& c) {
    (void)c.SetReadDeadline(std::chrono::system_clock::now() + kHeaderTimeout);
    std::string head;
    uint8_t buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxRequestHead) return Reply(c, 431, "text/plain", "header too large");
      auto r = c.Read(buf);
      // A connection that ends before a full head, such as one opened and dropped unused, records
      // no outcome, so the wait goes on. The 431 answer and the "bad request" answer record none
      // either.
      if (r.n == 0 && r.err) return (void)c.Close();
      head.append(reinterpret_cast<char*>(buf), r.n);
    }
    size_t sp1 = head.find(' ');
    // For "GET /callback?code=abc HTTP/1.1" the target lies between the first two spaces. With no
    // first space sp2 stays npos; searching from npos + 1 would wrap round to 0.
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return Reply(c, 400, "text/plain", "bad request");
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    APIRequest req;
    if (size_t q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);

    // The state is checked first: only a request that echoes this run's value may supply an error
    // or a code. Each answer below is written before Offer, since Offer wakes the run, which then
    // closes every connection.
    if (req.QueryValue("state") != state_) {
      Reply(c, 400, "text/plain; charset=utf-8", "invalid state");
      return Offer(nullptr, Error::New("state mismatch"));
    }
    if (std::string e = req.QueryValue("error"); !e.empty()) {
      Reply(c, 200, "text/html; charset=utf-8", kCancelledPage);
      return Offer(nullptr, Errorf("google: {}", e));
    }
    if (std::string code = req.QueryValue("code"); !code.empty()) {
      Reply(c, 200, "text/html; charset=utf-8", kSignedInPage);
      return Offer(&code, {});
    }
    Reply(c, 400, "text/plain; charset=utf-8", "missing code");
    Offer(nullptr, Error::New("no code in callback"));
  }

  void Reply(net::FdConn& c, int status, const char* type, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)c.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    c.Close();
  }

  // A null code or an empty error leaves that slot alone, and a filled slot keeps its first value.
  void Offer(const std::string* code, Error err) {
    std::lock_guard<std::mutex> g(mu_);
    if (code != nullptr && !code_) code_ = *code;
    if (err && !err_) err_ = err;
    cv_.notify_all();
  }

  std::unique_ptr<net::TcpListener> ln_;
  std::string state_;
  // Guards closed_, both slots, conns_ and the growth of tasks_; ln_ and state_ are set before the
  // accept thread starts.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<std::string> code_;
  std::optional<Error> err_;
  std::list<std::shared_ptr<net::FdConn>> conns_;
  std::list<std::thread> tasks_;
  std::thread accept_;
};

}  // namespace

std::string googleClientID(const std::string& home) {
  // Only an unset or zero-length variable leads on to the file. A blank value such as "  " trims
  // to "" and is returned.
  if (const char* v = std::getenv("GOOGLE_CLIENT_ID"); v != nullptr && *v != '\0') {
    return std::string(TrimSpace(v));
  }
  if (home.empty()) return "";
  std::ifstream f(home + "/.config/norvane-tunnel/google-client-id");
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, the
// shortest verifier PKCE allows.
std::string pkceVerifier() { return Base64URLEncode(RandomBytes(32)); }

std::string pkceChallenge(const std::string& verifier) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's characters as sent, not the 32 bytes they encode.
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), sum);
  return Base64URLEncode(sum);
}

std::string randomHex(size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : RandomBytes(n)) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

void openBrowser(const std::string& url) {
  // The URL is one argument of an argument vector: no shell ever sees it.
  std::thread([url] {
    platform::Command cmd{"open", {url}};
    (void)platform::DefaultRunner().Run(cmd);
  }).detach();
}

Result<std::string> exchangeGoogleCode(const std::string& base, const std::string& code,
                                       const std::string& clientID, const std::string& verifier,
                                       const std::string& redirectURI) {
  json body = {{"clientId", clientID},
               {"code", code},
               {"codeVerifier", verifier},
               {"redirectUri", redirectURI}};
  auto r = probe::HTTPClient(kExchangeTimeout)
               .Post(Trimmed(base) + "/auth/google/exchange", "application/json", body.dump(),
                     kMaxAnswer);
  if (!r.ok()) return r.error();
  if (r->status == 501) return Error::New("google sign-in is not set up on this server");
  if (r->status != 200) return Errorf("HTTP {}: {}", r->status, TrimSpace(r->body));
  // The false turns exceptions off: bad JSON gives a discarded value, which is no object, so it
  // ends in the same error as a missing idToken.
  json a = json::parse(r->body, nullptr, false);
  std::string id = a.is_object() ? Str(a, "idToken") : "";
  if (id.empty()) return Error::New("no id_token in response");
  return id;
}

Error runLoginGoogle(const std::string& server, bool tls, GoogleLoginEnv& env) {
  if (server.empty()) {
    return Errorf("login-google: -server is required (e.g. -server {})", kExampleServer);
  }
  // A missing home is no error yet, as the environment variable may still name the client.
  auto home = env.io.homeDir();
  std::string clientID = googleClientID(home.ok() ? *home : "");
  if (clientID.empty()) {
    SetFatalTail(
        "  Set GOOGLE_CLIENT_ID=<desktop-client-id>.apps.googleusercontent.com\n"
        "  Or write it to ~/.config/norvane-tunnel/google-client-id\n");
    return Error::New("login-google: Google OAuth client ID not configured.");
  }
  std::string verifier = pkceVerifier();
  std::string challenge = pkceChallenge(verifier);
  std::string state = randomHex(16);

  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  if (!ln.ok()) return Error::Wrap("listen", ln.error());
  CallbackServer srv(std::move(*ln), state);
  // Sent twice, in the URL and in the exchange, and OAuth wants both to match exactly.
  std::string redirect = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/callback";
  std::string authURL = env.authEndpoint +
                        "?access_type=online&client_id=" + QueryEscape(clientID) +
                        "&code_challenge=" + QueryEscape(challenge) +
                        "&code_challenge_method=S256&redirect_uri=" + QueryEscape(redirect) +
                        "&response_type=code&scope=" + QueryEscape("openid email profile") +
                        "&state=" + QueryEscape(state);

  std::ostream& err = *env.io.err;
  // Printed and flushed before the browser starts: a failed start is not reported, so this URL is
  // the user's other way in while Wait blocks.
  err << "Opening browser for Google Sign-In…\n"
      << "If browser doesn't open, visit:\n  " << authURL << "\n\n"
      << std::flush;
  if (env.openBrowser) env.openBrowser(authURL);

  auto outcome = srv.Wait(env.callbackWait);
  srv.Close();
  if (!outcome) return Error::New("google sign-in: timed out waiting for browser callback");
  if (!outcome->ok()) return Error::Wrap("google sign-in", outcome->error());

  std::string base = loginBaseURL(server, tls);
  err << serviceURLWarning(base);
  auto idToken = exchangeGoogleCode(base, **outcome, clientID, verifier, redirect);
  if (!idToken.ok()) return Error::Wrap("google token exchange", idToken.error());

  json body = {{"apiKey", AuthAPIKey()}, {"credential", *idToken}};
  auto r = probe::HTTPClient(kSignInTimeout)
               .Post(Trimmed(base) + "/auth/google", "application/json", body.dump(), kMaxAnswer);
  if (!r.ok()) return Error::Wrap("auth/google", r.error());
  // Only 200 passes; even a 201 with a token in the body is refused.
  if (r->status != 200) return Errorf("auth/google: HTTP {}: {}", r->status, TrimSpace(r->body));
  json a = json::parse(r->body, nullptr, false);
  if (a.is_discarded() || !a.is_object()) {
    return Error::New("parse response: answer is not a JSON object");
  }
  std::string token = Str(a, "accessToken");
  if (token.empty()) return Error::New("no accessToken in response");

  std::string connect;
  auto tokenPath = saveLogin(base, token, false, env.io, &connect);
  if (!tokenPath.ok()) return tokenPath.error();
  err << "\n✓ Signed in with Google. Token saved to " << *tokenPath << "\n"
      << "\nTo connect:\n"
      << connect;
  return {};
}

Error runLoginGoogle(const std::string& server, bool tls) {
  GoogleLoginEnv env{StdLoginIO()};
  return runLoginGoogle(server, tls, env);
}

}  // namespace nv::clientapp
