// The token sign-in of the sign-in relay and its configuration fetch.
#include "client/clientapp/startup/bootstrap.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "client/auth/devicekey.h"
#include "client/jsonout/jsonout.h"
#include "client/clientapp/startup/services.h"
#include "common/strings.h"

// The application builds in the same value; a build for another service overrides it.
#ifndef NV_AUTH_API_KEY
#define NV_AUTH_API_KEY "00000000-0000-0000-0000-000000000000"
#endif

namespace nv::clientapp {
namespace {

using json = nlohmann::json;

// The false argument turns off exceptions: a body that does not parse comes back discarded and is
// replaced by the fallback.
json ParseOr(const std::string& body, json fallback) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// Only a JSON true counts; a missing key, null, 1 or "true" reads as false.
bool Flag(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A missing key or a value of another type reads as an empty string, which is how the sign-ins
// notice an absent accessToken.
std::string Text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

Error StatusError(const BootstrapAnswer& a) {
  return Errorf("server returned HTTP {}: {}", a.status, TrimSpace(a.body));
}

// The answer's "error" text when it has one, else the status line.
Error AnswerError(const BootstrapAnswer& a) {
  std::string msg = Text(ParseOr(a.body, json::object()), "error");
  return msg.empty() ? StatusError(a) : Error::New(msg);
}

const Error& NoToken() {
  static const Error& e = Error::Sentinel("server did not return an access token");
  return e;
}

Result<BootstrapAnswer> Post(transport::Transport& tr, const std::string& addr,
                             const std::string& path, const jsonout::JsonOut& body) {
  return bootstrapHTTPHeaders(tr, addr, "POST", path, {}, body.Text());
}

// An answer that is not a JSON object fails with the decoder's error.
Result<json> ObjectOf(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return Error::New(body.empty() ? "unexpected end of JSON input"
                                   : "invalid character in JSON input");
  }
  // null passes like an empty object: Text and Flag then find nothing in it, so a sign-in answered
  // with null ends in NoToken.
  if (!j.is_object() && !j.is_null()) return Error::New("json: cannot unmarshal into an object");
  return j;
}

// Result of a sign-in: a token, or a result to return at once.
struct SignIn {
  std::string token;
  // When set, token is empty and AuthBootstrap returns this result without fetching a
  // configuration.
  std::optional<AuthBootstrapResult> early;
};

// Exchanges the Google credential for an access token. The status is judged before the body is
// parsed, so a refusal with a non-JSON body is still reported by its status.
Result<SignIn> Google(transport::Transport& tr, const std::string& addr,
                      const AuthBootstrapRequest& req) {
  jsonout::JsonOut b;
  b.BeginObject().Key("apiKey").String(AuthAPIKey());
  b.Key("credential").String(req.GoogleCredential).EndObject();
  auto a = Post(tr, addr, "/auth/google", b);
  if (!a.ok()) return Error::Wrap("google", a.error());
  if (!Is2xx(a->status)) return AnswerError(*a);
  auto j = ObjectOf(a->body);
  if (!j.ok()) return Error::Wrap("parse google response", j.error());
  SignIn s{Text(*j, "accessToken"), std::nullopt};
  if (s.token.empty()) return NoToken();
  return s;
}

// Creates the account and gives its token, or an early result when it must first be approved. An
// approval answer is not an error here, unlike in Login.
Result<SignIn> Register(transport::Transport& tr, const std::string& addr,
                        const AuthBootstrapRequest& req) {
  jsonout::JsonOut b;
  b.BeginObject().Key("apiKey").String(AuthAPIKey()).Key("email").String(req.Email);
  if (!req.FirstName.empty()) b.Key("firstName").String(req.FirstName);
  if (!req.LastName.empty()) b.Key("lastName").String(req.LastName);
  b.Key("password").String(req.Password).EndObject();
  auto a = Post(tr, addr, "/auth/register", b);
  if (!a.ok()) return Error::Wrap("register", a.error());
  // Parsed leniently: a 2xx answer that is not JSON ends in NoToken rather than in a parse error
  // as in Google and Login.
  json j = ParseOr(a->body, json::object());
  if (!Is2xx(a->status)) return AnswerError(*a);
  if (Flag(j, "requiresApproval")) {
    AuthBootstrapResult r;
    r.RequiresApproval = true;
    r.Message = Text(j, "message");
    return SignIn{"", r};
  }
  SignIn s{Text(j, "accessToken"), std::nullopt};
  if (s.token.empty()) return NoToken();
  return s;
}

// May take two rounds: a requires2FA answer returns early with the sessionId, so that a second
// request can carry it together with the totpCode.
Result<SignIn> Login(transport::Transport& tr, const std::string& addr,
                     const AuthBootstrapRequest& req) {
  jsonout::JsonOut b;
  b.BeginObject().Key("apiKey").String(AuthAPIKey()).Key("email").String(req.Email);
  b.Key("password").String(req.Password);
  if (!req.SessionID.empty()) b.Key("sessionId").String(req.SessionID);
  if (!req.TOTPCode.empty()) b.Key("totpCode").String(req.TOTPCode);
  b.EndObject();
  auto a = Post(tr, addr, "/auth/login", b);
  if (!a.ok()) return Error::Wrap("login", a.error());
  if (a->status == 401) return Error::New("invalid email or password");
  if (!Is2xx(a->status)) return StatusError(*a);
  auto j = ObjectOf(a->body);
  if (!j.ok()) return Error::Wrap("parse login response", j.error());
  if (Flag(*j, "requiresApproval")) return Error::New("account is pending admin approval");
  if (Flag(*j, "requires2FA")) {
    AuthBootstrapResult r;
    r.Requires2FA = true;
    r.SessionID = Text(*j, "sessionId");
    return SignIn{"", r};
  }
  SignIn s{Text(*j, "accessToken"), std::nullopt};
  if (s.token.empty()) return NoToken();
  return s;
}

}  // namespace

// Every present key must have its type (null counts as absent), else nothing is copied.
bool DecodeConfig(const std::string& body, AuthBootstrapResult& r) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;
  // Works on a copy so that a wrong type found late discards the earlier fields too; starting from
  // r keeps AccessToken and whatever the answer omits.
  AuthBootstrapResult c = r;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* k, bool& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto servers = [&]() {
    auto it = j.find("servers");
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    // A present array replaces the earlier list, even with an empty one; an absent or null key
    // keeps it.
    c.Servers.clear();
    for (const auto& s : *it) {
      if (s.is_null()) {
        // A null element becomes an empty string and keeps its place, so ["a",null] gives two
        // servers.
        c.Servers.emplace_back();
        continue;
      }
      if (!s.is_string()) return false;
      c.Servers.push_back(s.get<std::string>());
    }
    return true;
  };
  auto networks = [&]() {
    auto it = j.find("networks");
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    c.Networks.clear();
    for (const auto& n : *it) {
      clientconfig::NetworkOption o;
      if (!n.is_null()) {
        if (!n.is_object()) return false;
        for (auto [k, field] : {std::pair{"id", &o.ID}, {"name", &o.Name}, {"kind", &o.Kind}}) {
          auto f = n.find(k);
          if (f == n.end() || f->is_null()) continue;
          if (!f->is_string()) return false;
          *field = f->get<std::string>();
        }
      }
      c.Networks.push_back(std::move(o));
    }
    return true;
  };
  bool ok = servers() && str("key", c.Key) && str("transport", c.Transport) &&
            str("obfs", c.Obfs) && str("ws_path", c.WSPath) && flag("tls", c.TLS) &&
            str("discovery_url", c.DiscoveryURL) && str("report_url", c.ReportURL) &&
            flag("is_admin", c.IsAdmin) && networks() &&
            str("fleet_console_url", c.FleetConsoleURL) && str("update_base_url", c.UpdateBaseURL);
  if (ok) r = std::move(c);
  return ok;
}

namespace {

// Whole-string decimal parse: "", " 5", "5s" and a number past 64 bits give nullopt; "-5" is
// accepted, so the caller tests the sign.
std::optional<int64_t> ParseInt64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so it must be zero
  // beforehand.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || std::isspace((unsigned char)s[0])) return std::nullopt;
  return v;
}

// Fetches /config with the token and, when a device key is given, a signature. A failed fetch, a
// status other than 200 or an undecodable body is no error: the caller still gets the access
// token, with the configuration fields at their defaults. The exception is a 401 for a token the
// caller supplied without a usable device key.
Result<AuthBootstrapResult> FetchConfig(transport::Transport& tr, const std::string& addr,
                                        const AuthBootstrapRequest& req, const std::string& token) {
  AuthBootstrapResult r;
  r.AccessToken = token;
  HeaderMap headers{{"Authorization", "Bearer " + token}};
  std::optional<auth::PrivateKey> key;
  if (!req.DeviceKey.empty()) {
    // A key that does not parse is ignored and the request goes out unsigned.
    if (auto k = auth::ParsePrivateKeyHex(req.DeviceKey); k.ok()) key = *k;
  }
  auto sign = [&](int64_t ts) {
    // Dereferences key, so it may only be called once key is set. Assigning replaces the earlier
    // signature, which lets the retry reuse the same headers.
    headers["Norvane-Device"] = auth::SignDeviceRequest(*key, "GET", addr, "/config", ts, {});
  };
  if (key) {
    sign(std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count());
  }
  auto a = bootstrapHTTPHeaders(tr, addr, "GET", "/config", headers, std::nullopt);
  if (a.ok() && a->status == 401 && key) {
    // The service's clock disagrees with ours: sign once more with its time.
    auto it = a->headers.find("X-Norvane-Time");
    if (it != a->headers.end()) {
      // Only a positive whole number is signed; with a missing or unreadable time the 401 stands.
      if (auto ts = ParseInt64(it->second); ts && *ts > 0) {
        sign(*ts);
        a = bootstrapHTTPHeaders(tr, addr, "GET", "/config", headers, std::nullopt);
      }
    }
  }
  // A token from this call's own sign-in does not end here: its 401 returns the token without a
  // configuration.
  if (!req.Token.empty() && a.ok() && a->status == 401 && !key) {
    return Error::New("token expired or invalid");
  }
  // The result may be ignored because a failed decode leaves r with just the token.
  if (a.ok() && a->status == 200) DecodeConfig(a->body, r);
  return r;
}

}  // namespace

std::string AuthAPIKey() {
  const char* env = std::getenv("NORVANE_AUTH_API_KEY");
  // An empty variable counts as unset.
  if (env && *env) return env;
  return NV_AUTH_API_KEY;
}

// Chooses one way in: V2 goes its own path, a supplied Token skips the sign-in, then a Google
// credential outranks Register, and Login is the fallback.
Result<AuthBootstrapResult> AuthBootstrap(transport::Transport& tr, const std::string& addr,
                                          const AuthBootstrapRequest& req) {
  if (req.V2) return authBootstrapV2(tr, addr, req);
  std::string token = req.Token;
  if (token.empty()) {
    Result<SignIn> s = !req.GoogleCredential.empty() ? Google(tr, addr, req)
                       : req.Register                ? Register(tr, addr, req)
                                                     : Login(tr, addr, req);
    if (!s.ok()) return s.error();
    if (s->early) return *s->early;
    token = s->token;
  }
  return FetchConfig(tr, addr, req, token);
}

}  // namespace nv::clientapp
