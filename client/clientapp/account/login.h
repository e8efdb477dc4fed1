// -login: signs a person in to the account service from a terminal (e-mail, password, second
// factor), keeps the access token and the VPN configuration in the user's folder and prints how
// to connect. -login-google shares the files, the configuration fetch and the closing lines.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace nv::clientapp {

// The account service's GET /config answer as it is kept on disk.
struct vpnConfig {
  std::optional<std::vector<std::string>> Servers;  // nullopt: the answer had none
  std::string Key, Transport, WSPath;
  bool TLS = false;
  std::string DiscoveryURL, ReportURL;
};

// Its text is "2FA required"; doLogin hands the answer's session id out beside it.
const Error& requires2FAError();

// The terminal and the home folder the login modes use; tests replace them.
struct LoginIO {
  std::istream* in;
  std::ostream* err;
  // Reads a line from the terminal without echo.
  std::function<Result<std::string>()> readPassword;
  std::function<Result<std::string>()> homeDir;
};
LoginIO StdLoginIO();

// "http(s)://" + server without its own scheme; only tls chooses the scheme.
std::string loginBaseURL(const std::string& server, bool tls);

// Writes label to io.err and returns the first word of the next line of io.in ("" on failure).
std::string prompt(const std::string& label, LoginIO& io);

// POSTs the sign-in to url; returns the access token. On requires2FAError, *sessionID (if
// given) receives the answer's session id.
Result<std::string> doLogin(const std::string& url, const std::string& email,
                            const std::string& password, const std::string& totp,
                            const std::string& sessionID, std::string* sessionIDOut = nullptr);

// GET /config with the bearer token; nothing on any failure.
std::optional<vpnConfig> fetchVPNConfig(const std::string& baseURL, const std::string& token);

// The configuration as saved: indented JSON, fields in their fixed order, no final line feed.
std::string vpnConfigJSON(const vpnConfig& c);

// Saves the token and, best effort, the configuration; writes the lines of both login modes.
// Returns the token file's path.
Result<std::string> saveLogin(const std::string& baseURL, const std::string& token,
                              bool listServers, LoginIO& io);

Error runLogin(const std::string& server, bool tls, LoginIO& io);
Error runLogin(const std::string& server, bool tls);

}  // namespace nv::clientapp
