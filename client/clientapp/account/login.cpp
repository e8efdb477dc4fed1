/*
 * Signs a person in from the terminal and leaves what a later connection needs on disk. runLogin
 * settles the address, probes it, asks for e-mail and password and posts them through doLogin,
 * posting again with a code when a second factor is demanded. saveLogin then writes the token,
 * fetches the configuration and has connectCommand build the closing lines. A token that cannot be
 * saved fails the sign-in, while a missing configuration just changes the printed advice.
 * Terminal, home folder and probe come in through LoginIO; the saved terminal settings are
 * process-wide and are managed by TermGuard.
 */
#include "client/clientapp/account/login.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/clientapp/account/login_util.h"
#include "client/clientapp/account/tokenfiles.h"
#include "client/clientapp/startup/bootstrap.h"
#include "client/probe/http.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

constexpr const char* kExampleServer = "vpn.norvane.net:443";
// Bounds both the sign-in answer in doLogin and, through Collect, the configuration answer.
constexpr size_t kMaxAnswer = 1 << 20;  // an answer past this is cut, never buffered whole
constexpr auto kLoginTimeout = std::chrono::seconds(15);
constexpr long kConfigTimeoutMs = 8000;

using loginutil::Str;
using loginutil::TrimmedURL;

// A JSON true is the one value that counts: a missing key, null, 1 or the string "true" reads as
// false. The type check comes before get, which would throw on another type.
bool True(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The text must start with '<' after trimming and name a usual HTML tag within its first 512
// bytes, in either case. So a JSON string that merely mentions <html> is not taken for a page, nor
// is XML without those tags.
bool LooksLikeHTML(std::string_view body) {
  std::string_view t = TrimSpace(body);
  if (t.empty() || t.front() != '<') return false;
  std::string head(t.substr(0, 512));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("<html") != std::string::npos || head.find("<!doctype") != std::string::npos ||
         head.find("<head") != std::string::npos || head.find("<body") != std::string::npos;
}

// curl's write callback. Returning fewer bytes than were offered makes curl stop with a write
// error, so GetBearer gives nothing rather than half an answer. A body of exactly 1048576 bytes
// still fits; one more byte ends the transfer.
size_t Collect(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<std::string*>(p);
  if (s->size() + size * n > kMaxAnswer) return 0;
  s->append(data, size * n);
  return size * n;
}

// GET with a bearer token; the status and body, or nothing on a transport failure.
std::optional<std::pair<long, std::string>> GetBearer(const std::string& url,
                                                      const std::string& token) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return std::nullopt;
  std::string auth = "Authorization: Bearer " + token;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr(
      curl_slist_append(nullptr, auth.c_str()), curl_slist_free_all);
  std::string body;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // curl keeps a pointer to the header list, not a copy, so hdr has to live until the transfer is
  // over.
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, hdr.get());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, kConfigTimeoutMs);
  // Keeps curl from using signals for its timeouts, as signal handling belongs to the whole
  // process.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  if (const char* ca = probe::CABundleOverride()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  // An HTTP error such as 404 still counts as CURLE_OK here, so the caller has to look at the
  // status. Redirects are not followed by default, so a 302 also comes back as it is.
  if (curl_easy_perform(c.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return std::make_pair(status, body);
}

// The terminal's settings from before the password prompt, put back by a signal that ends the
// process while echo is off: the shell the person returns to would otherwise show nothing they
// type. Only async-signal-safe calls in the handler.
termios gTermBefore{};
// Tells the handler that gTermBefore holds real settings. The type is one that a signal handler
// may read while the main code writes it.
volatile sig_atomic_t gTermChanged = 0;

// TermGuard walks this list to install its handlers and again to put the old ones back; saved_
// uses the same indexes.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreTermAndEnd(int sig) {
  if (gTermChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &gTermBefore);
  // The signal's own default action then ends the process, so whoever waits for it sees the
  // signal as before.
  struct sigaction dfl {};
  // The signal stays blocked while its own handler runs, so the one raised below waits and takes
  // effect when this function returns. Without the default action set first, it would land in this
  // handler again.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// While it lives, the signals that would end the process put the terminal back first. A signal
// that was ignored (nohup) stays ignored.
class TermGuard {
 public:
  // The order counts: settings first, then the flag, then the handlers, so a handler cannot run
  // before there is something to restore. The settings live in globals, so two guards must not
  // overlap.
  explicit TermGuard(const termios& before) {
    gTermBefore = before;
    gTermChanged = 1;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction now {};
      ::sigaction(kEndingSignals[i], nullptr, &now);
      // Kept for ignored signals too, so the destructor can put back the whole list without
      // telling them apart.
      saved_[i] = now;
      if (now.sa_handler == SIG_IGN) continue;
      struct sigaction act {};
      // The full mask below holds other signals off while the handler works, so a second Ctrl-C
      // cannot cut the restore short.
      act.sa_handler = RestoreTermAndEnd;
      ::sigfillset(&act.sa_mask);
      ::sigaction(kEndingSignals[i], &act, nullptr);
    }
  }
  // The reverse of the constructor: the terminal is restored while the handlers are still in
  // place, so a signal in between still finds one that knows the old settings.
  ~TermGuard() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gTermBefore);
    gTermChanged = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &saved_[i], nullptr);
    }
  }
  // A copy would restore the terminal and the signal actions a second time when its own life ends.
  TermGuard(const TermGuard&) = delete;
  TermGuard& operator=(const TermGuard&) = delete;

 private:
  struct sigaction saved_[std::size(kEndingSignals)] {};
};

// A line from the terminal on standard input with echo off; fails when it is no terminal.
// Echo goes off before the prompt shows, so nothing typed after it is echoed, and the switch
// keeps what is already typed: a password typed (or pasted) ahead is read, not thrown away.
Result<std::string> ReadPasswordTTY(const std::string& prompt, std::ostream& out) {
  termios old{};
  if (tcgetattr(STDIN_FILENO, &old) != 0) {
    out << prompt << std::flush;
    if (errno != ENOTTY) {
      std::string text = std::strerror(errno);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
      return Error::New(text);
    }
    // Piped in (a script, a password manager): the next whole line is the password. The same
    // stream the e-mail came from, so nothing it read ahead is lost.
    std::string line;
    // Success here covers an empty line as well, which is returned as an empty password; the error
    // is for input that has already ended.
    if (!std::getline(std::cin, line)) {
      // Clears the end-of-input state, so that std::cin is not left failed for whoever reads it
      // next.
      std::cin.clear();
      return Error::New(
          "standard input is not a terminal and holds no password line: type it at a terminal "
          "or pipe it in after the e-mail line");
    }
    // Input with CRLF line ends leaves the carriage return on the line, and it would otherwise
    // become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  termios quiet = old;
  // Only echo is switched off. Line mode stays on, so the person can still correct with backspace,
  // and so do the signal keys, whose Ctrl-C then goes through TermGuard's handler.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  std::string line;
  Error err;
  {
    TermGuard guard(old);  // before echo goes off: no moment without the way back
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return Error::FromErrno("tcsetattr", errno);
    out << prompt << std::flush;
    char ch;
    for (;;) {
      // Reads the descriptor one byte at a time, so that whatever follows the line feed stays
      // there for the next reader.
      ssize_t n = ::read(STDIN_FILENO, &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::FromErrno("read", errno);
        break;
      }
      // End of input closes the line just as a line feed does: what was typed so far is returned,
      // even if that is nothing. The zero count is tested first because ch is not set then.
      if (n == 0 || ch == '\n') break;
      line.push_back(ch);
    }
  }
  // The guard's block has ended by now, so echo is back before either the error or the password is
  // returned.
  if (err) return err;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An empty HOME is refused like an unset one: saveLogin appends "/.config/norvane-tunnel", which
// would otherwise land at the file system root.
Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Error::New("$HOME is not defined");
  return std::string(h);
}

// Creates dir and its missing parents with mode 0700.
Error MkdirAll(const std::string& dir) {
  // Starting at 1 skips a leading slash, so "/a/b" makes "/a" and then "/a/b". Parts that already
  // exist are accepted and keep their mode.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir " + part, errno);
    }
  }
  struct stat st {};
  // EEXIST is also the answer when a plain file has the name, so the last word on whether dir is a
  // directory belongs to stat.
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("mkdir " + dir + ": not a directory");
  return {};
}

// Joins with single spaces inside brackets: the entries a and b give "[a b]", and no entries give
// "[]".
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// "connect to server: %w", with what to change for the ways a first try commonly fails.
Error connectFailure(const std::string& url, const Error& err) {
  std::string m = err.Message();
  std::string hint;
  // The first letter is left out so that both "Empty reply" and "empty reply" match. The hint to
  // add -tls makes sense just for a URL that was tried in clear.
  if (url.rfind("http://", 0) == 0 && m.find("mpty reply from server") != std::string::npos) {
    hint = " (the service may speak only HTTPS: add -tls)";
  } else if (m.find("SSL certificate problem") != std::string::npos) {
    hint = " (a service with a certificate of its own CA: set SSL_CERT_FILE to that CA's file)";
  } else if (m.find("SSL_ERROR_SYSCALL") != std::string::npos ||
             m.find("wrong version number") != std::string::npos ||
             m.find("unexpected eof") != std::string::npos) {
    hint =
        " (the address took the connection but does not answer HTTPS: is it the tunnel "
        "server? -server names the service's API here, e.g. " +
        std::string(kExampleServer) + ")";
  }
  return Error::WithCause("connect to server: " + m + hint, err);
}

// Whether anything answers HTTP(S) at the login URL at all: a service that cannot be reached,
// or not in the scheme chosen, is said before anyone types a password. What it answers is left
// to the sign-in itself.
Error checkService(const std::string& url) {
  auto r = probe::HTTPClient(kLoginTimeout).Get(url, 4096);
  if (!r.ok()) return connectFailure(url, r.error());
  return {};
}

}  // namespace

// One shared error, made on first use. runLogin recognises it with Is, so this outcome of doLogin
// means "ask for a code" and not "failed".
const Error& requires2FAError() {
  static const Error& e = Error::Sentinel("2FA required");
  return e;
}

LoginIO StdLoginIO() {
  // The values are matched to LoginIO's members by position, so their order must follow the
  // struct. Prompts go to standard error, which leaves standard output free of them.
  return LoginIO{&std::cin, &std::cerr, ReadPasswordTTY, HomeDir, checkService};
}

std::string loginBaseURL(const std::string& server, bool tls) {
  std::string_view rest = server;
  bool askedTLS = tls;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    askedTLS = true;
  }
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  // The password and the token travel in this request: only a service on this machine may be
  // spoken to in clear.
  bool plain = !askedTLS && IsLoopbackURLHost(rest);
  return (plain ? "http://" : "https://") + std::string(rest);
}

bool IsLoopbackURLHost(std::string_view hostPortPath) {
  std::string_view hp = hostPortPath.substr(0, hostPortPath.find_first_of("/?#"));
  std::string host(hp);
  if (hp.starts_with("[")) {
    // An IPv6 address has colons of its own, so inside brackets the end is found by the bracket
    // and not by the last colon.
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hp.substr(0, colon));
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string serviceURLWarning(const std::string& baseURL) {
  if (!baseURL.starts_with("http://")) return "";
  return "Warning: plain HTTP (no TLS) to " + baseURL.substr(7) +
         ": allowed only because it is this machine\n";
}

// Empty text becomes '' so that it still counts as a word. Inside single quotes a quote cannot be
// escaped, so it closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  // The NUL test is needed because strchr also finds the end of its own string, which would let a
  // NUL byte pass as a plain character.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("._:/@%+=,-", c) != nullptr);
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Builds text to show, and runs nothing. Values from the service pass through shellQuote, since
// the person is expected to paste the result into a shell.
std::string connectCommand(const std::optional<vpnConfig>& cfg, const std::string& tokenPath,
                           const std::string& cfgPath) {
  std::string tokenIn = " -token-in " + shellQuote(tokenPath);
  // With no saved configuration there is no key file to read, so the person gets a template to
  // fill in, with the token path already in place.
  if (!cfg) {
    return "  (the VPN configuration could not be fetched: the tunnel server and key come from "
           "your provider)\n  NV_KEY=<64 hex digits> nv-client -server <tunnel server>" +
           tokenIn + "\n";
  }
  std::string args;
  // A missing list and an empty one are treated alike here: no server option, and a note after the
  // command.
  const std::vector<std::string> servers = cfg->Servers.value_or(std::vector<std::string>{});
  if (servers.size() == 1) {
    args += " -server " + shellQuote(servers[0]);
  } else if (servers.size() > 1) {
    // Several servers become one comma-separated word: a:443 and b:443 give -servers a:443,b:443.
    std::string list;
    for (const auto& sv : servers) list += (list.empty() ? "" : ",") + sv;
    args += " -servers " + shellQuote(list);
  }
  // The values "tcp", "/" and "none" are left out, here and below, to keep the command short. The
  // path is printed just for the ws transport.
  if (!cfg->Transport.empty() && cfg->Transport != "tcp") {
    args += " -transport " + shellQuote(cfg->Transport);
  }
  if (cfg->Transport == "ws" && !cfg->WSPath.empty() && cfg->WSPath != "/") {
    args += " -ws-path " + shellQuote(cfg->WSPath);
  }
  bool reality = cfg->Transport == "reality";
  // REALITY carries its own TLS: -tls has no effect on it.
  if (cfg->TLS && !reality) args += " -tls";
  if (!cfg->Obfs.empty() && cfg->Obfs != "none") args += " -obfs " + shellQuote(cfg->Obfs);
  if (reality) {
    // The pairs point into cfg instead of copying from it, which is fine as they are used up in
    // the loop below.
    const std::pair<const char*, const std::string*> opts[] = {
        {"-reality-public-key", &cfg->RealityPublicKey},
        {"-reality-short-id", &cfg->RealityShortID},
        {"-reality-server-name", &cfg->RealityServerName},
        {"-reality-fingerprint", &cfg->RealityFingerprint}};
    for (const auto& [flag, value] : opts) {
      if (!value->empty()) args += std::string(" ") + flag + " " + shellQuote(*value);
    }
  }
  // The key stays off the command line (every user sees it in ps) and off the screen: the
  // shell reads it from the saved file into the environment of this one command.
  std::string out = "  NV_KEY=\"$(sed -n 's/^  \"key\": \"\\([0-9a-fA-F]*\\)\",$/\\1/p' " +
                    shellQuote(cfgPath) + ")\" \\\n    nv-client" + args + tokenIn + "\n";
  if (servers.empty()) {
    out +=
        "  (the service named no tunnel server: add -server with the address your provider "
        "gave)\n";
  }
  // The command is still printed with the options that are known; this note says which ones the
  // person has to add. The short id is not required for the command to count as complete.
  if (reality && (cfg->RealityPublicKey.empty() || cfg->RealityServerName.empty())) {
    out +=
        "  (the service named no REALITY public key or server name: add -reality-public-key, "
        "-reality-short-id and -reality-server-name as your provider gave them)\n";
  }
  return out;
}

std::string prompt(const std::string& label, LoginIO& io) {
  *io.err << label << std::flush;
  std::string line;
  // End of input and a blank line both give "", so a caller cannot tell them apart.
  if (!std::getline(*io.in, line)) return "";
  std::string_view t = TrimSpace(line);
  size_t end = 0;
  while (end < t.size() && !TrimSpace(t.substr(end, 1)).empty()) ++end;
  return std::string(t.substr(0, end));
}

// Used for both steps of a sign-in. The first call has no code and no session id, and these fields
// are then left out of the body; the second repeats e-mail and password with both added.
Result<std::string> doLogin(const std::string& url, const std::string& email,
                            const std::string& password, const std::string& totp,
                            const std::string& sessionID, std::string* sessionIDOut) {
  json body = json::object();  // keys come out sorted
  body["apiKey"] = AuthAPIKey();
  body["email"] = email;
  body["password"] = password;
  if (!sessionID.empty()) body["sessionId"] = sessionID;
  if (!totp.empty()) body["totpCode"] = totp;
  auto r = probe::HTTPClient(kLoginTimeout).Post(url, "application/json", body.dump(), kMaxAnswer);
  if (!r.ok()) return connectFailure(url, r.error());
  // With a code, the password has already passed: the service turns the code down.
  if (r->status == 401 && !totp.empty()) return Error::New("invalid or expired authenticator code");
  if (r->status == 401) return Error::New("invalid email or password");
  // A web page in place of the service's answer: its text says nothing to the person, the
  // address is what to change.
  const bool page = LooksLikeHTML(r->body);
  const std::string pageHint = "an HTML page, not the service's answer: -server names a web "
                               "site rather than the service's API";
  // Status 401 was dealt with above, so this covers the other failures. A web page is replaced by
  // the hint, while any other body is shown trimmed.
  if (r->status < 200 || r->status > 299) {
    if (page) return Errorf("server returned HTTP {}: {}", r->status, pageHint);
    return Errorf("server returned HTTP {}: {}", r->status, TrimSpace(r->body));
  }
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception, which the checks below turn into an error.
  json ans = json::parse(r->body, nullptr, false);
  if (ans.is_discarded() && page) return Error::New("parse response: " + pageHint);
  if (ans.is_discarded()) return Error::New("parse response: invalid JSON");
  if (!ans.is_object()) return Error::New("parse response: answer is not a JSON object");
  // These two answers are tested before the token, because otherwise one that came without a token
  // would be reported as a missing token.
  if (True(ans, "requiresApproval")) return Error::New("account is pending admin approval");
  if (True(ans, "requires2FA")) {
    // Handed out before the return because the error itself does not carry it; runLogin sends it
    // back with the code.
    if (sessionIDOut != nullptr) *sessionIDOut = Str(ans, "sessionId");
    return requires2FAError();
  }
  std::string token = Str(ans, "accessToken");
  if (token.empty()) return Error::New("server did not return an access token");
  return token;
}

// Does not say why it failed: saveLogin treats a refused request, a broken answer and a wrongly
// typed field the same way.
std::optional<vpnConfig> fetchVPNConfig(const std::string& baseURL, const std::string& token) {
  auto r = GetBearer(TrimmedURL(baseURL) + "/config", token);
  if (!r || r->first != 200) return std::nullopt;
  json a = json::parse(r->second, nullptr, false);
  if (a.is_discarded() || !a.is_object()) return std::nullopt;
  // A field may be missing or null, but one of the wrong type rejects the whole answer: "tls":
  // null passes and reads as false, "tls": "yes" gives nothing. The second argument is the json
  // member function that tests the type.
  auto typed = [&](const char* k, bool (json::*is)() const noexcept) {
    auto it = a.find(k);
    return it == a.end() || it->is_null() || ((*it).*is)();
  };
  if (!typed("servers", &json::is_array) || !typed("key", &json::is_string) ||
      !typed("transport", &json::is_string) || !typed("ws_path", &json::is_string) ||
      !typed("tls", &json::is_boolean) || !typed("discovery_url", &json::is_string) ||
      !typed("report_url", &json::is_string) || !typed("obfs", &json::is_string) ||
      !typed("reality_public_key", &json::is_string) ||
      !typed("reality_short_id", &json::is_string) ||
      !typed("reality_server_name", &json::is_string) ||
      !typed("reality_fingerprint", &json::is_string)) {
    return std::nullopt;
  }
  vpnConfig c;
  if (auto it = a.find("servers"); it != a.end() && it->is_array()) {
    // An empty array is kept as an empty list, apart from a missing one: vpnConfigJSON writes []
    // for the first and null for the second.
    c.Servers.emplace();
    for (const auto& s : *it) {
      // One entry that is not a string drops the whole configuration, not just that entry.
      if (!s.is_string()) return std::nullopt;
      c.Servers->push_back(s.get<std::string>());
    }
  }
  c.Key = Str(a, "key");
  c.Transport = Str(a, "transport");
  c.WSPath = Str(a, "ws_path");
  c.TLS = True(a, "tls");
  c.DiscoveryURL = Str(a, "discovery_url");
  c.ReportURL = Str(a, "report_url");
  c.Obfs = Str(a, "obfs");
  c.RealityPublicKey = Str(a, "reality_public_key");
  c.RealityShortID = Str(a, "reality_short_id");
  c.RealityServerName = Str(a, "reality_server_name");
  c.RealityFingerprint = Str(a, "reality_fingerprint");
  return c;
}

std::string vpnConfigJSON(const vpnConfig& c) {
  // The ordered type keeps fields in the order they are set here; plain json would sort them by
  // name.
  nlohmann::ordered_json o;
  o["servers"] = c.Servers ? nlohmann::ordered_json(*c.Servers) : nlohmann::ordered_json(nullptr);
  // The sed in connectCommand reads this line from the saved file. It expects two spaces of
  // indent, one space after the colon and a comma at the end, so key must not become the last
  // field and the indent of 2 below must stay.
  o["key"] = c.Key;
  o["transport"] = c.Transport;
  o["ws_path"] = c.WSPath;
  o["tls"] = c.TLS;
  if (!c.DiscoveryURL.empty()) o["discovery_url"] = c.DiscoveryURL;
  if (!c.ReportURL.empty()) o["report_url"] = c.ReportURL;
  if (!c.Obfs.empty()) o["obfs"] = c.Obfs;
  if (!c.RealityPublicKey.empty()) o["reality_public_key"] = c.RealityPublicKey;
  if (!c.RealityShortID.empty()) o["reality_short_id"] = c.RealityShortID;
  if (!c.RealityServerName.empty()) o["reality_server_name"] = c.RealityServerName;
  if (!c.RealityFingerprint.empty()) o["reality_fingerprint"] = c.RealityFingerprint;
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw on
  // them.
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The token is written first, since it is what the sign-in was for: a failure up to that point is
// returned, and one after it is not.
Result<std::string> saveLogin(const std::string& baseURL, const std::string& token,
                              bool listServers, LoginIO& io, std::string* connect) {
  auto home = io.homeDir();
  if (!home.ok()) return Error::Wrap("home dir", home.error());
  std::string dir = *home + "/.config/norvane-tunnel";
  if (Error e = MkdirAll(dir)) return Error::Wrap("mkdir", e);
  std::string tokenPath = dir + "/token";
  if (Error e = writeTokenFile(tokenPath, token + "\n")) return Error::Wrap("write token", e);

  *io.err << "\nFetching VPN config…\n";
  std::string cfgPath = dir + "/vpn-config.json";
  std::optional<vpnConfig> saved;
  if (auto cfg = fetchVPNConfig(baseURL, token)) {
    // An Error tests true when it holds a failure, so this branch runs when the file was written.
    if (!writeTokenFile(cfgPath, vpnConfigJSON(*cfg))) {
      *io.err << "✓ VPN config saved to " << cfgPath << "\n";
      if (listServers && cfg->Servers && !cfg->Servers->empty()) {
        *io.err << "  Servers: " << ListText(*cfg->Servers) << "\n";
      }
      // Set only once the file is on disk, because the command built from it reads the key from
      // that file. A configuration that was fetched but not written gets the same advice as none.
      saved = std::move(cfg);
    }
  }
  if (connect != nullptr) *connect = connectCommand(saved, tokenPath, cfgPath);
  return tokenPath;
}

// The address is settled and probed before any prompt, and errors are wrapped with the step they
// came from. The token is saved after the last doLogin has succeeded, so a failed sign-in leaves
// the stored files alone.
Error runLogin(const std::string& server, bool tls, LoginIO& io) {
  if (server.empty()) {
    return Errorf("login: -server is required (e.g. -server {})", kExampleServer);
  }
  std::string base = loginBaseURL(server, tls);
  std::string url = TrimmedURL(base) + "/auth/login";
  *io.err << "Signing in to " << server << "\n\n" << serviceURLWarning(base);
  // An empty function would throw when called, and LoginIO allows it to be left unset.
  if (io.checkService) {
    if (Error e = io.checkService(url)) return Error::Wrap("login", e);
  }
  std::string email = prompt("Email: ", io);
  auto password = io.readPassword("Password: ", *io.err);
  *io.err << "\n";
  if (!password.ok()) return Error::Wrap("read password", password.error());

  std::string sessionID;
  auto token = doLogin(url, email, *password, "", "", &sessionID);
  if (!token.ok() && token.error().Is(requires2FAError())) {
    *io.err << "Two-factor authentication required.\n";
    std::string code = prompt("Authenticator code: ", io);
    // An empty code has to stop here: doLogin would leave it out of the body and so send the first
    // step again in place of the second.
    if (code.empty()) {
      return Error::New(
          "2FA login: no authenticator code was entered: run -login again and type the code "
          "your authenticator app shows");
    }
    // No place for a session id is passed this time, so a second demand for a code is reported as
    // an error and not asked again.
    token = doLogin(url, email, *password, code, sessionID);
    if (!token.ok()) return Error::Wrap("2FA login", token.error());
  } else if (!token.ok()) {
    return Error::Wrap("login", token.error());
  }

  std::string connect;
  auto tokenPath = saveLogin(base, *token, true, io, &connect);
  // A configuration that could not be fetched does not reach this point as an error; it shows up
  // in the text of connect.
  if (!tokenPath.ok()) return tokenPath.error();
  *io.err << "\n✓ Signed in. Token saved to " << *tokenPath << "\n"
          << "\nTo connect:\n"
          << connect;
  return {};
}

Error runLogin(const std::string& server, bool tls) {
  LoginIO io = StdLoginIO();
  return runLogin(server, tls, io);
}

}  // namespace nv::clientapp
