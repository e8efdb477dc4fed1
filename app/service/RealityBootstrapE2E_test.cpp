// The application's sign-in over REALITY with nothing faked between: AuthService -> the real
// nv-client -auth-bootstrap -> REALITY -> nv-testserver (relaying the sign-in exchange) ->
// HTTPS -> nv-fakeservice.
#include <openssl/evp.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "app/core/DeviceSigning.h"
#include "app/service/GoogleAuthService.h"
#include "app/service/ServiceTestSupport.h"

namespace {

// Both ends need the same values: the server gets them as arguments, the client through the
// target's REALITY parameters.
const QString kShortID = QStringLiteral("7c15e08d4fa6b9c1");
const QString kSNI = QStringLiteral("www.example.com");

// An X25519 key pair as unpadded base64url (private, public).
std::pair<QString, QString> x25519Pair() {
  // Starts as null so that EVP_PKEY_keygen allocates the key; it is freed below, once the raw
  // bytes have been copied out.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  QByteArray priv(32, 0), pub(32, 0);
  // n goes in as the size of the buffer and comes back as the length written, so it is set again
  // before the second call.
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_free(key);
  // Each 32-byte key becomes 43 characters.
  auto enc = [](const QByteArray& b) {
    return QString::fromLatin1(
        b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  };
  return {enc(priv), enc(pub)};
}

// Starts a REALITY server in front of the fake service for every test, with a fresh key pair, and
// makes AuthService run the built client. Tests get their target from realityTarget().
class RealityE2ETest : public FakeServiceTest {
 protected:
  RealityE2ETest() : FakeServiceTest(FakeService::Options{.google = true}) {}
  void SetUp() override {
    // Has to come first: the server's arguments below need the fake's address and its CA file.
    FakeServiceTest::SetUp();
    // The private key goes to the server and the public key to the client's parameters; they must
    // come from the same pair.
    auto [priv, pub] = x25519Pair();
    reality = {pub, kShortID, kSNI, QString()};
    // The server's error output goes to the test's own, which leaves standard output for the line
    // with the address.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the system choose, so tests do not compete for a fixed port; the real address
    // has to be read from the server's output.
    server.start(NV_TESTSERVER_PATH,
                 {"-key", QString(64, 'a'), "-quiet", "-listen", "", "-reality-listen",
                  "127.0.0.1:0", "-reality-private-key", priv, "-reality-short-ids", kShortID,
                  "-reality-server-names", kSNI, "-api-upstream", fake.api().toString(),
                  "-api-upstream-ca", fake.stateDir() + "/ca.pem"});
    QDeadlineTimer deadline(60'000);
    while (address.isEmpty() && !deadline.hasExpired()) {
      // Lines already in the buffer are read before waiting, because waitForReadyRead() waits for
      // new data and would miss them. A failed wait ends the loop, and the assertion below reports
      // it.
      if (!server.canReadLine() && !server.waitForReadyRead(int(deadline.remainingTime()))) break;
      QList<QByteArray> w = server.readLine().trimmed().split(' ');
      if (w.size() == 3 && w[0] == "listening" && w[1] == "reality")
        address = QString::fromUtf8(w[2]);
    }
    ASSERT_FALSE(address.isEmpty()) << "nv-testserver gave no REALITY listener";
    // The locator is static state of AuthService, so TearDown() has to clear it again.
    AuthService::setClientLocator([] { return QString(NV_CLIENT_PATH); });
    // Keeps any retry of the configuration request from slowing the tests down.
    AuthService::setConfigRetryPause(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server.terminate();
    // Asks the server to stop and forces it after 10 seconds. This happens before the base class
    // tears down the fake service that the server relays to.
    if (!server.waitForFinished(10'000)) server.kill();
    AuthService::setClientLocator({});
    FakeServiceTest::TearDown();
  }
  // Returns a new target at each call, so a test can change its address or key without touching
  // the others.
  AuthService::Target realityTarget() {
    AuthService::Target t = target();
    t.server = address;
    t.reality = reality;
    return t;
  }

  QProcess server;
  QString address;
  AuthService::RealityParams reality;
};

// Takes the token-based path from start to end: sign-in, configuration, two-step sign-in,
// registration and the refusals.
TEST_F(RealityE2ETest, SignInRegistrationAndConfiguration) {
  useKeyFirst(false);
  auto login = run(AuthService::login(realityTarget(), "user@example.com", "correct horse"));
  ASSERT_TRUE(login.ok()) << login.error().description().toStdString();
  EXPECT_FALSE(login->token.isEmpty());
  auto cfg = run(AuthService::fetchConfig(realityTarget(), login->token));
  ASSERT_TRUE(cfg.ok()) << cfg.error().description().toStdString();
  EXPECT_EQ(cfg->key.size(), 64);
  EXPECT_EQ(cfg->transport, "reality");
  ASSERT_EQ(cfg->networks.size(), 1);

  // The two steps of a TOTP account, through the client.
  auto first = run(AuthService::login(realityTarget(), "totp@example.com", "correct horse"));
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(first.error().is(AuthError::Kind::requires2FA))
      << first.error().description().toStdString();
  auto second =
      run(AuthService::login(realityTarget(), "totp@example.com", "correct horse",
                             fake.totpCode("totp@example.com"), first.error().auth()->sessionId));
  EXPECT_TRUE(second.ok()) << second.error().description().toStdString();

  auto wrong = run(AuthService::login(realityTarget(), "user@example.com", "wrong"));
  ASSERT_FALSE(wrong.ok());
  // The reason must survive the way through the client process: a wrong password is reported as
  // such and not as a network failure.
  EXPECT_TRUE(wrong.error().is(AuthError::Kind::invalidCredentials));

  auto reg = run(
      AuthService::registerAccount(realityTarget(), "fresh@example.com", "long enough", "Fresh"));
  ASSERT_TRUE(reg.ok()) << reg.error().description().toStdString();
  // The token is optional in the answer, so a missing one is treated like an empty one and fails
  // the check as well.
  EXPECT_FALSE(reg->token.value_or(QString()).isEmpty());

  // A token the service refuses: the client's error is the fatal one.
  auto refused = run(AuthService::fetchConfig(realityTarget(), "nvt_expired"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ConfigError::Kind::unauthorized))
      << refused.error().description().toStdString();
}

// In this mode the configuration is fetched without a token, after a sign-in that tied the
// device's key to the account.
TEST_F(RealityE2ETest, KeyFirstSignInAndConfigurationWithoutToken) {
  useKeyFirst(true);
  auto login = run(AuthService::login(realityTarget(), "admin@example.com", "correct horse"));
  ASSERT_TRUE(login.ok()) << login.error().description().toStdString();
  EXPECT_TRUE(login->keyFirst);
  EXPECT_GT(login->userId, 0);
  auto cfg = run(AuthService::fetchConfig(realityTarget(), QString()));
  ASSERT_TRUE(cfg.ok()) << cfg.error().description().toStdString();
  EXPECT_FALSE(cfg->key.isEmpty());
  // The fake bound the key this application holds.
  QString pub = DeviceSigning::currentKeyHex()->right(64);
  EXPECT_TRUE(fake.control("state", {}).toObject().value("devices").toObject().contains(pub));
}

// The Google part talks to the fake directly; only the ID token it yields is then sent through
// REALITY.
TEST_F(RealityE2ETest, GoogleSignInThroughTheClient) {
  QUrl base = fake.google();
  GoogleAuthService::setSettings({"e2e.apps.example", base.resolved(QUrl("/o/oauth2/v2/auth")),
                                  base.resolved(QUrl("/token")), std::chrono::seconds(60)});
  GoogleAuthService::setUrlOpener(browserStandIn(fake.stateDir() + "/ca.pem"));
  auto idToken = run(GoogleAuthService::signIn());
  // Cleared before the assertion, so a failed sign-in cannot leave this opener behind for later
  // tests.
  GoogleAuthService::setUrlOpener({});
  ASSERT_TRUE(idToken.ok()) << idToken.error().description().toStdString();
  // The same ID token is used once in each mode, and the result has to say which mode was in
  // force.
  for (bool keyFirst : {false, true}) {
    useKeyFirst(keyFirst);
    auto r = run(AuthService::google(idToken.value(), realityTarget()));
    ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
    EXPECT_EQ(r->keyFirst, keyFirst);
  }
}

TEST_F(RealityE2ETest, ClientThatCannotReachTheServerGivesItsError) {
  AuthService::Target t = realityTarget();
  // Five characters cannot encode a 32-byte key, so the client cannot set up REALITY. The test
  // expects the client's own words in the description, under the network kind.
  t.reality->publicKey = "short";
  auto r = run(AuthService::login(t, "user@example.com", "correct horse"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(AuthError::Kind::network));
  EXPECT_TRUE(r.error().description().contains("reality")) << r.error().description().toStdString();
}

// A server that does not speak REALITY at the address (it closes every connection): the
// sign-in window gets words for it, not the client's "tls handshake: EOF".
TEST_F(RealityE2ETest, ServerWithoutRealityIsWorded) {
  QTcpServer closer;
  ASSERT_TRUE(closer.listen(QHostAddress::LocalHost, 0));
  // The handler runs while run() is waiting for the sign-in. It captures closer by reference,
  // which holds because both live until the end of the test.
  QObject::connect(&closer, &QTcpServer::newConnection, [&] {
    // Each connection is accepted and closed at once, so the client sees the stream end in the
    // middle of its handshake.
    while (QTcpSocket* c = closer.nextPendingConnection()) {
      c->close();
      c->deleteLater();
    }
  });
  // Only the address differs from a working target; the keys and names stay valid, so the failure
  // can come only from the server's side.
  AuthService::Target t = realityTarget();
  t.server = QStringLiteral("127.0.0.1:%1").arg(closer.serverPort());
  auto r = run(AuthService::login(t, "user@example.com", "correct horse"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description(),
            "The server at this address ended the REALITY handshake: it does not serve REALITY "
            "there. Check the server address, or choose the server's transport in Settings, "
            "under Advanced");
}

}  // namespace
