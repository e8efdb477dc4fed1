// -login: signs a person in to the account service from a terminal (e-mail, password, second
// factor), keeps the access token and the VPN configuration in the user's folder and prints how
// to connect. -login-google shares the files, the configuration fetch and the closing lines.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nv::clientapp {

// The account service's GET /config answer as it is kept on disk.
struct vpnConfig {
  std::optional<std::vector<std::string>> Servers;  // nullopt: the answer had none
  std::string Key, Transport, WSPath;
  bool TLS = false;
  std::string DiscoveryURL, ReportURL;
  // What a connection needs beyond the above when the service names it; saved and printed
  // only when not empty.
  std::string Obfs, RealityPublicKey, RealityShortID, RealityServerName, RealityFingerprint;
};

// Its text is "2FA required"; doLogin hands the answer's session id out beside it.
const Error& requires2FAError();

// The terminal and the home folder the login modes use; tests replace them.
struct LoginIO {
  std::istream* in;
  std::ostream* err;
  // Writes the prompt to err and reads a line from the terminal without echo.
  std::function<Result<std::string>(const std::string& prompt, std::ostream& err)> readPassword;
  std::function<Result<std::string>()> homeDir;
  // Asks the login URL whether a service answers there at all, before any prompt (null: not
  // asked); its error is the sign-in's "connect to server: %w".
  std::function<Error(const std::string& url)> checkService;
};
LoginIO StdLoginIO();

// "https://" + server without its own scheme. Plain "http://" only to a loopback host when
// neither tls nor an "https://" server asks for TLS: the requests carry passwords and tokens.
std::string loginBaseURL(const std::string& server, bool tls);
// host[:port][/path] names this machine (127.0.0.0/8, ::1, localhost).
bool IsLoopbackURLHost(std::string_view hostPortPath);
// The line that tells a user a service is spoken to in clear ("" for https).
std::string serviceURLWarning(const std::string& baseURL);

// s as one word for a POSIX shell (single-quoted unless it is plainly safe).
std::string shellQuote(std::string_view s);
// The "To connect:" command lines after a sign-in: the servers, transport and TLS of the saved
// configuration, the token from its file and the key read from the configuration file into
// NV_KEY, so neither secret reaches the command line. cfg: what was saved by this run.
std::string connectCommand(const std::optional<vpnConfig>& cfg, const std::string& tokenPath,
                           const std::string& cfgPath);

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
// Returns the token file's path; *connect (if given) receives the "To connect:" lines.
Result<std::string> saveLogin(const std::string& baseURL, const std::string& token,
                              bool listServers, LoginIO& io, std::string* connect = nullptr);

Error runLogin(const std::string& server, bool tls, LoginIO& io);
Error runLogin(const std::string& server, bool tls);

}  // namespace nv::clientapp
