// The configuration refresh before a connect (a session token but no device key) against
// nv-fakeservice: the answer is stored and the client started with it; a 401 ends the session;
// a failure with a saved key starts the client anyway; without one it is the failed state.
#include "app/service/ServiceTestSupport.h"
#include "app/tunnel/TunnelHarness.h"
#include "app/tunnel/TunnelServiceFetch.h"

namespace {

// SetUp signs in at the fake service for a real session token; start() stores a configuration with
// that token and connects; settled() then waits for the outcome, which each test checks.
class ConfigRefresh : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // Keeps repeated attempts against a failing service from slowing the tests.
    AuthService::setConfigRetryPause(std::chrono::milliseconds(1));
    useKeyFirst(false);
    auto r = run(AuthService::login(target(), "user@example.com", "correct horse"));
    // A fatal failure here keeps the test body from running without a token.
    ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
    token = r->token;
    // Stays alive but reports nothing, so a started client leaves the state at connecting until
    // disconnect().
    h.binary = h.script("client", "exec sleep 30");
  }
  // An empty keyHex means no saved key to fall back on. The device key is emptied too, because
  // with one the refresh would not take place.
  TunnelManager& start(const QString& keyHex) {
    h.configure([&](TunnelConfig& c) {
      c.server = "127.0.0.1:8446";
      c.authProxyPort = QString::number(fake.apiPort());
      c.tlsEnabled = true;
      c.transport = "tcp";
      c.mode = "socks";
      c.token = token;
      c.deviceKeyHex = "";
      c.keyHex = keyHex;
    });
    TunnelManager& m =
        h.make([](TunnelManager::Deps& d) { d.fetchConfig = serviceConfigFetcher(); });
    // Set before connect(), so that an expiry during the refresh is not missed.
    m.onSessionExpired = [this] { expired = true; };
    m.connect();
    return m;
  }
  // The refresh ends in one of two ways: the failed state, or a log line with "→ ", which appears
  // when the client is started. False means neither came in time.
  bool settled(TunnelManager& m) {
    return waitFor([&] {
      return m.state().is(TunnelState::Kind::failed) || !m.logLines().filter("→ ").isEmpty();
    });
  }

  TunnelHarness h;
  QString token;
  bool expired = false;
};

TEST_F(ConfigRefresh, TheAnswerIsStoredAndTheClientStarts) {
  TunnelManager& m = start("");
  EXPECT_TRUE(m.logLines().contains("Fetching VPN config from server…"));
  ASSERT_TRUE(settled(m)) << m.logLines().join("\n").toStdString();
  EXPECT_EQ(m.state(), TunnelState::connecting());
  // The configuration began with no key, so these 64 digits can only come from the service's
  // answer.
  EXPECT_EQ(h.pm.config().keyHex.size(), 64);
  EXPECT_EQ(h.pm.config().server, "127.0.0.1:8446");
  EXPECT_EQ(h.pm.config().token, token);
  EXPECT_EQ(fake.log("/config").size(), 1);
  EXPECT_EQ(requestHeader(fake.log("/config")[0], "Authorization"), "Bearer " + token);
  m.disconnect();
}

TEST_F(ConfigRefresh, Unauthorized) {
  fake.fault({{"path", "/config"}, {"status", 401}, {"body", "{}"}, {"times", 5}});
  // A usable key is saved on purpose: unlike a 503, a 401 must not fall back to it.
  TunnelManager& m = start(QString(64, 'a'));
  EXPECT_TRUE(m.logLines().contains("Checking session…"));
  ASSERT_TRUE(settled(m));
  EXPECT_EQ(m.state(), TunnelState::failed("Authentication rejected — sign in again"));
  EXPECT_EQ(h.pm.config().token, "");
  EXPECT_TRUE(expired);
  EXPECT_TRUE(m.logLines().filter("→ ").isEmpty());
}

TEST_F(ConfigRefresh, AFailureWithASavedKeyStartsTheClient) {
  fake.fault({{"path", "/config"}, {"status", 503}, {"body", "down"}, {"times", 5}});
  TunnelManager& m = start(QString(64, 'a'));
  ASSERT_TRUE(settled(m));
  EXPECT_TRUE(m.logLines().contains("Could not refresh config — using saved key"));
  EXPECT_EQ(m.state(), TunnelState::connecting());
  EXPECT_EQ(h.pm.config().keyHex, QString(64, 'a'));
  // A service that is down says nothing about the session, so the user stays signed in.
  EXPECT_FALSE(expired);
  m.disconnect();
}

// An answer the client could not run with replaces nothing: the saved, working configuration
// stays and the client starts with it.
TEST_F(ConfigRefresh, AnUnusableAnswerKeepsTheWorkingConfiguration) {
  // Each body has one bad field, the key in the first and the transport in the second. Both name
  // another server, so storing even part of an answer would show up in the checks below.
  const QString bodies[] = {
      R"({"key":"not-hex","servers":["evil.example:8446"],"transport":"tcp"})",
      R"({"key":")" + QString(64, 'b') + R"(","servers":["evil.example:8446"],"transport":"x"})",
  };
  for (const QString& body : bodies) {
    SCOPED_TRACE(body.toStdString());
    fake.fault({{"path", "/config"}, {"status", 200}, {"body", body}, {"times", 5}});
    TunnelManager& m = start(QString(64, 'a'));
    ASSERT_TRUE(settled(m));
    EXPECT_TRUE(m.logLines().contains("Could not refresh config — using saved key"));
    EXPECT_EQ(m.state(), TunnelState::connecting());
    EXPECT_EQ(h.pm.config().keyHex, QString(64, 'a'));
    EXPECT_EQ(h.pm.config().server, "127.0.0.1:8446");
    EXPECT_EQ(h.pm.config().transport, "tcp");
    m.disconnect();
    // The fault may have answers left over; they must not reach the next body's pass.
    fake.control("reset", {});
  }
}

TEST_F(ConfigRefresh, AFailureWithoutAKeyIsTheFailedState) {
  fake.fault({{"path", "/config"}, {"status", 503}, {"body", "down"}, {"times", 5}});
  TunnelManager& m = start("");
  ASSERT_TRUE(settled(m));
  ASSERT_TRUE(m.state().is(TunnelState::Kind::failed));
  EXPECT_FALSE(m.state().text().isEmpty());
  // The failure has to be final, not a wait for another attempt.
  EXPECT_FALSE(m.state().text().startsWith("Reconnecting"));
  EXPECT_TRUE(m.logLines().filter("→ ").isEmpty());
  // Only the connect failed: the session token is kept for the next try.
  EXPECT_EQ(h.pm.config().token, token);
}

}  // namespace
