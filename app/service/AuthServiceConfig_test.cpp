// The configuration fetch against nv-fakeservice: with a token, key-first without one, the
// re-signed retry after a refusal that names the service's time, and bad answers.
#include <QJsonDocument>

#include "app/core/DeviceSigning.h"
#include "app/service/ServiceTestSupport.h"

namespace {

// Runs the configuration fetch against a fake service and checks the parsed result, the errors,
// and how many requests were made and with which headers. The fixture shortens the retry pause and
// records each update base handed on. answerConfig plants a fixed answer for /config, while tests
// without it use the fake's own. Where a test has several parts, a reset between them clears the
// log, so the request counts start again from zero.
class ConfigTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // At the normal 2 s, the 14 pauses of the fifteen-request test would take 28 s.
    AuthService::setConfigRetryPause(std::chrono::milliseconds(1));
    AuthService::setUpdateBaseHandler([this](const QString& b) { updateBases.append(b); });
  }
  void TearDown() override {
    // The handler captures this fixture, so it is removed before the fixture goes away.
    AuthService::setUpdateBaseHandler({});
    FakeServiceTest::TearDown();
  }
  QString tokenSignIn() {
    useKeyFirst(false);
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->token : QString();
  }
  // times is the number of requests that get this answer; -1 keeps it for every one, which the
  // retry tests need.
  void answerConfig(int status, const QString& body, int times = 1,
                    const char* type = "application/json") {
    fake.fault({{"path", "/config"},
                {"status", status},
                {"body", body},
                {"times", times},
                {"content_type", type}});
  }
  QStringList updateBases;
};

TEST_F(ConfigTest, WithATokenAndKeyFirstWithout) {
  QString token = tokenSignIn();
  auto c = run(AuthService::fetchConfig(target(), token));
  ASSERT_TRUE(c.ok()) << c.error().description().toStdString();
  EXPECT_EQ(c->key.size(), 64);
  EXPECT_EQ(c->servers, QStringList{"127.0.0.1:8446"});
  EXPECT_EQ(c->transport, "reality");
  ASSERT_EQ(c->networks.size(), 1);
  EXPECT_EQ(c->networks[0].id, "net-home");
  QJsonArray log = fake.log("/config");
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(requestHeader(log[0], "Authorization"), "Bearer " + token);
  EXPECT_TRUE(requestHeader(log[0], "Norvane-Device").startsWith("pub="));
  // The fake's answer names no update base, and the handler is still called once, with an empty
  // text.
  EXPECT_EQ(updateBases, QStringList{""});

  useKeyFirst(true);
  // Signing in with key-first on comes before the fetch without a token, which then has only the
  // device key to identify it.
  ASSERT_TRUE(run(AuthService::login(target(), "user@example.com", "correct horse")).ok());
  auto keyed = run(AuthService::fetchConfig(target(), QString()));
  ASSERT_TRUE(keyed.ok()) << keyed.error().description().toStdString();
  EXPECT_FALSE(keyed->key.isEmpty());
  // The log is fetched again because the earlier array is a copy from before this request; last()
  // then picks the one without a token.
  log = fake.log("/config");
  EXPECT_EQ(requestHeader(log.last(), "Authorization"), "");
}

TEST_F(ConfigTest, ServiceTimeReSignsOnceAndNowhereElse) {
  QString token = tokenSignIn();
  // The device clock is an hour off: the refusal carries the service's time, the request is
  // signed again with it and goes through.
  fake.control("clock", {{"offset", 3600}});
  auto c = run(AuthService::fetchConfig(target(), token));
  ASSERT_TRUE(c.ok()) << c.error().description().toStdString();
  QJsonArray log = fake.log("/config");
  ASSERT_EQ(log.size(), 2);
  qint64 first = deviceHeaderTime(requestHeader(log[0], "Norvane-Device"));
  qint64 second = deviceHeaderTime(requestHeader(log[1], "Norvane-Device"));
  // The first request is signed with the device clock and the second with the service's, an hour
  // ahead. The 30 s tolerance absorbs the time the test itself takes.
  EXPECT_NEAR(second - first, 3600, 30);

  // A second refusal is final: no third request.
  fake.control("reset", {});
  // Two refusals cover the first request and its re-signed repeat. Both name a time, but the clock
  // retry is spent after one, and with a token there is no device retry, so the fetch ends.
  fake.fault({{"path", "/config"},
              {"status", 401},
              {"times", 2},
              {"body", "{}"},
              {"headers", QJsonObject{{"X-Norvane-Time", "1700000000"}}}});
  auto refused = run(AuthService::fetchConfig(target(), token));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ConfigError::Kind::unauthorized));
  log = fake.log("/config");
  ASSERT_EQ(log.size(), 2);
  // The exact value shows that the repeat was signed with the time from the header and not with
  // the device clock.
  EXPECT_EQ(deviceHeaderTime(requestHeader(log[1], "Norvane-Device")), 1700000000);

  // Sign-in calls carry no device header and are never re-sent on such a refusal.
  fake.control("reset", {});
  for (const char* path : {"/auth/login", "/auth/v2/login"}) {
    // The path decides the sign-in mode: key-first goes to /auth/v2/login, the other to
    // /auth/login.
    useKeyFirst(QByteArray(path).contains("v2"));
    fake.fault({{"path", path},
                {"status", 401},
                {"times", 1},
                {"body", "{}"},
                {"headers", QJsonObject{{"X-Norvane-Time", "1700000000"}}}});
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(AuthError::Kind::invalidCredentials));
    EXPECT_EQ(fake.log(path).size(), 1) << path;
  }
}

TEST_F(ConfigTest, DeviceWithoutTokenIsAskedFifteenTimes) {
  // The refusal carries no X-Norvane-Time, so the clock retry stays out of the count: one request
  // and 14 retries make 15.
  answerConfig(401, R"({"error":"device not enrolled"})", -1);
  auto r = run(AuthService::fetchConfig(target(), QString()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ConfigError::Kind::unauthorized));
  EXPECT_EQ(fake.log("/config").size(), 15);

  // With a token the refusal is final at once.
  fake.control("reset", {});
  answerConfig(401, "{}", -1);
  r = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
  EXPECT_TRUE(r.error().is(ConfigError::Kind::unauthorized));
  EXPECT_EQ(fake.log("/config").size(), 1);
}

TEST_F(ConfigTest, MissingFieldsTakeDefaultsAndWrongTypesCountAsMissing) {
  // The first body lacks every field but the key, the second has each one with a wrong type, and
  // the third mixes good and bad list elements. All three must give the same defaults.
  struct Case {
    const char* body;
  } cases[] = {
      {R"({"key":"8e2f0c6a5d4b3a29180716f5e4d3c2b1a0f9e8d7c6b5a49382716f5e4d3c2b1a"})"},
      {R"({"key":"8e2f0c6a5d4b3a29180716f5e4d3c2b1a0f9e8d7c6b5a49382716f5e4d3c2b1a","servers":"a","tls":"yes","ws_path":5,"networks":{"id":"x"},"is_admin":1,)"
       R"("transport":null,"obfs":[],"discovery_url":7})"},
      {R"({"key":"8e2f0c6a5d4b3a29180716f5e4d3c2b1a0f9e8d7c6b5a49382716f5e4d3c2b1a","servers":["a",1],"ws_path":"/","networks":[{"id":"x"},5]})"},
  };
  for (const auto& c : cases) {
    answerConfig(200, c.body);
    auto r = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(r->key, "8e2f0c6a5d4b3a29180716f5e4d3c2b1a0f9e8d7c6b5a49382716f5e4d3c2b1a");
    EXPECT_EQ(r->servers, QStringList());
    EXPECT_EQ(r->transport, "ws");
    EXPECT_EQ(r->obfs, "none");
    EXPECT_EQ(r->wsPath, "/vpn");
    EXPECT_TRUE(r->tls);
    EXPECT_FALSE(r->isAdmin);
    EXPECT_EQ(r->discoveryURL, "");
    EXPECT_TRUE(r->networks.isEmpty()) << c.body;
  }
  // The networks rule: only elements with a non-empty text id, kind only when a text.
  answerConfig(
      200,
      R"({"key":"8e2f0c6a5d4b3a29180716f5e4d3c2b1a0f9e8d7c6b5a49382716f5e4d3c2b1a","networks":[{"id":"a"},{"name":"b"},{"id":""},)"
      R"({"id":"d","name":"D","kind":3}]})");
  auto r = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
  ASSERT_TRUE(r.ok());
  // Of the four elements only "a" and "d" have an id to keep. The numeric kind of "d" is ignored
  // without dropping the element, and the missing name of "a" becomes empty.
  EXPECT_EQ(r->networks, (QList<NetworkOption>{{"a", ""}, {"d", "D"}}));
}

TEST_F(ConfigTest, BadAnswersAreClearErrors) {
  // The expected texts below are English, so the language is fixed first.
  Preferences::standard().setValue("appLanguage", "en");
  // The first three rows have status 200 but no JSON object, hence the odd-looking HTTP 200 error.
  // The last is a proper object without a key and gets the message for that case instead.
  struct Case {
    int status;
    QString body;
    const char* type;
    QString want;
  } cases[] = {
      {200, R"({"key": "k1", "servers": ["a", "b)", "application/json",
       "VPN config request failed (HTTP 200)"},
      {200, "<!doctype html><title>Portal</title>", "text/html",
       "VPN config request failed (HTTP 200)"},
      {200, "[1,2]", "application/json", "VPN config request failed (HTTP 200)"},
      {503, "<html>maintenance</html>", "text/html", "VPN config request failed (HTTP 503)"},
      {200, R"({"update_base_url":"https://updates.example/"})", "application/json",
       "Server did not return encryption key — check nv-server /config"},
  };
  for (const auto& c : cases) {
    answerConfig(c.status, c.body, 1, c.type);
    auto r = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
    ASSERT_FALSE(r.ok()) << c.body.toStdString();
    EXPECT_EQ(r.error().description(), c.want);
  }
  // The update base of an answer without a key is still handed on.
  EXPECT_EQ(updateBases.last(), "https://updates.example/");

  // 10 MB: refused once it passes the cap, not held.
  fake.fault({{"path", "/config"},
              {"status", 200},
              {"body", QString(1024, 'x')},
              {"repeat", 10 * 1024},
              {"times", 1}});
  // The body is 1024 × 10240 = 10,485,760 bytes. The error comes from the transport, before any
  // JSON is parsed.
  auto big = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(transportCode(big.error()), TransportError::kDataLengthExceedsMaximum);

  // The connection dropped without an answer (every time: a GET that meets a closed
  // keep-alive connection is sent once more on a new one).
  fake.fault({{"path", "/config"}, {"drop", true}, {"times", -1}});
  auto dropped = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().is(AuthError::Kind::network))
      << dropped.error().description().toStdString();
}

// An answer the client could not run with is an error before anything is stored: a key that is
// not 64 hex digits, a transport the client does not know.
TEST_F(ConfigTest, UnusableAnswersAreRefused) {
  Preferences::standard().setValue("appLanguage", "en");
  const QString key(64, 'c');
  // The keys fail in different ways: too short, 64 characters with one "g", and 65 with a trailing
  // space. An empty transport is refused, whereas a missing one would become "ws". The last two
  // rows show that upper-case hex and other known transports pass.
  struct Case {
    QString body;
    QString want;  // "" = accepted
  } cases[] = {
      {R"({"key":"abc"})", "The server's VPN config is not usable (key); the saved one is kept"},
      {R"({"key":")" + QString(63, 'c') + R"(g"})",
       "The server's VPN config is not usable (key); the saved one is kept"},
      {R"({"key":")" + key + R"( "})",
       "The server's VPN config is not usable (key); the saved one is kept"},
      {R"({"key":")" + key + R"(","transport":"carrier-pigeon"})",
       "The server's VPN config is not usable (transport); the saved one is kept"},
      {R"({"key":")" + key + R"(","transport":""})",
       "The server's VPN config is not usable (transport); the saved one is kept"},
      {R"({"key":")" + key.toUpper() + R"(","transport":"quic+tcp"})", ""},
      {R"({"key":")" + key + R"(","transport":"reality"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    answerConfig(200, c.body);
    auto r = run(AuthService::fetchConfig(target(), QStringLiteral("tok")));
    if (c.want.isEmpty()) {
      EXPECT_TRUE(r.ok()) << r.error().description().toStdString();
    } else {
      // Asserted so that a wrongly accepted answer stops here, before error() is read on a
      // success.
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(ConfigError::Kind::malformed));
      EXPECT_EQ(r.error().description(), c.want);
    }
  }
}

// Covers CR and LF together and each alone, since either could end a header line and let the rest
// of the token pass as another header. The refusal arrives as a network error.
TEST_F(ConfigTest, LineBreaksInHeaderValuesAreNeverSent) {
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\ndef", "abc\rdef"}) {
    auto r = run(AuthService::fetchConfig(target(), QString::fromLatin1(token)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(AuthError::Kind::network));
  }
  // The empty log proves that the requests were stopped on this side, not refused by the service.
  EXPECT_EQ(fake.log("/config").size(), 0);
}

}  // namespace
