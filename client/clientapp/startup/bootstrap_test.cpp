/*
 * Tests the sign-in flow from the request JSON on an input stream to the result line on an output
 * stream, over real loopback connections. Scripted servers record what arrives and answer per
 * case, so a test can check the output, the error text and the exact sequence of requests.
 * Separate tests call the HTTP exchange and the device-key sign-in directly, to feed them
 * malformed answers or to replace the pause between attempts. Server handlers capture test locals
 * by reference, so those locals are declared before the server that uses them.
 */
#include "client/clientapp/startup/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>

#include "client/auth/devicekey.h"
#include "client/probe/testutil_http.h"
#include "client/transport/tcp.h"
#include "common/net/test_accept_loop.h"

namespace nv::clientapp {
namespace {

// A loopback HTTP/1.1 server that records whole requests (headers included) and answers with
// scripted replies, or raw bytes for malformed answers.
class FakeService {
 public:
  // Header names are stored as they arrived; Serve does not change their case.
  struct Request {
    std::string method, target, body;
    HeaderMap headers;
  };
  // The tables fill this by position, as in {401, "", {{"X-Norvane-Time", "0"}}}, so the order of
  // status, body and headers matters.
  struct Reply {
    int status = 200;
    std::string body;
    HeaderMap headers;
    std::string raw;  // written as is instead of a built answer
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeService(Handler h) : handler_(std::move(h)) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(loop_.Port()); }
  // Returns a copy made under the lock, so a test can walk the list without holding mu_ while a
  // connection is being served.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  // Handles one request per connection: read the head, read the body by its Content-Length,
  // record, answer, close.
  void Serve(net::StreamConn& c) {
    std::string data;
    uint8_t buf[4096];
    size_t headEnd;
    // The search runs over all data read so far, so a blank line split between two reads is still
    // found.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      auto r = c.Read(buf);
      // A peer that leaves before finishing its head is dropped without being recorded, so it does
      // not show up in Requests().
      if (r.n == 0 && r.err) return;
      data.append(reinterpret_cast<char*>(buf), r.n);
    }
    Request req;
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    while (std::getline(head, line)) {
      // The last header line has no '\r' because headEnd cuts the text just before the final line
      // break; the earlier lines still carry one.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Relies on one space after the colon: in "Host: a" the colon is at 4 and the value starts
      // at 6.
      size_t colon = line.find(':');
      req.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    size_t length = 0;
    if (auto it = req.headers.find("Content-Length"); it != req.headers.end()) {
      length = std::stoul(it->second);
    }
    // The four skipped bytes are the blank line. Body bytes that came in the same read as the head
    // are kept here, and the loop below fetches only the rest.
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      auto r = c.Read(buf);
      if (r.n == 0 && r.err) return;
      req.body.append(reinterpret_cast<char*>(buf), r.n);
    }
    {
      // Recording comes before the answer is sent, so once the client has its reply the request is
      // already in the list. The lock ends with this block, so the handler runs without holding
      // mu_.
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
    }
    Reply rep = handler_(req);
    // An empty raw selects the built answer, so this server cannot be scripted to send nothing at
    // all; AnswerForms uses its own loop for that.
    std::string out = rep.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
      // The length is computed from the body, so a scripted reply cannot disagree with itself;
      // wrong lengths have to be sent through raw bytes.
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
    }
    (void)c.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    c.Close();
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<Request> requests_;
  // Members are built in declaration order and destroyed in reverse. Being last, the loop starts
  // when the handler, mutex and list exist, and is destroyed before them; moved up, Serve could
  // touch members that are not yet built.
  net::TestAcceptLoop loop_{[this](net::StreamConnPtr c) { Serve(*c); }};  // last
};

// An empty err stands for success.
struct Outcome {
  std::string out, err;
};

// Runs the whole flow on string streams over plain TCP, keeping the written line and the returned
// error apart so that a test can check both.
Outcome RunBootstrap(const std::string& addr, const std::string& input) {
  transport::TCP tr;
  std::istringstream in(input);
  std::ostringstream out;
  Error e = runAuthBootstrap(tr, addr, in, out);
  return {out.str(), e ? e.Message() : ""};
}

// 64 bytes in hex: the form a device key file holds.
const std::string kDeviceKeyHex(128, 'a');

// Walks the sign-in paths and the configuration fetch that follows them, checking the exact output
// line, the error and the requests made.
TEST(AuthBootstrap, SignInAndConfigurationAnswers) {
  // The configuration uses snake_case keys while the output uses camelCase, so ws_path comes out
  // as wsPath. The keys "owner" and "extra" are not expected in the output, and the networks cover
  // entries with all, some and none of the optional fields.
  const std::string fullConfig =
      R"({"servers":["a:1","b:2"],"key":"ab","transport":"reality","obfs":"none","ws_path":"/w",)"
      R"("tls":true,"discovery_url":"https://d","report_url":"https://r","is_admin":true,)"
      R"("networks":[{"id":"n1","name":"Home","kind":"mesh","owner":7},{"id":"n2","kind":"exit"},{"id":"n3"}],)"
      R"("fleet_console_url":"https://f","update_base_url":"https://u","extra":1})";
  // A wantErr that ends in a space is compared as a prefix only; any other text has to match in
  // full.
  struct Case {
    std::string name, input;
    std::map<std::string, FakeService::Reply> replies;  // by "METHOD target"
    std::string wantOut, wantErr;
    std::vector<std::string> wantRequests;
  };
  // Some neighbouring cases differ on purpose. Pending approval is an error after a login but a
  // normal result after a registration. A refused token is an error without a device key, while
  // with a usable key the token is still printed. With that key, a 401 leads to one more request
  // only if X-Norvane-Time is not zero, hence one GET for "0" and two for "1700000000".
  std::vector<Case> cases = {
      {"login then config",
       R"({"email":"e@x","password":"p"})",
       {{"POST /auth/login", {200, R"({"accessToken":"tok"})"}},
        {"GET /config", {200, fullConfig}}},
       R"({"accessToken":"tok","servers":["a:1","b:2"],"key":"ab","transport":"reality",)"
       R"("obfs":"none","wsPath":"/w","tls":true,"discoveryURL":"https://d",)"
       R"("reportURL":"https://r","isAdmin":true,"networks":[{"id":"n1","name":"Home",)"
       R"("kind":"mesh"},{"id":"n2","kind":"exit"},{"id":"n3"}],)"
       R"("fleetConsoleURL":"https://f","updateBaseURL":"https://u"})"
       "\n",
       "",
       {"POST /auth/login", "GET /config"}},
      {"second factor asked",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {200, R"({"requires2FA":true,"sessionId":"abc","accessToken":"x"})"}}},
       "{\"requires2FA\":true,\"sessionId\":\"abc\"}\n",
       "",
       {"POST /auth/login"}},
      {"login awaiting approval",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {200, R"({"requiresApproval":true})"}}},
       "{\"error\":\"account is pending admin approval\"}\n",
       "account is pending admin approval",
       {"POST /auth/login"}},
      {"registration awaiting approval",
       R"({"email":"e","password":"p","register":true})",
       {{"POST /auth/register", {201, R"({"requiresApproval":true,"message":"wait"})"}}},
       "{\"requiresApproval\":true,\"message\":\"wait\"}\n",
       "",
       {"POST /auth/register"}},
      {"registration refused with error text",
       R"({"email":"e","password":"p","register":true})",
       {{"POST /auth/register", {409, R"({"error":"email taken"})"}}},
       "{\"error\":\"email taken\"}\n",
       "email taken",
       {"POST /auth/register"}},
      {"bad password",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {401, R"({"error":"ignored"})"}}},
       "{\"error\":\"invalid email or password\"}\n",
       "invalid email or password",
       {"POST /auth/login"}},
      {"login server error trims body",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {500, " down \n"}}},
       "{\"error\":\"server returned HTTP 500: down\"}\n",
       "server returned HTTP 500: down",
       {"POST /auth/login"}},
      {"login answer not JSON",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {200, "<html>"}}},
       "{\"error\":\"parse login response: invalid character in JSON input\"}\n",
       "parse login response: invalid character in JSON input",
       {"POST /auth/login"}},
      {"token that is a number counts as missing",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {200, R"({"accessToken":5})"}}},
       "{\"error\":\"server did not return an access token\"}\n",
       "server did not return an access token",
       {"POST /auth/login"}},
      {"google wins over register; error escaped",
       R"({"googleCredential":"g","register":true,"email":"e"})",
       {{"POST /auth/google", {403, R"({"error":"bad <cred> & more"})"}}},
       "{\"error\":\"bad \\u003ccred\\u003e \\u0026 more\"}\n",
       "bad <cred> & more",
       {"POST /auth/google"}},
      {"google without error text",
       R"({"googleCredential":"g"})",
       {{"POST /auth/google", {502, "gateway"}}},
       "{\"error\":\"server returned HTTP 502: gateway\"}\n",
       "server returned HTTP 502: gateway",
       {"POST /auth/google"}},
      {"token given skips sign-in",
       R"({"token":"held","email":"e","password":"p"})",
       {{"GET /config", {200, R"({"key":"k"})"}}},
       "{\"accessToken\":\"held\",\"key\":\"k\"}\n",
       "",
       {"GET /config"}},
      {"given token refused",
       R"({"token":"held"})",
       {{"GET /config", {401, ""}}},
       "{\"error\":\"token expired or invalid\"}\n",
       "token expired or invalid",
       {"GET /config"}},
      {"configuration of the wrong shape copies nothing",
       R"({"token":"held"})",
       {{"GET /config", {200, R"({"key":"k","tls":"yes"})"}}},
       "{\"accessToken\":\"held\"}\n",
       "",
       {"GET /config"}},
      {"configuration failure is not an error after sign-in",
       R"({"email":"e","password":"p"})",
       {{"POST /auth/login", {200, R"({"accessToken":"tok"})"}}, {"GET /config", {500, "x"}}},
       "{\"accessToken\":\"tok\"}\n",
       "",
       {"POST /auth/login", "GET /config"}},
      {"device key: 401 without server time is final",
       R"({"token":"held","deviceKey":")" + kDeviceKeyHex + R"("})",
       {{"GET /config", {401, "", {{"X-Norvane-Time", "0"}}}}},
       "{\"accessToken\":\"held\"}\n",
       "",
       {"GET /config"}},
      {"device key: one retry with the server's time",
       R"({"token":"held","deviceKey":")" + kDeviceKeyHex + R"("})",
       {{"GET /config", {401, "", {{"X-Norvane-Time", "1700000000"}}}}},
       "{\"accessToken\":\"held\"}\n",
       "",
       {"GET /config", "GET /config"}},
      {"unparsable device key is ignored",
       R"({"token":"held","deviceKey":"zz"})",
       {{"GET /config", {401, "", {{"X-Norvane-Time", "1700000000"}}}}},
       "{\"error\":\"token expired or invalid\"}\n",
       "token expired or invalid",
       {"GET /config"}},
      {"empty input", "", {}, "", "auth-bootstrap: reading request JSON from stdin: EOF", {}},
      {"field of the wrong type",
       R"({"register":"yes"})",
       {},
       "",
       "auth-bootstrap: reading request JSON from stdin: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps the recorded requests apart. A path without a script gets 404,
    // so an unexpected call shows up in the request list and does not hang the test.
    FakeService svc([&](const FakeService::Request& r) {
      auto it = c.replies.find(r.method + " " + r.target);
      return it == c.replies.end() ? FakeService::Reply{404, "no"} : it->second;
    });
    Outcome got = RunBootstrap(svc.Addr(), c.input);
    EXPECT_EQ(got.out, c.wantOut);
    if (c.wantErr.empty() || c.wantErr.back() != ' ') {
      EXPECT_EQ(got.err, c.wantErr);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got.err.rfind(c.wantErr, 0), 0u) << got.err;
    }
    // The order and the repeats both count: two "GET /config" entries are how a retry becomes
    // visible.
    std::vector<std::string> seen;
    for (const auto& r : svc.Requests()) seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(seen, c.wantRequests);
  }
}

// Follows one sign-in over three requests: the login, a configuration request answered with 401
// and a server time, and the retry signed with that time.
TEST(AuthBootstrap, RequestBodiesAndHeaders) {
  // The variable has to be set before the run, because its value is expected as apiKey in the
  // login body.
  setenv("NORVANE_AUTH_API_KEY", "K-1", 1);
  FakeService svc([](const FakeService::Request& r) -> FakeService::Reply {
    if (r.target == "/auth/login") return {200, R"({"accessToken":"tok"})"};
    // The header name is in lower case here, so the retry happens only if the client finds it
    // regardless of case.
    return {401, "", {{"x-norvane-time", "1700000000"}}};
  });
  Outcome got =
      RunBootstrap(svc.Addr(), R"({"email":"e","password":"p","totpCode":"123","sessionId":"s",)"
                               R"("deviceKey":")" +
                                   kDeviceKeyHex + "\"}\n");
  // Removed before the first assertion, because a failing ASSERT returns from the test and would
  // leave the value set for later tests.
  unsetenv("NORVANE_AUTH_API_KEY");
  EXPECT_EQ(got.out, "{\"accessToken\":\"tok\"}\n");
  auto reqs = svc.Requests();
  // This has to be an ASSERT, since the lines below index up to reqs[2].
  ASSERT_EQ(reqs.size(), 3u);
  // The keys are expected in byte order, and the device key from the input is not among them.
  EXPECT_EQ(reqs[0].body,
            R"({"apiKey":"K-1","email":"e","password":"p","sessionId":"s","totpCode":"123"})");
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0].headers["Host"], svc.Addr());
  EXPECT_EQ(reqs[0].headers["Connection"], "close");
  // No token exists yet at login, so no Authorization header may be sent.
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  // Requests 1 and 2 are the configuration fetch and its retry. Both carry the token from the
  // login answer and neither has a body.
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].headers["Authorization"], "Bearer tok");
    EXPECT_EQ(reqs[i].body, "");
    EXPECT_EQ(reqs[i].headers.count("Content-Type"), 0u);
  }
  auto key = auth::ParsePrivateKeyHex(kDeviceKeyHex);
  ASSERT_TRUE(key.ok());
  // Signs again with the same inputs and the time 1700000000 from the 401 answer. The comparison
  // works only while equal inputs give an equal header.
  EXPECT_EQ(reqs[2].headers["Norvane-Device"],
            auth::SignDeviceRequest(*key, "GET", svc.Addr(), "/config", 1700000000, {}));
  // The first attempt did not know the server's time yet, so its signature has to differ from the
  // retry's.
  EXPECT_NE(reqs[1].headers["Norvane-Device"], reqs[2].headers["Norvane-Device"]);
}

// Only lastName is given, so firstName must be missing from the body and not sent as an empty
// string. The pending approval ends the flow after the registration, which is why one request is
// expected.
TEST(AuthBootstrap, RegistrationBodyLeavesOutEmptyNames) {
  FakeService svc([](const FakeService::Request&) -> FakeService::Reply {
    return {200, R"({"requiresApproval":true})"};
  });
  RunBootstrap(svc.Addr(), R"({"email":"e","password":"p","register":true,"lastName":"L"})");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The expected key is taken from AuthAPIKey() because its value can depend on the environment.
  EXPECT_EQ(reqs[0].body,
            "{\"apiKey\":\"" + AuthAPIKey() + R"(","email":"e","lastName":"L","password":"p"})");
}

// Feeds raw answer bytes to the HTTP exchange alone, without any sign-in logic around it.
TEST(BootstrapExchange, AnswerForms) {
  // An empty wantErrPrefix marks a case that has to succeed; wantStatus and wantBody are checked
  // only then.
  struct Case {
    std::string name, raw;
    int wantStatus;
    std::string wantBody, wantErrPrefix;
  };
  // The chunked case joins pieces of 3 and 2 bytes into "abcde". The truncated case announces 10
  // bytes but sends 3, so the close arrives 7 bytes early and has to be an error, while the same
  // close is a normal end when no length was given.
  std::vector<Case> cases = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde", ""},
      {"body to end of stream", "HTTP/1.1 418 Teapot\r\n\r\nall of it", 418, "all of it", ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 0, "", "read response: "},
      {"empty answer", "", 0, "", "read response: EOF"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "",
       "read body: unexpected EOF"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "", "read response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw server: reads the request head, writes the bytes, closes.
    net::TestAcceptLoop loop([&](net::StreamConnPtr conn) {
      std::string data;
      uint8_t buf[4096];
      // The request head is read before answering, because closing a TCP connection with unread
      // input can reset it and lose the answer.
      while (data.find("\r\n\r\n") == std::string::npos) {
        auto r = conn->Read(buf);
        if (r.n == 0 && r.err) return;
        data.append(reinterpret_cast<char*>(buf), r.n);
      }
      (void)conn->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.raw.data()), c.raw.size()));
      // The close is part of the answer: it ends the body that has no length, and it cuts off the
      // truncated one.
      conn->Close();
    });
    transport::TCP tr;
    auto got = bootstrapHTTPHeaders(tr, "127.0.0.1:" + std::to_string(loop.Port()), "GET", "/x", {},
                                    std::nullopt);
    if (c.wantErrPrefix.empty()) {
      // Stops the test on failure, as got must hold a value before its status and body are read.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->status, c.wantStatus);
      EXPECT_EQ(got->body, c.wantBody);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().rfind(c.wantErrPrefix, 0), 0u) << got.error().Message();
    }
  }
}

// Text with line breaks must be refused on the client side, before the server records a request.
TEST(BootstrapExchange, RefusesWhatWouldReshapeTheRequest) {
  FakeService svc([](const FakeService::Request&) { return FakeService::Reply{200, "ok"}; });
  transport::TCP tr;
  auto bad = bootstrapHTTPHeaders(tr, svc.Addr(), "GET", "/config",
                                  {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, std::nullopt);
  EXPECT_FALSE(bad.ok());
  // The refusal has to come before sending; an error after the request went out would leave an
  // entry here.
  EXPECT_TRUE(svc.Requests().empty());

  // A token with a line break never reaches the wire as a second header.
  Outcome got = RunBootstrap(svc.Addr(), R"({"token":"a\r\nX-Evil: 1"})");
  // The \r\n in the input are JSON escapes that decode to real line breaks. The configuration
  // request is then never sent, yet the run still prints the given token, with the breaks escaped
  // again so that the output stays on one line.
  EXPECT_EQ(got.out, "{\"accessToken\":\"a\\r\\nX-Evil: 1\"}\n");
  EXPECT_TRUE(svc.Requests().empty());

  // With nobody listening, the error has to name both the step and the cause: "login: " from the
  // sign-in and "dial: " from the connection.
  Outcome refused = RunBootstrap(probe::testutil::RefusedAddr(), R"({"email":"e","password":"p"})");
  EXPECT_EQ(refused.err.rfind("login: dial: ", 0), 0u) << refused.err;
}

// The second line is broken JSON, so decoding succeeds only if nothing after the first value is
// parsed.
TEST(AuthBootstrap, ReadingStopsAtTheEndOfTheValue) {
  std::istringstream in("{\"token\":\"t\"}\n{garbage");
  auto req = DecodeAuthBootstrapRequest(in);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->Token, "t");
}

// Each word between hyphens gets one capital and the rest in lower case. A name containing a space
// is not a valid header name and comes back unchanged.
TEST(AuthBootstrap, HeaderKeysAreCanonical) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"x-norvane-time", "X-Norvane-Time"},
                                                        {"CONTENT-LENGTH", "Content-Length"},
                                                        {"bad key", "bad key"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

// Covers the sign-in selected by "v2":true, from a missing key to each of the login, register and
// google paths.
TEST(AuthBootstrapV2, SignInForms) {
  const std::string dk = kDeviceKeyHex;
  // Here wantErr is compared in full, without the prefix rule of the first table.
  struct Case {
    std::string name, input;
    std::map<std::string, FakeService::Reply> replies;
    std::string wantOut, wantErr;
    std::vector<std::string> wantRequests;
  };
  // Each case that gets as far as GET /config scripts a 200, because the fetch pauses and repeats
  // on any other status. In the admin case the sign-in says true and the configuration false, and
  // true is expected to win. In the google case the register flag is set too, and google is
  // expected to be chosen.
  std::vector<Case> cases = {
      {"no device key",
       R"({"v2":true,"email":"e"})",
       {},
       "{\"error\":\"v2 sign-in needs a device key: device key: expected 64 bytes, got 0\"}\n",
       "v2 sign-in needs a device key: device key: expected 64 bytes, got 0",
       {}},
      {"key only: straight to the signed configuration",
       R"({"v2":true,"deviceKey":")" + dk + R"("})",
       {{"GET /config", {200, R"({"key":"k","is_admin":true})"}}},
       "{\"keyFirst\":true,\"key\":\"k\",\"isAdmin\":true}\n",
       "",
       {"GET /config"}},
      {"login with admin answer",
       R"({"v2":true,"deviceKey":")" + dk + R"(","email":"e","password":"p"})",
       {{"POST /auth/v2/login", {200, R"({"userId":42,"admin":true})"}},
        {"GET /config", {200, R"({"key":"k","is_admin":false})"}}},
       "{\"userId\":42,\"keyFirst\":true,\"key\":\"k\",\"isAdmin\":true}\n",
       "",
       {"POST /auth/v2/login", "GET /config"}},
      {"second factor",
       R"({"v2":true,"deviceKey":")" + dk + R"(","email":"e"})",
       {{"POST /auth/v2/login", {200, R"({"requires2FA":true,"sessionId":"s1"})"}}},
       "{\"requires2FA\":true,\"sessionId\":\"s1\"}\n",
       "",
       {"POST /auth/v2/login"}},
      {"no user",
       R"({"v2":true,"deviceKey":")" + dk + R"(","register":true})",
       {{"POST /auth/v2/register", {200, R"({"admin":true})"}}},
       "{\"error\":\"v2 sign-in returned no user\"}\n",
       "v2 sign-in returned no user",
       {"POST /auth/v2/register"}},
      {"google refused",
       R"({"v2":true,"deviceKey":")" + dk + R"(","googleCredential":"g","register":true})",
       {{"POST /auth/v2/google", {403, " denied "}}},
       "{\"error\":\"v2 sign-in: HTTP 403: denied\"}\n",
       "v2 sign-in: HTTP 403: denied",
       {"POST /auth/v2/google"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes c by reference, which is fine as the server lives only within this pass of the loop.
    FakeService svc([&](const FakeService::Request& r) {
      auto it = c.replies.find(r.method + " " + r.target);
      return it == c.replies.end() ? FakeService::Reply{404, "no"} : it->second;
    });
    Outcome got = RunBootstrap(svc.Addr(), c.input);
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(got.err, c.wantErr);
    std::vector<std::string> seen;
    for (const auto& r : svc.Requests()) seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(seen, c.wantRequests);
  }
}

// Calls the device-key sign-in directly to look at the request body and at the headers of the
// configuration request.
TEST(AuthBootstrapV2, BodyAndSignedConfiguration) {
  FakeService svc([](const FakeService::Request& r) -> FakeService::Reply {
    // Any non-zero userId lets the flow go on to the configuration, where "{}" is a valid answer
    // that sets nothing.
    if (r.method == "POST") return {200, R"({"userId":7})"};
    return {200, "{}"};
  });
  AuthBootstrapRequest req;
  req.V2 = req.Register = true;
  req.DeviceKey = kDeviceKeyHex;
  req.Email = "e";
  req.Password = "p";
  req.FirstName = "F";
  transport::TCP tr;
  // The pause function is empty but not null; a null one would select real sleeping.
  auto got = authBootstrapV2(tr, svc.Addr(), req, [](std::chrono::seconds) {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = reqs[0].body;
  // FirstName is set in the request, yet this form of registration does not send it, nor an
  // apiKey.
  EXPECT_EQ(body.find("firstName"), std::string::npos);
  EXPECT_EQ(body.find("apiKey"), std::string::npos);
  // The body is checked in pieces because the time and the signature over it change with each run.
  // Empty values such as appVersion still have to be written.
  EXPECT_EQ(body.rfind("{\"appVersion\":\"\",\"deviceName\":\"\",\"devicePub\":\"", 0), 0u) << body;
  EXPECT_NE(body.find("\"email\":\"e\",\"password\":\"p\",\"platform\":\"\",\"ts\":"),
            std::string::npos)
      << body;
  // The configuration request is authorised by the device signature alone, without a bearer token.
  EXPECT_EQ(reqs[1].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].headers["Norvane-Device"].rfind("pub=", 0), 0u);
}

// Checks how often the configuration is requested and how often the code pauses, with a counter in
// place of real waiting.
TEST(AuthBootstrapV2, ConfigurationAttempts) {
  struct Case {
    int failures;  // answers of 503/401 before a 200 (15 or more: never ready)
    int wantPauses;
    std::string wantErr;
  };
  // With 3 failures the fourth request gets the 200, after 3 pauses. With 99 the loop gives up
  // after 15 requests and 15 pauses, and the error ends in "<nil>" because the last exchange
  // itself worked and only its status was wrong.
  std::vector<Case> cases = {
      {3, 3, ""},
      {99, 15, "v2 sign-in bound the key, but /config is not ready yet (HTTP 401): <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    int calls = 0;
    FakeService svc([&](const FakeService::Request&) -> FakeService::Reply {
      // The count goes up before the comparison: with failures at 3, calls 1 to 3 fail and call 4
      // succeeds.
      return ++calls > c.failures ? FakeService::Reply{200, R"({"key":"k"})"}
                                  : FakeService::Reply{c.failures > 15 ? 401 : 503, ""};
    });
    // Without credentials the sign-in request is skipped, so each request that is counted is a
    // configuration attempt.
    AuthBootstrapRequest req;
    req.V2 = true;
    req.DeviceKey = kDeviceKeyHex;
    int pauses = 0;
    transport::TCP tr;
    auto got = authBootstrapV2(tr, svc.Addr(), req, [&](std::chrono::seconds d) {
      EXPECT_EQ(d, std::chrono::seconds(2));
      pauses++;
    });
    // A pause follows the last failed attempt as well, which is why 15 attempts give 15 pauses and
    // not 14.
    EXPECT_EQ(pauses, c.wantPauses);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Key, "k");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      EXPECT_EQ(svc.Requests().size(), 15u);
    }
  }
}

}  // namespace
}  // namespace nv::clientapp
