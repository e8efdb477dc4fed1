// -login-google: an OAuth authorization-code sign-in with PKCE. The code comes back to a
// one-time listener on 127.0.0.1; the account service exchanges it for the ID token (the client
// holds no client secret), and the rest is the terminal login's saving and closing lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "client/clientapp/account/login.h"
#include "common/error.h"
#include "common/rt/time.h"

namespace nv::clientapp {

// GOOGLE_CLIENT_ID (trimmed) when set and not empty, else the trimmed content of
// <home>/.config/norvane-tunnel/google-client-id, else "".
std::string googleClientID(const std::string& home);
std::string pkceVerifier();                              // 43 base64url characters
std::string pkceChallenge(const std::string& verifier);  // S256 of the verifier
std::string randomHex(size_t n);                         // n random bytes, lower-case hex

// Starts `open <url>` and does not wait for it; a failure is ignored.
void openBrowser(const std::string& url);

// Has the account service trade the authorization code for the ID token.
Result<std::string> exchangeGoogleCode(const std::string& base, const std::string& code,
                                       const std::string& clientID, const std::string& verifier,
                                       const std::string& redirectURI);

// What a run needs besides the flags; tests replace the pieces.
struct GoogleLoginEnv {
  LoginIO io;
  std::string authEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  std::function<void(const std::string&)> openBrowser = clientapp::openBrowser;
  Duration callbackWait = std::chrono::seconds(180);
};

Error runLoginGoogle(const std::string& server, bool tls, GoogleLoginEnv& env);
Error runLoginGoogle(const std::string& server, bool tls);

}  // namespace nv::clientapp
