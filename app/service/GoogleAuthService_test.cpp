// The pieces of Google sign-in that need no browser, and the callback and token answers the
// flow must refuse (with the fake OAuth server and hand-made callbacks).
#include "app/service/GoogleAuthService.h"

#include <QProcess>
#include <QRegularExpression>
#include <QUrlQuery>

#include "app/service/ServiceTestSupport.h"

namespace {

// Checks the PKCE helpers against a known pair and then by shape, since random output has no fixed
// value to compare with.
TEST(GoogleValuesTest, PkceAndState) {
  // RFC 7636, appendix B.
  EXPECT_EQ(GoogleAuthService::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 bytes are 256 bits, which at 6 bits a character take 43 base64url characters without
  // padding. The challenge is a SHA-256 digest, also 32 bytes, so one pattern serves the verifier
  // and the challenge. randomHex counts bytes, not digits: 16 bytes give 32 hex digits.
  QRegularExpression b64url("^[A-Za-z0-9_-]{43}$"), hex32("^[0-9a-f]{32}$");
  auto v1 = GoogleAuthService::pkceVerifier(), v2 = GoogleAuthService::pkceVerifier();
  // Both optionals must hold a value before they are dereferenced below, so this is an assertion
  // that ends the test.
  ASSERT_TRUE(v1 && v2);
  EXPECT_NE(*v1, *v2);
  EXPECT_TRUE(b64url.match(*v1).hasMatch()) << v1->toStdString();
  EXPECT_TRUE(b64url.match(GoogleAuthService::pkceChallenge(*v1)).hasMatch());
  auto s1 = GoogleAuthService::randomHex(16), s2 = GoogleAuthService::randomHex(16);
  EXPECT_TRUE(hex32.match(*s1).hasMatch());
  EXPECT_NE(*s1, *s2);
}

TEST(GoogleValuesTest, FormBodyEncodesEverythingOutsideUnreserved) {
  // want is the part after "code=". A space must become "%20", not "+", and the four unreserved
  // marks "-._~" must come through unchanged.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"4/0Ab+c&d=e", "4%2F0Ab%2Bc%26d%3De"},
      {"a b", "a%20b"},
      {"http://127.0.0.1:5/cb?x=1", "http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fx%3D1"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    // The value is decoded from UTF-8 first, so the bytes C3 A9 enter as one character and must
    // leave as two escapes, "%C3%A9".
    EXPECT_EQ(GoogleAuthService::formEncode({{"code", QString::fromUtf8(c.value)}}),
              QByteArray("code=") + c.want)
        << c.value;
  }
  // The "=" and "&" that the encoder itself puts between names, values and fields stay literal,
  // and the fields keep their order.
  EXPECT_EQ(GoogleAuthService::formEncode({{"a", "1"}, {"b", "2"}}), "a=1&b=2");
}

// Points the sign-in at the fake's Google endpoints and replaces the browser with a scripted
// callback, so each test decides what comes back to the listener or from the token endpoint.
class GoogleRefusalsTest : public FakeServiceTest {
 protected:
  GoogleRefusalsTest() : FakeServiceTest(FakeService::Options{.google = true}) {}
  void SetUp() override {
    FakeServiceTest::SetUp();
    // The paths below begin with "/", so resolving them keeps the fake's scheme, host and port and
    // replaces only the path.
    QUrl base = fake.google();
    GoogleAuthService::setSettings({"123-test.apps.googleusercontent.com",
                                    base.resolved(QUrl("/o/oauth2/v2/auth")),
                                    base.resolved(QUrl("/token")), std::chrono::seconds(60)});
  }
  void TearDown() override {
    // The opener is static state of the service and would otherwise carry over into the next test.
    GoogleAuthService::setUrlOpener({});
    FakeServiceTest::TearDown();
  }
  // A browser that lands on the redirect URI with a query made from the real one.
  void callbackWith(std::function<QString(const QUrlQuery& sent)> query) {
    // query is captured by value because the opener runs later, inside signIn(), when
    // callbackWith() has already returned.
    GoogleAuthService::setUrlOpener([query](const QUrl& url) {
      QUrlQuery sent(url);
      // The redirect URI travels percent-encoded inside the consent URL and must be decoded before
      // it can be requested. The query is appended exactly as the case wrote it.
      QString target = sent.queryItemValue("redirect_uri", QUrl::FullyDecoded) + "?" + query(sent);
      // curl is started but not waited for: waiting here would block the thread the sign-in itself
      // runs on. The process object deletes itself once curl has finished.
      auto* curl = new QProcess;
      QObject::connect(curl, &QProcess::finished, curl, &QObject::deleteLater);
      curl->start("curl", {"-sS", "-o", "/dev/null", "--max-time", "30", target});
      return true;
    });
  }
  void tokenAnswer(int status, const QString& body) {
    // With "times" at 1 the answer is meant for a single token request, so each case sets its own.
    fake.fault({{"path", "/token"}, {"status", status}, {"body", body}, {"times", 1}});
  }
};

TEST_F(GoogleRefusalsTest, CallbacksThatAreNotOurs) {
  // Cases about the code echo the state that was sent, so that the code is the only thing wrong
  // with them.
  struct Case {
    const char* name;
    std::function<QString(const QUrlQuery&)> query;
  } cases[] = {
      {"other state",
       [](const QUrlQuery&) { return QString("code=abc&state=0123456789abcdef0123456789abcdef"); }},
      {"no code", [](const QUrlQuery& s) { return "state=" + s.queryItemValue("state"); }},
      {"empty code", [](const QUrlQuery& s) { return "code=&state=" + s.queryItemValue("state"); }},
      {"only an error", [](const QUrlQuery&) { return QString("error=access_denied"); }},
      {"no query", [](const QUrlQuery&) { return QString(); }},
  };
  for (const auto& c : cases) {
    callbackWith(c.query);
    auto r = run(GoogleAuthService::signIn());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(GoogleAuthError::Kind::invalidRedirect)) << c.name;
  }
  // None of the five callbacks may lead to a token request: the refusal has to come before the
  // code is exchanged.
  EXPECT_EQ(fake.log("/token").size(), 0);
}

TEST_F(GoogleRefusalsTest, TokenAnswers) {
  // The expected messages are English text, so the language is fixed first.
  Preferences::standard().setValue("appLanguage", "en");
  // The message takes the first detail available: error_description, then error, then the HTTP
  // status. A 200 without a usable ID token has its own message, whether the token is empty or the
  // body is no JSON.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Bad code"})",
       "Google sign-in failed: Bad code"},
      {400, R"({"error":"invalid_grant"})", "Google sign-in failed: invalid_grant"},
      {502, "<html>Bad gateway</html>", "Google sign-in failed: HTTP 502"},
      {200, R"({"id_token":""})", "Google did not return an ID token"},
      {200, "not json", "Google did not return an ID token"},
  };
  for (const auto& c : cases) {
    tokenAnswer(c.status, c.body);
    // Calls the exchange alone, with no listener: the redirect URI is only text in the form here,
    // so nothing needs to answer on port 1.
    auto r = run(GoogleAuthService::exchangeCode("c", "v", "http://127.0.0.1:1/oauth2redirect"));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().description(), c.want);
  }
  // The body as the endpoint received it.
  QJsonArray log = fake.log("/token");
  ASSERT_FALSE(log.isEmpty());
  QString body = log.last().toObject().value("body").toString();
  EXPECT_TRUE(body.contains("redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Foauth2redirect"))
      << body.toStdString();
  EXPECT_TRUE(body.contains("grant_type=authorization_code"));
}

}  // namespace
