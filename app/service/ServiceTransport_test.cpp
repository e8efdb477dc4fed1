// The service transport against nv-fakeservice: trust (system, pin, verification off), the
// DNS-over-HTTPS retry, and the base-URL and retry rules.
#include "app/service/ServiceTestSupport.h"

#include <QRegularExpression>

#include "app/core/AppLog.h"
#include "app/testing/TempHome.h"

namespace {

TEST(ServiceBaseURLTest, Rule) {
  struct Case {
    const char* server;
    bool tls;
    const char* port;
    const char* want;
  } cases[] = {
      {"vpn.example.net:8446", true, "8445", "https://vpn.example.net:8445"},
      {"https://vpn.example.net:8446/", false, "8445", "https://vpn.example.net:8445"},
      {"vpn.example.net", false, "", "http://vpn.example.net"},
      {"vpn.example.net", true, "", "https://vpn.example.net"},
      {"https://api.example.net:9000/", false, "", "https://api.example.net:9000"},
      {"vpn.example.net", true, "8445", "https://vpn.example.net:8445"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthService::serviceBaseURL(c.server, c.tls, c.port), QString(c.want)) << c.server;
  }
}

TEST(ServiceRetryTest, OnlyTheEightCodes) {
  using T = TransportError;
  for (int code : {T::kCannotFindHost, T::kDnsLookupFailed, T::kCannotConnectToHost, T::kTimedOut,
                   T::kNetworkConnectionLost, T::kSecureConnectionFailed,
                   T::kServerCertificateUntrusted, T::kCancelled}) {
    EXPECT_TRUE(AuthService::shouldRetryOverDoH({code, {}})) << code;
  }
  for (int code : {T::kUnknown, T::kBadURL, T::kDataLengthExceedsMaximum,
                   T::kNotConnectedToInternet, T::kBadServerResponse}) {
    EXPECT_FALSE(AuthService::shouldRetryOverDoH({code, {}})) << code;
  }
}

using TrustTest = FakeServiceTest;

TEST_F(TrustTest, PinWidensTrustAndVerificationOffAcceptsAny) {
  setExtraTrustAnchors({});  // the system does not know the fake's CA
  useKeyFirst(false);
  auto login = [&](bool skipVerify) {
    AuthService::Target t = target();
    t.tlsSkipVerify = skipVerify;
    return run(AuthService::login(t, "user@example.com", "correct horse"));
  };
  // Each step on fresh connections: an open one was trusted when it was made.
  AuthService::setPin(QString(64, '0'));
  auto refused = login(false);
  ASSERT_FALSE(refused.ok());
  // The trust decision cancels: the cancelled code, passed up as the transport gave it.
  EXPECT_EQ(transportCode(refused.error()), TransportError::kCancelled);

  auto skipped = login(true);
  EXPECT_TRUE(skipped.ok()) << skipped.error().description().toStdString();

  AuthService::setPin(fake.leafSha256());
  auto pinned = login(false);
  EXPECT_TRUE(pinned.ok()) << pinned.error().description().toStdString();

  // System trust alone is enough, whatever the pin.
  AuthService::setPin(QString(64, '0'));
  AuthService::closeConnections();
  setExtraTrustAnchors({fake.ca()});
  EXPECT_TRUE(login(false).ok());
  AuthService::closeConnections();
  setExtraTrustAnchors({});
  EXPECT_FALSE(login(false).ok());
}

// The platform's words for a failed call are written to app.log for the record; the Logs
// window shows the same line, not only the file.
TEST_F(TrustTest, AFailedCallIsInTheLogsWindowAsInTheFile) {
  TempHome home;
  AppLog shown;
  AppLog::setShownLog(&shown);
  useKeyFirst(false);
  auto refused = run(AuthService::login(target("127.0.0.3"), "user@example.com", "correct horse"));
  AppLog::setShownLog(nullptr);
  ASSERT_FALSE(refused.ok());
  const QStringList lines = shown.logLines().filter(QRegularExpression("^service: POST 127\\.0\\.0\\.3:\\d+/auth/login failed: "));
  ASSERT_EQ(lines.size(), 1) << shown.logLines().join('\n').toStdString();
  const QByteArray file = readAll(*AppLog::logFileURL());
  EXPECT_TRUE(file.contains(" " + lines[0].toUtf8() + "\n")) << file.constData();
}

class DoHRetryTest : public FakeServiceTest {
 protected:
  DoHRetryTest() : FakeServiceTest(FakeService::Options{.doh = true}) {}
  void SetUp() override {
    FakeServiceTest::SetUp();
    DoHResolver::setProviders({QUrl("https://127.0.0.1:1/dns-query"), fake.doh()});
  }
  const QString host = QStringLiteral("nv-app-service-test.invalid");
};

TEST_F(DoHRetryTest, NameThatDoesNotResolveIsReachedThroughTheLookedUpAddress) {
  fake.control("dns", {{"name", host}, {"A", QJsonArray{"127.0.0.1"}}});
  useKeyFirst(false);
  auto r = run(AuthService::login(target(host), "user@example.com", "correct horse"));
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  QJsonArray log = fake.log("/auth/login");
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(requestHeader(log[0], "Host"), host);
  EXPECT_EQ(DoHResolver::cachedIP(host), "127.0.0.1");

  // The signed configuration fetch survives the retry: the signature covers the host name.
  auto c = run(AuthService::fetchConfig(target(host), r->token));
  EXPECT_TRUE(c.ok()) << c.error().description().toStdString();
  // The cached address answers the next lookup without asking the resolvers.
  EXPECT_EQ(fake.log("/dns-query").size(), 1);
}

TEST_F(DoHRetryTest, FailedRetryForgetsTheAddressAndNoAddressKeepsTheFirstError) {
  useKeyFirst(false);
  auto unknown = run(AuthService::login(target(host), "user@example.com", "correct horse"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(transportCode(unknown.error()), TransportError::kCannotFindHost);

  // An address where nothing listens: the retry's error comes back and the cache is cleaned.
  fake.control("dns", {{"name", host}, {"A", QJsonArray{"127.0.0.3"}}});
  auto refused = run(AuthService::login(target(host), "user@example.com", "correct horse"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(transportCode(refused.error()), TransportError::kCannotConnectToHost);
  EXPECT_EQ(DoHResolver::cachedIP(host), std::nullopt);
  EXPECT_EQ(fake.log("/auth/login").size(), 0);

  // An address literal is never looked up.
  const qsizetype lookups = fake.log("/dns-query").size();
  auto literal = run(AuthService::login(target("127.0.0.3"), "user@example.com", "correct horse"));
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(fake.log("/dns-query").size(), lookups);
}

// A service answer that sends the request on elsewhere: the configuration fetch carries the
// session token and the signed device header, a sign-in carries the password. The other origin
// is the fake's second listener, which records whatever reaches it.
class RedirectTest : public FakeServiceTest {
 protected:
  RedirectTest() : FakeServiceTest(FakeService::Options{.google = true}) {}
  QJsonArray reachedElsewhere() {
    QJsonArray out;
    for (const QJsonValue& e : fake.log()) {
      const QJsonObject o = e.toObject();
      if (o.value("listener").toString() != "api" || o.value("path").toString() == "/elsewhere" ||
          requestHeader(e, "Host").startsWith("localhost"))
        out.append(e);
    }
    return out;
  }
  void redirect(const QString& path, int status, const QString& to) {
    fake.fault({{"path", path},
                {"status", status},
                {"body", ""},
                {"headers", QJsonObject{{"Location", to}}},
                {"times", 1}});
  }
};

TEST_F(RedirectTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  Preferences::standard().setValue("appLanguage", "en");
  useKeyFirst(false);
  auto signedIn = run(AuthService::login(target(), "user@example.com", "correct horse"));
  ASSERT_TRUE(signedIn.ok());
  const QString token = signedIn->token;
  const QString port = QString::number(fake.apiPort());
  const QString elsewhere[] = {
      fake.google().toString() + "/elsewhere", "https://localhost:" + port + "/config",
      "//localhost:" + port + "/x", "http://127.0.0.1:" + port + "/config"};
  for (int status : {302, 307}) {
    for (const QString& to : elsewhere) {
      SCOPED_TRACE(QString("%1 %2").arg(status).arg(to).toStdString());
      fake.control("reset", {});
      redirect("/config", status, to);
      auto c = run(AuthService::fetchConfig(target(), token));
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(transportCode(c.error()), TransportError::kRedirectRefused);
      EXPECT_TRUE(c.error().description().startsWith(
          "The server sent this request on to another address ("))
          << c.error().description().toStdString();
      EXPECT_EQ(reachedElsewhere(), QJsonArray());
    }
  }
  // A sign-in: the password is not posted on to the other origin either.
  fake.control("reset", {});
  redirect("/auth/login", 307, fake.google().toString() + "/elsewhere");
  auto again = run(AuthService::login(target(), "user@example.com", "correct horse"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(transportCode(again.error()), TransportError::kRedirectRefused);
  EXPECT_EQ(reachedElsewhere(), QJsonArray());

  // Within the same origin the request is followed as before.
  fake.control("reset", {});
  redirect("/config", 307, "https://127.0.0.1:" + port + "/config");
  auto same = run(AuthService::fetchConfig(target(), token));
  ASSERT_TRUE(same.ok()) << same.error().description().toStdString();
  const QJsonArray log = fake.log("/config");
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log.first().toObject().value("status").toInt(), 307);
  EXPECT_EQ(log.last().toObject().value("status").toInt(), 200);
  EXPECT_EQ(requestHeader(log.last(), "Authorization"), "Bearer " + token);
}

}  // namespace
