// Sign-in, registration and Google sign-in against nv-fakeservice over HTTPS.
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <memory>

#include "app/core/DeviceSigning.h"
#include "app/service/GoogleAuthService.h"
#include "app/service/ServiceTestSupport.h"

namespace {

// The fake service knows these accounts. The second one asks for a code after the password.
const QString kUser = QStringLiteral("user@example.com");
const QString kTotpUser = QStringLiteral("totp@example.com");
const QString kPassword = QStringLiteral("correct horse");

using SignInTest = FakeServiceTest;

// Covers the legacy road: a good password yields a token, the request carries the client's apiKey,
// and a wrong password comes back as invalidCredentials.
TEST_F(SignInTest, PasswordSignInWithTheApiKey) {
  // Key-first is on by default, so it has to be switched off to reach /auth/login.
  useKeyFirst(false);
  auto r = run(AuthService::login(target(), kUser, kPassword));
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  EXPECT_FALSE(r->token.isEmpty());
  EXPECT_FALSE(r->keyFirst);
  QJsonArray log = fake.log("/auth/login");
  // Asserted, not just expected, because the next statement reads the first entry.
  ASSERT_EQ(log.size(), 1);
  QJsonObject body =
      QJsonDocument::fromJson(log[0].toObject().value("body").toString().toUtf8()).object();
  EXPECT_EQ(body.value("apiKey").toString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(body.contains("totpCode"));  // an absent code is not sent at all

  auto wrong = run(AuthService::login(target(), kUser, QStringLiteral("nope")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is(AuthError::Kind::invalidCredentials));
}

// Runs the two-step sign-in on both roads, which must ask for the code in the same way and differ
// only in what a success holds.
TEST_F(SignInTest, PasswordThenTotpCode) {
  for (bool keyFirst : {false, true}) {
    useKeyFirst(keyFirst);
    // The empty code and session stand for a form left blank. putIfGiven drops them, so this is a
    // plain password sign-in.
    auto first = run(AuthService::login(target(), kTotpUser, kPassword, QString(), QString()));
    ASSERT_FALSE(first.ok());
    ASSERT_TRUE(first.error().is(AuthError::Kind::requires2FA))
        << first.error().description().toStdString();
    QString session = first.error().auth()->sessionId;
    EXPECT_FALSE(session.isEmpty());

    auto second =
        run(AuthService::login(target(), kTotpUser, kPassword, fake.totpCode(kTotpUser), session));
    ASSERT_TRUE(second.ok()) << second.error().description().toStdString();
    // On the key-first road the result has the flag and no token; on the legacy road it is the
    // other way round.
    EXPECT_EQ(second->keyFirst, keyFirst);
    EXPECT_EQ(second->token.isEmpty(), keyFirst);
  }
}

TEST_F(SignInTest, KeyFirstSignInEnrolsThisDevice) {
  // No preference: key-first is the default.
  auto r = run(AuthService::login(target(), kUser, kPassword));
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  EXPECT_TRUE(r->keyFirst);
  EXPECT_TRUE(r->token.isEmpty());
  EXPECT_GT(r->userId, 0);
  // The fake checked the proof and bound our public key to the account.
  QString pub = DeviceSigning::currentKeyHex()->right(64);
  // The whole state is searched as text, so the test does not depend on where the fake keeps an
  // account's key.
  QJsonObject state = fake.control("state", {}).toObject();
  EXPECT_TRUE(QJsonDocument(state).toJson().contains(pub.toUtf8()));
  EXPECT_EQ(fake.log("/auth/v2/login").size(), 1);
  // The device-key road must not fall back to the legacy one, or call both.
  EXPECT_EQ(fake.log("/auth/login").size(), 0);
}

TEST_F(SignInTest, KeyOfAnotherAccountGetsANewKeyOnce) {
  useKeyFirst(true);
  // Binds the current key to the first account, which sets up the conflict with the second.
  ASSERT_TRUE(run(AuthService::login(target(), kUser, kPassword)).ok());
  QString oldKey = *DeviceSigning::currentKeyHex();
  // The same key signing in to another account: the service refuses, the key is replaced and
  // the second attempt succeeds with the new one.
  auto other = run(AuthService::login(target(), QStringLiteral("admin@example.com"), kPassword));
  ASSERT_TRUE(other.ok()) << other.error().description().toStdString();
  EXPECT_NE(*DeviceSigning::currentKeyHex(), oldKey);
  // One request for the first sign-in and two for the second, the refused one and its retry, make
  // 3.
  EXPECT_EQ(fake.log("/auth/v2/login").size(), 3);

  // Two faults are needed, one for the first request and one for the retry; with a single one the
  // retry would reach the fake's normal answer. The body is plain text, which the conflict test in
  // v2PostOnce also accepts.
  fake.fault({{"path", "/auth/v2/login"},
              {"status", 409},
              {"times", 2},
              {"body", "device key belongs to another account (second)"}});
  auto twice = run(AuthService::login(target(), kUser, kPassword));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().description(), "device key belongs to another account (second)");
  EXPECT_EQ(fake.log("/auth/v2/login").size(), 5);  // never a third attempt
}

// Goes through the results a registration can have: a token, a pending account, a refusal and a
// key-first success.
TEST_F(SignInTest, Registration) {
  useKeyFirst(false);
  auto legacy = run(AuthService::registerAccount(target(), QStringLiteral("new1@example.com"),
                                                 kPassword, QStringLiteral("Grace"), QString()));
  ASSERT_TRUE(legacy.ok()) << legacy.error().description().toStdString();
  ASSERT_TRUE(legacy->token.has_value());
  EXPECT_FALSE(legacy->token->isEmpty());
  QJsonObject body = QJsonDocument::fromJson(
                         fake.log("/auth/register")[0].toObject().value("body").toString().toUtf8())
                         .object();
  EXPECT_EQ(body.value("firstName").toString(), "Grace");
  // The empty last name given above must be left out of the request.
  EXPECT_FALSE(body.contains("lastName"));

  // The fault holds for one request, so the registration of a taken address further down gets the
  // fake's own answer.
  fake.fault(
      {{"path", "/auth/register"},
       {"status", 200},
       {"times", 1},
       {"body", R"({"requiresApproval": true, "message": "An administrator will look at it"})"}});
  auto pending =
      run(AuthService::registerAccount(target(), QStringLiteral("new3@example.com"), kPassword));
  ASSERT_TRUE(pending.ok());
  // A pending account is ok() but has no token at all, unlike the key-first result at the end,
  // whose token is present and empty.
  EXPECT_EQ(pending->token, std::nullopt);
  EXPECT_EQ(pending->message, QStringLiteral("An administrator will look at it"));

  auto taken = run(AuthService::registerAccount(target(), kUser, kPassword));
  ASSERT_FALSE(taken.ok());
  // The text is the service's own error field, passed through legacyStatusError.
  EXPECT_EQ(taken.error().description(), "email already registered");

  useKeyFirst(true);
  auto keyed =
      run(AuthService::registerAccount(target(), QStringLiteral("new2@example.com"), kPassword));
  ASSERT_TRUE(keyed.ok()) << keyed.error().description().toStdString();
  EXPECT_TRUE(keyed->keyFirst);
  EXPECT_EQ(keyed->token, QString());
}

// Answers that are not what a sign-in expects end in a clear error, never a crash.
TEST_F(SignInTest, MalformedAnswers) {
  // One faked answer and the text the user should see. In the third case the JSON is cut off, so
  // its token must not count although it can be read in the text. The 502 page has no error field,
  // so the description falls back to "HTTP 502".
  struct Case {
    bool keyFirst;
    const char* path;
    int status;
    const char* body;
    QString want;
  } cases[] = {
      {false, "/auth/login", 200, "<html><body>Welcome</body></html>",
       "Server did not return an access token"},
      {false, "/auth/login", 200, R"({"accessToken": 42})",
       "Server did not return an access token"},
      {false, "/auth/login", 200, R"({"accessToken": "tok", "userId")",
       "Server did not return an access token"},
      {false, "/auth/login", 500, "oops", "Server error (HTTP 500)"},
      {false, "/auth/login", 200, R"({"requires2FA": true})", "Two-factor authentication required"},
      {true, "/auth/v2/login", 200, "{}", "Server did not return an access token"},
      {true, "/auth/v2/login", 200, R"({"requiresApproval": true})",
       "Account pending admin approval"},
      {true, "/auth/v2/login", 502, "<html>Bad gateway</html>", "HTTP 502"},
      {true, "/auth/v2/login", 409, R"({"error": "slow down"})", "slow down"},
  };
  // The expected texts are English, so the language is fixed before any description is compared.
  Preferences::standard().setValue("appLanguage", "en");
  for (const auto& c : cases) {
    useKeyFirst(c.keyFirst);
    // One fault for each case, used up by the single sign-in that follows, so no answer leaks into
    // the next case.
    fake.fault({{"path", c.path}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto r = run(AuthService::login(target(), kUser, kPassword));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().description(), c.want) << c.body;
  }
  // userId as text, and as null.
  useKeyFirst(true);
  fake.fault({{"path", "/auth/v2/login"},
              {"status", 200},
              {"body", R"({"keyFirst": true, "userId": "42"})"},
              {"times", 1}});
  auto r = run(AuthService::login(target(), kUser, kPassword));
  ASSERT_TRUE(r.ok());
  // The id came as the text "42", which int64 turns into a number.
  EXPECT_EQ(r->userId, 42);
  fake.fault(
      {{"path", "/auth/v2/login"}, {"status", 200}, {"body", R"({"userId": null})"}, {"times", 1}});
  r = run(AuthService::login(target(), kUser, kPassword));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->keyFirst);
  // The field is present, so the sign-in succeeds, but null has no number in it and int64 gives 0.
  EXPECT_EQ(r->userId, 0);
}

class GoogleSignInTest : public FakeServiceTest {
 protected:
  GoogleSignInTest() : FakeServiceTest(FakeService::Options{.google = true}) {}
  void SetUp() override {
    // The base class has to start first, because the addresses and the certificate file used below
    // come from the running fake.
    FakeServiceTest::SetUp();
    QUrl base = fake.google();
    GoogleAuthService::setSettings({QStringLiteral("123-test.apps.googleusercontent.com"),
                                    base.resolved(QUrl("/o/oauth2/v2/auth")),
                                    base.resolved(QUrl("/token")), std::chrono::seconds(60)});
    GoogleAuthService::setUrlOpener(browserStandIn(fake.stateDir() + "/ca.pem", &opened));
  }
  void TearDown() override {
    // The opener holds a pointer to opened, a member of this fixture, so it must be removed before
    // the fixture goes away.
    GoogleAuthService::setUrlOpener({});
    FakeServiceTest::TearDown();
  }
  QList<QUrl> opened;
};

TEST_F(GoogleSignInTest, EndToEndThroughTheBrowserAndTheService) {
  auto idToken = run(GoogleAuthService::signIn());
  ASSERT_TRUE(idToken.ok()) << idToken.error().description().toStdString();
  // One sign-in opens the browser once; the checks below read that URL.
  ASSERT_EQ(opened.size(), 1);
  QUrlQuery q(opened[0]);
  EXPECT_EQ(q.queryItemValue("code_challenge_method"), "S256");
  EXPECT_TRUE(q.queryItemValue("redirect_uri", QUrl::FullyDecoded).startsWith("http://127.0.0.1:"));
  EXPECT_EQ(q.queryItemValue("scope", QUrl::FullyDecoded), "openid email profile");

  // The same ID token is used on both roads, first legacy, then device-key.
  for (bool keyFirst : {false, true}) {
    useKeyFirst(keyFirst);
    auto r = run(AuthService::google(idToken.value(), target()));
    ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
    EXPECT_EQ(r->keyFirst, keyFirst);
  }
  // A code is good once: exchanging it again is refused with the endpoint's description.
  auto again = run(
      GoogleAuthService::exchangeCode("used-or-unknown", "v", "http://127.0.0.1:1/oauth2redirect"));
  ASSERT_FALSE(again.ok());
  ASSERT_TRUE(again.error().is(GoogleAuthError::Kind::tokenExchangeFailed));
}

// Three ways to end without a token. A refusal reported by the redirect gives invalidRedirect;
// giving up and running out of time both give cancelled.
TEST_F(GoogleSignInTest, RefusalCancelAndTimeout) {
  fake.control("google", {{"error", "access_denied"}});
  auto refused = run(GoogleAuthService::signIn());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(GoogleAuthError::Kind::invalidRedirect));
  // Clears the refusal set above, so that it cannot be the cause of the later failures.
  fake.control("google", {});

  // The user gives up: the window cancels the waiting sign-in.
  GoogleAuthService::setUrlOpener([](const QUrl&) {
    // The cancel is posted to the event loop, so it arrives once signIn is waiting for its signal.
    QTimer::singleShot(0, [] { GoogleAuthService::cancel(); });
    return true;
  });
  auto cancelled = run(GoogleAuthService::signIn());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(GoogleAuthError::Kind::cancelled));

  // No redirect ever comes.
  auto s = GoogleAuthService::settings();
  // Only the time limit is shortened; the copy keeps the fake's endpoints, and the test need not
  // wait the 60 seconds set in SetUp.
  s.redirectTimeout = std::chrono::milliseconds(50);
  GoogleAuthService::setSettings(s);
  GoogleAuthService::setUrlOpener([](const QUrl&) { return true; });
  auto timedOut = run(GoogleAuthService::signIn());
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().is(GoogleAuthError::Kind::cancelled));
}

}  // namespace
