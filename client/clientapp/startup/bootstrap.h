// The one-shot sign-in relay of -auth-bootstrap: sign-in and configuration fetch carried as
// plain HTTP/1.1 over fresh connections of the tunnel's own transport, which an ordinary HTTP
// client cannot dial (REALITY).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/transport/transport.h"
#include "common/error.h"

namespace nv::clientconfig {

// One private network the account may join. Owner never travels in JSON.
struct NetworkOption {
  std::string ID, Name, Kind;
  int64_t Owner = 0;
};

}  // namespace nv::clientconfig

namespace nv::clientapp {

struct AuthBootstrapRequest {
  std::string Email, Password, TOTPCode, SessionID, Token;
  bool Register = false;
  std::string FirstName, LastName, GoogleCredential, DeviceKey;
  bool V2 = false;
  std::string DeviceName, Platform, AppVersion;
};

struct AuthBootstrapResult {
  std::string AccessToken;
  int64_t UserID = 0;
  bool KeyFirst = false;
  bool Requires2FA = false;
  std::string SessionID;
  bool RequiresApproval = false;
  std::string Message;
  std::vector<std::string> Servers;
  std::string Key, Transport, Obfs, WSPath;
  bool TLS = false;
  std::string DiscoveryURL, ReportURL;
  bool IsAdmin = false;
  std::vector<clientconfig::NetworkOption> Networks;
  std::string FleetConsoleURL, UpdateBaseURL;
};

// Header names are kept in their canonical form ("X-Norvane-Time").
using HeaderMap = std::map<std::string, std::string>;

struct BootstrapAnswer {
  int status = 0;
  std::string body;
  HeaderMap headers;
};

// One request over a new transport connection, bounded by 20 s after the dial. Any status is
// a successful exchange; the caller judges it.
Result<BootstrapAnswer> bootstrapHTTPHeaders(transport::Transport& tr, const std::string& addr,
                                             const std::string& method, const std::string& path,
                                             const HeaderMap& headers,
                                             const std::optional<std::string>& body);

Result<AuthBootstrapResult> AuthBootstrap(transport::Transport& tr, const std::string& addr,
                                          const AuthBootstrapRequest& req);

// The device-key form ("v2"): binds the key, then fetches the configuration signed with it.
// sleep is the pause between configuration attempts (tests pass a recorder).
Result<AuthBootstrapResult> authBootstrapV2(
    transport::Transport& tr, const std::string& addr, const AuthBootstrapRequest& req,
    const std::function<void(std::chrono::seconds)>& sleep = nullptr);

// Copies a configuration answer into r; false (and r untouched) when it does not decode.
bool DecodeConfig(const std::string& body, AuthBootstrapResult& r);

// Reads one JSON request from in, writes one JSON line (result or {"error":...}) to out.
Error runAuthBootstrap(transport::Transport& tr, const std::string& addr, std::istream& in,
                       std::ostream& out);

// Exposed for tests: the request decoder and the result encoder.
Result<AuthBootstrapRequest> DecodeAuthBootstrapRequest(std::istream& in);
std::string EncodeAuthBootstrapResult(const AuthBootstrapResult& r);

// "Content-Length" from "content-length"; names with characters outside a token stay as they
// are.
std::string CanonicalHeaderKey(std::string_view name);

// The auth API key every sign-in body carries: NORVANE_AUTH_API_KEY, else the build's default.
std::string AuthAPIKey();

}  // namespace nv::clientapp
