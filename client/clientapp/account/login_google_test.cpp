/*
 * Exercises the Google sign-in from its helpers up to whole runs. RunLoginGoogle drives
 * runLoginGoogle with one Flow row at a time: a FakeHTTP plays the account service, and
 * env.openBrowser plays the browser by fetching the redirect address taken from the authorization
 * URL. That fetch happens inside the call, before the run starts to wait. GOOGLE_CLIENT_ID and the
 * fatal tail belong to the whole process, so tests that set them clear them again.
 */
#include "client/clientapp/account/login_google.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/clientapp/api/api_server.h"
#include "client/clientapp/startup/run.h"
#include "client/probe/http.h"
#include "client/probe/testutil_http.h"
#include "common/test_names.h"

namespace nv::clientapp {
namespace {

using probe::testutil::FakeHTTP;

TEST(GooglePKCE, VerifierChallengeAndState) {
  // SHA-256 of "abc" (ba7816bf...15ad) in base64url without padding.
  EXPECT_EQ(pkceChallenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  std::string v = pkceVerifier();
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(v, pkceVerifier());
  std::string s = randomHex(16);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The steps build on each other: no source at all, then the file, then the variable over the file
// that still exists.
TEST(GoogleClientID, EnvironmentThenFile) {
  auto home = std::filesystem::temp_directory_path() / ("nv-gcid-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".config/norvane-tunnel");
  unsetenv("GOOGLE_CLIENT_ID");
  EXPECT_EQ(googleClientID(home.string()), "");
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is read.
  std::ofstream(home / ".config/norvane-tunnel/google-client-id") << "  file-id\n";
  EXPECT_EQ(googleClientID(home.string()), "file-id");
  setenv("GOOGLE_CLIENT_ID", " env-id \n", 1);
  EXPECT_EQ(googleClientID(home.string()), "env-id");
  setenv("GOOGLE_CLIENT_ID", "   ", 1);  // set but blank: no fall-back to the file
  EXPECT_EQ(googleClientID(home.string()), "");
  unsetenv("GOOGLE_CLIENT_ID");
  std::filesystem::remove_all(home);
}

TEST(GoogleExchange, AnswersAndTheirErrors) {
  struct Case {
    int status;
    std::string body, want;  // want: the ID token, or "!" + the error text
  } cases[] = {
      {200, R"({"idToken":"ID-1"})", "ID-1"},
      {200, R"({"idToken":""})", "!no id_token in response"},
      {200, "garbage", "!no id_token in response"},
      {501, "not here", "!google sign-in is not set up on this server"},
      {400, " bad code \n", "!HTTP 400: bad code"},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps the request count below at one.
    FakeHTTP srv([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{c.status, c.body}; });
    // The base ends in a slash; the target checked below shows that it does not double.
    auto r = exchangeGoogleCode(srv.URL("/"), "C", "CID", "V", "http://127.0.0.1:1/callback");
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/auth/google/exchange");
    // nlohmann::json keeps object keys sorted, so the body can be compared as one string.
    EXPECT_EQ(reqs[0].body, R"({"clientId":"CID","code":"C","codeVerifier":"V",)"
                            R"("redirectUri":"http://127.0.0.1:1/callback"})");
  }
}

// The value of key in the query of url.
std::string Param(const std::string& url, const std::string& key) {
  APIRequest r;
  // QueryValue undoes the escaping, so "%3A%2F%2F" in redirect_uri comes back as "://" and the
  // value can be fetched as it is. url must hold a '?', or npos + 1 wraps to 0 and the whole
  // string is taken as the query.
  r.query = url.substr(url.find('?') + 1);
  return r.QueryValue(key);
}

// One run: what browser and service send, then what must come out. The page fields are compared
// only when callback is not empty.
struct Flow {
  std::string name;
  std::string callback;  // the query the "browser" sends back; "$S" is the right state, "" none
  int exchangeStatus = 200;
  int signInStatus = 200;
  std::string wantErr;  // "" for success
  int wantPageStatus = 200;
  std::string wantPagePart;
  // Failure messages name the case instead of dumping its bytes.
  friend void PrintTo(const Flow& f, std::ostream* os) { *os << f.name; }
};

class RunLoginGoogle : public ::testing::TestWithParam<Flow> {};

TEST_P(RunLoginGoogle, Flow) {
  const Flow& f = GetParam();
  auto home = std::filesystem::temp_directory_path() / ("nv-glogin-" + std::to_string(getpid()));
  // Rows run in one process share this folder, so a token left by an earlier row would spoil the
  // check that a failed run saves none.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  setenv("GOOGLE_CLIENT_ID", "cid.example", 1);
  FakeHTTP svc([&](const FakeHTTP::Request& r) {
    if (r.target == "/auth/google/exchange") {
      return FakeHTTP::Reply{f.exchangeStatus, R"({"idToken":"IDT"})"};
    }
    if (r.target == "/auth/google") {
      return FakeHTTP::Reply{f.signInStatus, R"({"accessToken":"ACC","requires2FA":true})"};
    }
    // Whatever else is asked for gets a configuration; a successful run asks for it third.
    return FakeHTTP::Reply{200, R"({"servers":["a:1"],"key":"k"})"};
  });
  std::istringstream in;
  std::ostringstream err;
  GoogleLoginEnv env{
      LoginIO{&in, &err, nullptr, [&]() -> Result<std::string> { return home.string(); }}};
  env.authEndpoint = "https://accounts.test/o/oauth2/v2/auth";
  // With no callback the run has to time out, so 50 ms keeps that row short. Otherwise 30 s is
  // only a ceiling.
  env.callbackWait = f.callback.empty() ? std::chrono::milliseconds(50) : std::chrono::seconds(30);
  std::string authURL;
  probe::HTTPResponse page;
  // Runs on the test's own thread inside runLoginGoogle, so authURL and page need no lock; the
  // listener answers from its threads.
  env.openBrowser = [&](const std::string& url) {
    authURL = url;
    if (f.callback.empty()) return;
    std::string q = f.callback;
    // Swaps the two characters "$S" for the state of this run, so "code=abc&state=$S" ends in 32
    // hex digits.
    if (size_t at = q.find("$S"); at != std::string::npos) q.replace(at, 2, Param(url, "state"));
    auto r =
        probe::HTTPClient(std::chrono::seconds(10)).Get(Param(url, "redirect_uri") + "?" + q, 4096);
    // A failed ASSERT leaves only this lambda; the run goes on to its wait.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    page = *r;
  };
  std::string server = "127.0.0.1:" + std::to_string(svc.Port());
  Error e = runLoginGoogle(server, false, env);
  unsetenv("GOOGLE_CLIENT_ID");

  EXPECT_EQ(e.Message(), f.wantErr);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(authURL.rfind("https://accounts.test/o/oauth2/v2/auth?access_type=online&client_id="
                          "cid.example&code_challenge=",
                          0),
            0u)
      << authURL;
  EXPECT_NE(authURL.find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
            std::string::npos);
  // QueryEscape writes the spaces of the scope as '+'.
  EXPECT_NE(authURL.find("%2Fcallback&response_type=code&scope=openid+email+profile&state="),
            std::string::npos);
  EXPECT_NE(err.str().find("Opening browser for Google Sign-In…\nIf browser doesn't open, "
                           "visit:\n  " +
                           authURL + "\n\n"),
            std::string::npos);
  if (!f.callback.empty()) {
    EXPECT_EQ(page.status, f.wantPageStatus);
    EXPECT_NE(page.body.find(f.wantPagePart), std::string::npos) << page.body;
  }
  std::string dir = home.string() + "/.config/norvane-tunnel";
  if (f.wantErr.empty()) {
    auto reqs = svc.Requests();
    // Exchange, sign-in and configuration, in that order.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].body.find(R"("redirectUri":")" + Param(authURL, "redirect_uri")),
              std::string::npos);
    // "credential":"IDT" is 18 characters and the closing brace one more, so a match at size - 19
    // means it is the last key, after apiKey.
    EXPECT_EQ(reqs[1].body.find(R"("credential":"IDT")"), reqs[1].body.size() - 19);
    std::ifstream tf(dir + "/token");
    std::string tok;
    std::getline(tf, tok);
    EXPECT_EQ(tok, "ACC");
    EXPECT_NE(err.str().find("✓ VPN config saved to " + dir +
                             "/vpn-config.json\n\n"
                             "✓ Signed in with Google. Token saved to " +
                             dir +
                             "/token\n"
                             "\nTo connect:\n" +
                             connectCommand(vpnConfig{std::vector<std::string>{"a:1"}, "k", "", "",
                                                      false, "", ""},
                                            dir + "/token", dir + "/vpn-config.json")),
              std::string::npos)
        << err.str();
    // The configuration does name a server, yet unlike -login this sign-in prints no list of them.
    EXPECT_EQ(err.str().find("Servers:"), std::string::npos);
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir + "/token"));
  }
  // The listener is gone once the run is over.
  auto again = probe::HTTPClient(std::chrono::seconds(5))
                   .Get(Param(authURL, "redirect_uri") + "?code=x&state=y", 64);
  EXPECT_FALSE(again.ok());
  std::filesystem::remove_all(home);
}

// The browser has its page before the exchange begins, so the two rows that fail at the service
// still expect 200; their empty page text matches any body.
INSTANTIATE_TEST_SUITE_P(
    Google, RunLoginGoogle,
    ::testing::Values(
        Flow{"SignedIn", "code=abc&state=$S", 200, 200, "", 200, "Signed in! You can close"},
        Flow{"Cancelled", "state=$S&error=access_denied", 200, 200,
             "google sign-in: google: access_denied", 200, "Sign-in cancelled."},
        Flow{"WrongStateWithCode", "code=abc&state=nope", 200, 200,
             "google sign-in: state mismatch", 400, "invalid state"},
        Flow{"NoState", "code=abc", 200, 200, "google sign-in: state mismatch", 400,
             "invalid state"},
        Flow{"NoCode", "state=$S", 200, 200, "google sign-in: no code in callback", 400,
             "missing code"},
        Flow{"ExchangeNotSetUp", "code=abc&state=$S", 501, 200,
             "google token exchange: google sign-in is not set up on this server", 200, ""},
        Flow{"SignInCreatedIsNotSuccess", "code=abc&state=$S", 200, 201,
             R"(auth/google: HTTP 201: {"accessToken":"ACC","requires2FA":true})", 200, ""},
        Flow{"NoCallback", "", 200, 200, "google sign-in: timed out waiting for browser callback",
             0, ""}),
    CaseName());

TEST(RunLoginGoogleSettings, MissingServerAndClientID) {
  std::istringstream in;
  std::ostringstream err;
  // The home lookup fails on purpose: with the variable unset there is no source left for a client
  // ID.
  GoogleLoginEnv env{
      LoginIO{&in, &err, nullptr, []() -> Result<std::string> { return Error::New("no home"); }}};
  EXPECT_EQ(runLoginGoogle("", false, env)
                .Message()
                .rfind("login-google: -server is required (e.g. -server ", 0),
            0u);
  unsetenv("GOOGLE_CLIENT_ID");
  // The tail is kept for the process, so it is emptied first to show only what this run adds.
  SetFatalTail("");
  // The first line is the fatal line; the two that say where the id goes follow it as lines of
  // their own (inside one log line they would read "\n").
  EXPECT_EQ(runLoginGoogle("h:443", false, env).Message(),
            "login-google: Google OAuth client ID not configured.");
  EXPECT_EQ(FatalTail(),
            "  Set GOOGLE_CLIENT_ID=<desktop-client-id>.apps.googleusercontent.com\n"
            "  Or write it to ~/.config/norvane-tunnel/google-client-id\n");
  SetFatalTail("");
}

}  // namespace
}  // namespace nv::clientapp
