/*
 * Checks the terminal login from the outside: how the service address is chosen, the prompts, the
 * HTTP answers and their error texts, the saved files and the printed connect command. Small
 * functions are run over tables; the RunLogin fixture plays whole runs with scripted input, a fake
 * account service and a home folder of its own. Where FakeHTTP hides something, such as headers or
 * a close without an answer, a raw TcpListener served by its own thread takes its place. The
 * password tests swap the process's real standard input for a pipe or a pseudo-terminal and must
 * put it back.
 */
#include "client/clientapp/account/login.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/probe/testutil_http.h"
#include "common/net/socket.h"

namespace nv::clientapp {
namespace {

using probe::testutil::FakeHTTP;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The sign-in carries the password: TLS unless the service is on this machine.
TEST(LoginURL, HTTPSExceptToALoopbackHostAskedForInClear) {
  struct Case {
    std::string server;
    bool tls;
    std::string want;
  } cases[] = {
      {"vpn.example.net:443", true, "https://vpn.example.net:443"},
      {"vpn.example.net:8445", false, "https://vpn.example.net:8445"},
      {"https://vpn.example.net:443", false, "https://vpn.example.net:443"},
      {"http://vpn.example.net", false, "https://vpn.example.net"},
      {"http://10.0.0.1:8445/base/", false, "https://10.0.0.1:8445/base/"},
      {"https://http://h/base/", false, "https://h/base/"},
      {"http://https://h", false, "https://https://h"},  // only that order is stripped
      {"127.0.0.1:8445", false, "http://127.0.0.1:8445"},
      {"http://127.0.0.1:8445/", false, "http://127.0.0.1:8445/"},
      {"127.0.0.1:8445", true, "https://127.0.0.1:8445"},
      {"https://127.0.0.1:8445", false, "https://127.0.0.1:8445"},
      {"localhost:1", false, "http://localhost:1"},
      {"[::1]:8445", false, "http://[::1]:8445"},
      {"127.9.9.9", false, "http://127.9.9.9"},
      {"127.0.0.1.evil.example:80", false, "https://127.0.0.1.evil.example:80"},
      {"localhost.evil.example", false, "https://localhost.evil.example"},
      {"[::2]:1", false, "https://[::2]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(loginBaseURL(c.server, c.tls), c.want) << c.server;
  EXPECT_EQ(serviceURLWarning("https://h"), "");
  EXPECT_EQ(serviceURLWarning("http://127.0.0.1:5"),
            "Warning: plain HTTP (no TLS) to 127.0.0.1:5: allowed only because it is this "
            "machine\n");
}

// What -login prints must run as printed: values from the service are quoted for the shell and
// neither the token nor the key appears on the command line.
TEST(LoginConnectCommand, BuiltFromTheSavedConfiguration) {
  const std::string tok = "/home/u/.config/norvane-tunnel/token";
  const std::string cfgPath = "/home/u/.config/norvane-tunnel/vpn-config.json";
  // The printed command has the shell take the key out of the saved file. The sed pattern wants a
  // line of its own, indented by two spaces, with only hex digits between the quotes and a comma
  // at the end: from "key": "00", it prints 00. vpnConfigJSON must keep that layout, or NV_KEY
  // comes out empty.
  const std::string keyFromFile =
      "  NV_KEY=\"$(sed -n 's/^  \"key\": \"\\([0-9a-fA-F]*\\)\",$/\\1/p' " + cfgPath +
      ")\" \\\n    nv-client";
  auto cfg = [](std::optional<std::vector<std::string>> servers, std::string transport,
                std::string wsPath, bool tls) {
    vpnConfig c;
    c.Servers = std::move(servers);
    c.Key = "00";
    c.Transport = std::move(transport);
    c.WSPath = std::move(wsPath);
    c.TLS = tls;
    return c;
  };
  // The rows show what is left out as well: one server gives -server and several give -servers
  // joined by commas, tcp is not named, and -ws-path appears only for ws with a path other than
  // "/". In the last row the single quote in /$(id)'x becomes '\'' in the command: the quoting
  // closes, an escaped quote follows, and the quoting opens again.
  struct Case {
    std::string name;
    vpnConfig c;
    std::string args;  // after "nv-client"
  } cases[] = {
      {"one server, tcp", cfg(std::vector<std::string>{"s1.example:8446"}, "tcp", "/", false),
       " -server s1.example:8446 -token-in " + tok},
      {"list, ws with a path, TLS",
       cfg(std::vector<std::string>{"a:8446", "b:8446"}, "ws", "/vpn", true),
       " -servers a:8446,b:8446 -transport ws -ws-path /vpn -tls -token-in " + tok},
      {"ws at the root path", cfg(std::vector<std::string>{"a:1"}, "ws", "/", false),
       " -server a:1 -transport ws -token-in " + tok},
      {"path only matters for ws", cfg(std::vector<std::string>{"a:1"}, "quic", "/x", true),
       " -server a:1 -transport quic -tls -token-in " + tok},
      {"hostile values stay single words",
       cfg(std::vector<std::string>{"a:1;rm -rf ~"}, "ws", "/$(id)'x", false),
       " -server 'a:1;rm -rf ~' -transport ws -ws-path '/$(id)'\\''x' -token-in " + tok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectCommand(c.c, tok, cfgPath), keyFromFile + c.args + "\n") << c.name;
  }
  std::string none = connectCommand(cfg(std::nullopt, "tcp", "", false), tok, cfgPath);
  EXPECT_EQ(none, keyFromFile + " -token-in " + tok +
                      "\n  (the service named no tunnel server: add -server with the address "
                      "your provider gave)\n");

  // A REALITY service names its key, short id and server name: each is saved and printed (and
  // -tls, which REALITY has no use for, is not). Without them the line says what is missing.
  vpnConfig r = cfg(std::vector<std::string>{"a:443"}, "reality", "/vpn", true);
  r.Obfs = "padding";
  r.RealityPublicKey = "k2f23lc1i49BgFlDDqGPEdlqZI9cCoh4TST1iaNFrAs";
  r.RealityShortID = "0123abcd";
  r.RealityServerName = "www.example.com";
  EXPECT_EQ(connectCommand(r, tok, cfgPath),
            keyFromFile +
                " -server a:443 -transport reality -obfs padding -reality-public-key "
                "k2f23lc1i49BgFlDDqGPEdlqZI9cCoh4TST1iaNFrAs -reality-short-id 0123abcd "
                "-reality-server-name www.example.com -token-in " +
                tok + "\n");
  EXPECT_NE(vpnConfigJSON(r).find("\"reality_public_key\": "
                                  "\"k2f23lc1i49BgFlDDqGPEdlqZI9cCoh4TST1iaNFrAs\",\n"
                                  "  \"reality_short_id\": \"0123abcd\",\n"
                                  "  \"reality_server_name\": \"www.example.com\""),
            std::string::npos)
      << vpnConfigJSON(r);
  r.RealityPublicKey.clear();
  EXPECT_NE(connectCommand(r, tok, cfgPath)
                .find("(the service named no REALITY public key or server name: add "
                      "-reality-public-key, -reality-short-id and -reality-server-name"),
            std::string::npos);

  // With no configuration the NV_KEY lookup in the saved file is left out. The blank in the token
  // path forces quotes round it.
  std::string failed = connectCommand(std::nullopt, "/h o/token", cfgPath);
  EXPECT_NE(failed.find("-token-in '/h o/token'"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("NV_KEY=\"$("), std::string::npos) << failed;
}

TEST(LoginPrompt, TakesOneTrimmedWordOfTheLine) {
  // Each input is a whole stream. An empty line and the end of input both give "", a last line
  // needs no newline, and "123 456" stops at the blank.
  struct Case {
    std::string input, want;
  } cases[] = {
      {"  a@b.c  \nnext\n", "a@b.c"}, {"123 456\n", "123"}, {"\n", ""}, {"", ""}, {"last", "last"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream err;
    LoginIO io{&in, &err, nullptr, nullptr};
    EXPECT_EQ(prompt("Email: ", io), c.want) << c.input;
    EXPECT_EQ(err.str(), "Email: ");
  }
}

TEST(DoLogin, AnswersAndTheirErrors) {
  // A pending approval beats a token in the same body, but requiresApproval counts only as the
  // JSON value true, so the string "true" is ignored. A token of 42 is treated like a missing one.
  // Of the statuses tried, only 200 and 201 let the body be read as an answer; the others are
  // errors that quote it trimmed, except 401, which has a text of its own.
  struct Case {
    int status;
    std::string body, want;  // want: the token, or "!" + the error text
  } cases[] = {
      {200, R"({"accessToken":"tok-1"})", "tok-1"},
      {201, R"({"accessToken":"tok-2","requires2FA":false})", "tok-2"},
      {401, "nope", "!invalid email or password"},
      {500, "  boom \n", "!server returned HTTP 500: boom"},
      {302, "", "!server returned HTTP 302: "},
      {200, "not json", "!parse response: invalid JSON"},
      {200, "[1]", "!parse response: answer is not a JSON object"},
      {200, R"({"requiresApproval":true,"accessToken":"x"})", "!account is pending admin approval"},
      {200, R"({"requiresApproval":"true","accessToken":"x"})", "x"},
      {200, R"({"requires2FA":true,"sessionId":"s9"})", "!2FA required"},
      {200, R"({"accessToken":""})", "!server did not return an access token"},
      {200, R"({"accessToken":42})", "!server did not return an access token"},
  };
  for (const auto& c : cases) {
    FakeHTTP srv([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{c.status, c.body}; });
    std::string sid;
    auto r = doLogin(srv.URL("/auth/login"), "e", "p", "", "", &sid);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
    if (c.want == "!2FA required") {
      EXPECT_TRUE(r.error().Is(requires2FAError()));
      EXPECT_EQ(sid, "s9");
    }
  }
}

TEST(DoLogin, BodyKeysSortedAndOptionalOnesOnlyWhenSet) {
  // doLogin picks the apiKey up from this variable, so it stays set over both calls and is removed
  // again to keep it from later tests.
  setenv("NORVANE_AUTH_API_KEY", "K-1", 1);
  FakeHTTP srv([](const FakeHTTP::Request&) {
    return FakeHTTP::Reply{200, R"({"accessToken":"t"})"};
  });
  // The quote in the password must reach the service escaped; the empty code and session ID must
  // leave no keys behind.
  ASSERT_TRUE(doLogin(srv.URL("/auth/login"), "a@b", "p\"w", "", "", nullptr).ok());
  ASSERT_TRUE(doLogin(srv.URL("/auth/login"), "a@b", "pw", "123456", "S", nullptr).ok());
  unsetenv("NORVANE_AUTH_API_KEY");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"apiKey":"K-1","email":"a@b","password":"p\"w"})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"apiKey":"K-1","email":"a@b","password":"pw","sessionId":"S","totpCode":"123456"})");
}

TEST(DoLogin, UnreachableServerIsAConnectFailure) {
  auto r = doLogin("http://" + probe::testutil::RefusedAddr() + "/auth/login", "e", "p", "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("connect to server: ", 0), 0u) << r.error().Message();
}

// A service that speaks only HTTPS, asked in plain HTTP (a loopback stand-in without -tls),
// closes without a word: the error says to add -tls.
TEST(DoLogin, PlainHTTPToAnHTTPSOnlyServiceSaysAddTLS) {
  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Accepts one connection, reads once and closes without an answer. The read matters: closing
  // with unread input can reset the connection, which the client would see as an error and not as
  // an empty reply.
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    uint8_t buf[4096];
    (void)(*c)->Read(buf);
    (*c)->Close();
  });
  auto r = doLogin("http://127.0.0.1:" + std::to_string((*ln)->Port()) + "/auth/login", "e", "p",
                   "", "");
  // Joined before the ASSERT that follows: a failed ASSERT returns, and destroying a thread that
  // is still joinable ends the process.
  srv.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("empty reply from server (the service may speak only "
                                     "HTTPS: add -tls)"),
            std::string::npos)
      << r.error().Message();
}

TEST(VPNConfig, SavedInFieldOrderWithNullServersAndNoEmptyURLs) {
  vpnConfig c;
  c.Key = "ab";
  c.Transport = "ws";
  c.WSPath = "/vpn";
  c.TLS = true;
  // Unset servers are written as null and an empty report URL has no key at all. The key line ends
  // in a comma because transport follows it, which the sed line of connectCommand relies on.
  EXPECT_EQ(vpnConfigJSON(c),
            "{\n  \"servers\": null,\n  \"key\": \"ab\",\n  \"transport\": \"ws\",\n"
            "  \"ws_path\": \"/vpn\",\n  \"tls\": true\n}");
  c.Servers = std::vector<std::string>{"a:1"};
  c.ReportURL = "http://r";
  EXPECT_EQ(vpnConfigJSON(c),
            "{\n  \"servers\": [\n    \"a:1\"\n  ],\n  \"key\": \"ab\",\n  \"transport\": \"ws\",\n"
            "  \"ws_path\": \"/vpn\",\n  \"tls\": true,\n  \"report_url\": \"http://r\"\n}");
}

// A fake account service and a home folder for whole runs of -login.
class RunLogin : public ::testing::Test {
 protected:
  // The process ID and the test name keep folders apart between parallel runs and tests; leftovers
  // from an earlier run are cleared first.
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("nv-login-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // One whole login on scripted input: the first line answers the e-mail prompt and the next the
  // code prompt, while the password comes from the argument, which may also be an error. str()
  // replaces the text but not the stream's state flags, so in a test with several runs no run but
  // the last may read past its input. err_ is never emptied and collects the output of all runs.
  Error Run(const std::string& server, const std::string& input,
            Result<std::string> password = std::string("secret")) {
    in_.str(input);
    io_ = LoginIO{&in_, &err_,
                  [password](const std::string& prompt, std::ostream& err) {
                    err << prompt;
                    return password;
                  },
                  [this]() -> Result<std::string> { return home_.string(); }};
    return runLogin(server, false, io_);
  }
  std::string Dir() const { return home_.string() + "/.config/norvane-tunnel"; }

  std::filesystem::path home_;
  std::istringstream in_;
  std::ostringstream err_;
  LoginIO io_{};
};

TEST_F(RunLogin, SignsInSavesTokenAndConfigAndPrintsHowToConnect) {
  FakeHTTP srv([](const FakeHTTP::Request& r) {
    if (r.target == "/auth/login") return FakeHTTP::Reply{200, R"({"accessToken":"T0K"})"};
    return FakeHTTP::Reply{200, R"({"servers":["s1:443","s2:443"],"key":"k","extra":1})"};
  });
  std::string hostPort = "127.0.0.1:" + std::to_string(srv.Port());
  std::string server = "http://" + hostPort + "/";
  // An Error is true when it holds one, so ASSERT_FALSE means the run succeeded.
  ASSERT_FALSE(Run(server, "me@x.org\n"));
  std::string dir = Dir();
  // The whole transcript in order. The server is echoed as typed, the warning shows it without its
  // scheme, and the line break after "Password: " comes from the login, since the fake reader
  // writes only the prompt.
  EXPECT_EQ(err_.str(), "Signing in to " + server + "\n\nWarning: plain HTTP (no TLS) to " +
                            hostPort + "/: allowed only because it is this machine\n" +
                            "Email: Password: \n" +
                            "\nFetching VPN config…\n✓ VPN config saved to " + dir +
                            "/vpn-config.json\n  Servers: [s1:443 s2:443]\n" +
                            "\n✓ Signed in. Token saved to " + dir + "/token\n\nTo connect:\n" +
                            connectCommand(vpnConfig{std::vector<std::string>{"s1:443", "s2:443"},
                                                     "k", "", "", false, "", ""},
                                           dir + "/token", dir + "/vpn-config.json"));
  EXPECT_EQ(err_.str().find("T0K"), std::string::npos);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/auth/login");  // no "//" from the trailing slash
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/config");
  EXPECT_EQ(ReadAll(dir + "/token"), "T0K\n");
  EXPECT_NE(ReadAll(dir + "/vpn-config.json").find("\"servers\": [\n    \"s1:443\""),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits. Only the owner may enter the folder or read the token and
  // the configuration, which holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/token", "/vpn-config.json"}) {
    ASSERT_EQ(::stat((dir + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(err_.str().find("secret"), std::string::npos);
}

TEST_F(RunLogin, SecondFactorWithoutSessionIDAsksForTheCode) {
  // Three roles by request: a sign-in without a code asks for one and gives no session ID, a
  // sign-in with a code passes, and the configuration is refused.
  FakeHTTP srv([](const FakeHTTP::Request& r) {
    if (r.target != "/auth/login") return FakeHTTP::Reply{401, ""};
    if (r.body.find("totpCode") == std::string::npos) {
      return FakeHTTP::Reply{200, R"({"requires2FA":true})"};
    }
    return FakeHTTP::Reply{200, R"({"accessToken":"T2"})"};
  });
  ASSERT_FALSE(Run("127.0.0.1:" + std::to_string(srv.Port()), "me\n 654321 \n"));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Without a session ID the key is left out, not sent empty.
  EXPECT_EQ(reqs[1].body.find("sessionId"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("totpCode":"654321")"), std::string::npos);
  std::string out = err_.str();
  EXPECT_NE(out.find("Password: \nTwo-factor authentication required.\nAuthenticator code: "),
            std::string::npos);
  // The configuration answer was 401: nothing saved, nothing said, and the login stands.
  EXPECT_EQ(out.find("VPN config saved"), std::string::npos);
  EXPECT_NE(out.find("✓ Signed in. Token saved to"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/vpn-config.json"));
}

TEST_F(RunLogin, ConfigWithoutServersIsSavedAsNullWithoutServersLine) {
  FakeHTTP srv([](const FakeHTTP::Request& r) {
    if (r.target == "/auth/login") return FakeHTTP::Reply{200, R"({"accessToken":"T"})"};
    return FakeHTTP::Reply{200, R"({"key":"k","transport":"ws"})"};
  });
  ASSERT_FALSE(Run("127.0.0.1:" + std::to_string(srv.Port()), "me\n"));
  EXPECT_NE(ReadAll(Dir() + "/vpn-config.json").find("\"servers\": null"), std::string::npos);
  EXPECT_NE(err_.str().find("✓ VPN config saved"), std::string::npos);
  EXPECT_EQ(err_.str().find("  Servers:"), std::string::npos);
}

TEST_F(RunLogin, FailuresAndTheirTexts) {
  FakeHTTP srv([](const FakeHTTP::Request& r) {
    // Tested first because the second request carries the e-mail "2fa" as well as the code. It
    // asks for a code once more, which the login reports as an error instead of prompting again.
    if (r.body.find("totpCode") != std::string::npos) {
      return FakeHTTP::Reply{200, R"({"requires2FA":true,"sessionId":"again"})"};
    }
    if (r.body.find("\"email\":\"2fa\"") != std::string::npos) {
      return FakeHTTP::Reply{200, R"({"requires2FA":true,"sessionId":"s"})"};
    }
    return FakeHTTP::Reply{401, ""};
  });
  std::string addr = "127.0.0.1:" + std::to_string(srv.Port());
  EXPECT_EQ(Run("", "").Message().rfind("login: -server is required (e.g. -server ", 0), 0u);
  EXPECT_EQ(Run(addr, "me\n", Error::New("inappropriate ioctl for device")).Message(),
            "read password: inappropriate ioctl for device");
  EXPECT_EQ(Run(addr, "me\n").Message(), "login: invalid email or password");
  // The prefix names the step: "login: " for the password, "2FA login: " once a code was asked
  // for.
  EXPECT_EQ(Run(addr, "2fa\n111\n").Message(), "2FA login: 2FA required");
  // Enter without a code: said as such, and the service is not asked again.
  EXPECT_EQ(Run(addr, "2fa\n\n").Message(),
            "2FA login: no authenticator code was entered: run -login again and type the code "
            "your authenticator app shows");
  // A web site at -server: the page is not repeated, the address is named as the cause.
  const std::string html =
      "<!DOCTYPE html>\n<html><head><title>Shop</title></head><body>" + std::string(3000, 'x') +
      "</body></html>\n";
  // A web page is recognised with each of these statuses: with 200 the cause stands behind the
  // parse error, with 404 or 405 behind the status. The exact comparison shows that none of the
  // page, with its 3,000 filler characters, is repeated.
  for (int status : {200, 404, 405}) {
    SCOPED_TRACE(status);
    FakeHTTP web([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{status, html}; });
    std::string got = Run("127.0.0.1:" + std::to_string(web.Port()), "me\n").Message();
    std::string cause =
        "an HTML page, not the service's answer: -server names a web site rather than the "
        "service's API";
    EXPECT_EQ(got, status == 200 ? "login: parse response: " + cause
                                 : "login: server returned HTTP " + std::to_string(status) +
                                       ": " + cause);
  }
  // A code the service turns down is about the code, not the password that already passed.
  FakeHTTP wrongCode([](const FakeHTTP::Request& r) {
    // The same 401 that means a wrong password in the first step is worded as a wrong code in the
    // second.
    if (r.body.find("totpCode") != std::string::npos) return FakeHTTP::Reply{401, ""};
    return FakeHTTP::Reply{200, R"({"requires2FA":true,"sessionId":"s"})"};
  });
  EXPECT_EQ(Run("127.0.0.1:" + std::to_string(wrongCode.Port()), "me\n000000\n").Message(),
            "2FA login: invalid or expired authenticator code");
  // None of the runs above got as far as an access token, so none may have saved one.
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/token"));
}

// Piped in, the password is the next line of standard input (spaces kept); with nothing left
// the error says what to do.
TEST(LoginPassword, StandardInputThatIsNoTerminal) {
  LoginIO io = StdLoginIO();
  // Keeps the real standard input, as dup2 puts the pipe in its place below.
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // 13 characters, a carriage return and a newline: sizeof counts the closing zero byte too, so 16
  // - 1 = 15 bytes are written.
  const char text[] = "correct horse\r\n";
  ASSERT_EQ(::write(p[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  ::close(p[1]);
  ::dup2(p[0], 0);
  std::ostringstream err;
  auto piped = io.readPassword("Password: ", err);
  // The write end of the pipe is closed by now, so the second read meets the end of input instead
  // of waiting.
  auto none = io.readPassword("Password: ", err);
  ::dup2(saved, 0);
  ::close(p[0]);
  ::close(saved);
  // Reaching the end may leave std::cin marked as failed for the whole process.
  std::cin.clear();
  ASSERT_TRUE(piped.ok()) << piped.error().Message();
  // The blank inside stays and the line ending goes, carriage return included.
  EXPECT_EQ(*piped, "correct horse");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "standard input is not a terminal and holds no password line: type it at a terminal "
            "or pipe it in after the e-mail line");
  EXPECT_EQ(err.str(), "Password: Password: ");
}

// A password typed (or pasted) before the client switched echo off is read, not discarded; the
// terminal gets its echo back afterwards.
TEST(LoginPassword, WhatIsTypedAheadIsReadAndEchoComesBack) {
  // The slave side becomes standard input, the master side acts as the keyboard.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int saved = ::dup(0);
  ::dup2(slave, 0);
  // All 12 bytes, the newline among them, wait in the terminal before readPassword starts; a
  // switch of echo that flushed pending input would lose them.
  ASSERT_EQ(::write(master, "typed ahead\n", 12), 12);
  LoginIO io = StdLoginIO();
  std::ostringstream err;
  auto read = std::async(std::launch::async, [&] { return io.readPassword("Password: ", err); });
  // A reader that threw the line away waits for another: give it one so the test ends.
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ASSERT_EQ(::write(master, "late\n", 5), 5);
  }
  auto r = read.get();
  termios after{};
  // Asked while descriptor 0 is still the pseudo-terminal; after the dup2 below it would describe
  // the real input.
  ASSERT_EQ(::tcgetattr(0, &after), 0);
  ::dup2(saved, 0);
  ::close(saved);
  ::close(slave);
  ::close(master);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "typed ahead");
  EXPECT_EQ(err.str(), "Password: ");
  EXPECT_NE(after.c_lflag & ECHO, 0u);
}

}  // namespace
}  // namespace nv::clientapp

namespace nv::clientapp {
namespace {

// The fake HTTP server keeps no headers, so this one reads the raw request head.
TEST(FetchVPNConfig, SendsTheBearerTokenAndDropsOtherKeys) {
  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Filled by the server thread and read here only after the join, so it needs no lock.
  std::string head;
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    uint8_t buf[4096];
    // The head may come in several pieces, so reading goes on to the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = (*c)->Read(buf);
      if (r.n == 0 && r.err) return;
      head.append(reinterpret_cast<char*>(buf), r.n);
    }
    std::string body = R"({"servers":[],"key":"k","tls":true,"report_url":"http://r","x":1})";
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)(*c)->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    (*c)->Close();
  });
  // Two slashes at the end of the base, yet the request line below must read /config with one.
  auto cfg = fetchVPNConfig("http://127.0.0.1:" + std::to_string((*ln)->Port()) + "//", "tk-9");
  srv.join();
  EXPECT_EQ(head.rfind("GET /config HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer tk-9\r\n"), std::string::npos) << head;
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->Servers.has_value());  // an empty list stays a list, not null
  EXPECT_TRUE(cfg->Servers->empty());
  // transport and ws_path were not in the answer and are still written, as ""; the unknown "x" is
  // gone.
  EXPECT_EQ(vpnConfigJSON(*cfg),
            "{\n  \"servers\": [],\n  \"key\": \"k\",\n  \"transport\": \"\",\n"
            "  \"ws_path\": \"\",\n  \"tls\": true,\n  \"report_url\": \"http://r\"\n}");
}

}  // namespace
}  // namespace nv::clientapp
