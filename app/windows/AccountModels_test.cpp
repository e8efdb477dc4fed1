// The account windows' models without widgets: storing a configuration answer, the pairing
// poll with a stand-in clock, and what an invite link may change.
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "app/core/DeviceKey.h"
#include "app/core/PreferencesManager.h"
#include "app/service/ServiceTestSupport.h"
#include "app/windows/AccountStore.h"
#include "app/windows/JoinModel.h"
#include "app/windows/PairingModel.h"

namespace {

TunnelConfig stored() { return PreferencesManager::shared().config(); }

class ModelTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    TunnelConfig c;
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.transport = QStringLiteral("ws");
    PreferencesManager::shared().setConfig(c);
  }
};

TEST(AccountStoreTest, ApplyingAnAnswer) {
  AuthService::VPNConfig a;
  a.key = "k";
  a.transport = "ws";
  a.obfs = "tls";
  a.tls = false;
  a.networks = {NetworkOption{"n1", "One", std::nullopt}};
  struct Case {
    QStringList servers;
    QString networkId;
    bool resetObfsManual;
    QString wantServer, wantNetwork;
    bool wantObfsManual;
  } cases[] = {
      {{}, "n1", true, "typed:8446", "n1", false},
      {{"s1:8446", "s2:8446"}, "gone", false, "s1:8446", "", true},
      {{}, "", true, "typed:8446", "", false},
  };
  for (const auto& c : cases) {
    TunnelConfig start;
    start.networkId = c.networkId;
    start.obfsManual = true;
    start.tlsEnabled = true;
    PreferencesManager::shared().setConfig(start);
    a.servers = c.servers;
    AccountStore::applyVPNConfig(a, "typed:8446", c.resetObfsManual);
    const TunnelConfig got = stored();
    EXPECT_EQ(got.server, c.wantServer);
    EXPECT_EQ(got.networkId, c.wantNetwork);
    EXPECT_EQ(got.obfsManual, c.wantObfsManual);
    EXPECT_EQ(got.obfs, "tls");
    EXPECT_TRUE(got.tlsEnabled);  // an answer never turns TLS off
    EXPECT_EQ(got.networks().size(), 1);
  }
  a.networks.clear();
  AccountStore::applyVPNConfig(a, "", true);
  EXPECT_EQ(stored().networksJSON, "[]");
}

TEST_F(ModelTest, PairingPollsUntilTheDeadlineWithoutAnAnswer) {
  qint64 t = 0;
  PairingModel::setClock([&] { return std::chrono::milliseconds(t += 2000); });
  PairingModel::setTiming(std::chrono::milliseconds(1), std::chrono::seconds(10));
  fake.fault({{"path", "/auth/v2/pair/status"}, {"status", 503}, {"times", -1}});
  PairingModel m(AccountStore::target("127.0.0.1:8446", false), {"p", "CODE", "s"});
  const QString waiting = m.status();
  m.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !m.polling(); }, 60'000));
  EXPECT_EQ(fake.log("/auth/v2/pair/status").size(), 4);
  EXPECT_EQ(m.status(), waiting);

  PairingModel::setTiming(std::chrono::milliseconds(20), std::chrono::seconds(300));
  PairingModel::setClock({});
  PairingModel expired(AccountStore::target("127.0.0.1:8446", false), {"p", "CODE", "s"});
  fake.fault({{"path", "/auth/v2/pair/status"}, {"status", 410}, {"times", -1}});
  expired.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !expired.polling(); }, 60'000));
  EXPECT_EQ(expired.status(), "The code expired. Start again to get a new one.");

  PairingModel cancelled(AccountStore::target("127.0.0.1:8446", false), {"p", "CODE", "s"});
  QSignalSpy approved(&cancelled, &PairingModel::approved);
  const int before = fake.log("/auth/v2/pair/status").size();
  cancelled.start();
  cancelled.cancel();
  QTest::qWait(100);  // several intervals: none may send
  EXPECT_EQ(fake.log("/auth/v2/pair/status").size(), before);
  EXPECT_EQ(approved.size(), 0);
  PairingModel::setTiming(std::chrono::seconds(2), std::chrono::seconds(300));
}

TEST_F(ModelTest, InviteLinkChangesNothingUntilTheJoin) {
  JoinModel m({"127.0.0.1:" + QString::number(fake.apiPort()), "invite-home", "net-link",
               "http://coord.example"});
  m.applyInitial();
  EXPECT_EQ(m.token, "invite-home");
  EXPECT_EQ(stored().networkId, "");
  EXPECT_EQ(stored().coordURL, "");
  QCoro::waitFor(m.attempt());
  ASSERT_TRUE(m.joinedName()) << m.errorMsg().value_or("").toStdString();
  EXPECT_EQ(stored().coordURL, "");  // not https: never stored
  EXPECT_EQ(stored().networkId, "net-home");
  EXPECT_EQ(stored().extraNetworkIds(), (QStringList{"net-link", "net-home"}));

  EXPECT_EQ(JoinModel::acceptableCoord("https://coord.example/x"), "https://coord.example/x");
  for (const char* bad : {"http://c", "ftp://c", "https://", "coord.example", "javascript:x"}) {
    EXPECT_EQ(JoinModel::acceptableCoord(bad), "") << bad;
  }
}

TEST_F(ModelTest, JoinAddressAndStoredKey) {
  // The stored key is reused: its public half is what the service gets.
  auto key = DeviceKey::generate();
  AccountStore::update([&](TunnelConfig& c) { c.deviceKeyHex = key->exportPrivateHex(); });
  JoinModel m;
  EXPECT_EQ(m.server, "127.0.0.1:" + QString::number(fake.apiPort()));
  m.server = "127.0.0.1:8446";  // the tunnel port is sent to the API port
  m.token = "invite-home";
  QCoro::waitFor(m.attempt());
  ASSERT_TRUE(m.joinedName()) << m.errorMsg().value_or("").toStdString();
  QJsonObject sent =
      QJsonDocument::fromJson(fake.log("/join")[0].toObject().value("body").toString().toUtf8())
          .object();
  EXPECT_EQ(sent.value("pubKey").toString(), QString::fromLatin1(key->publicKey().toHex()));
  const TunnelConfig c = stored();
  EXPECT_EQ(c.deviceKeyHex, key->exportPrivateHex());
  EXPECT_TRUE(c.token.isEmpty());
  EXPECT_EQ(c.server, "127.0.0.1:8446");  // the seed's join answer lists this server
}

// A whole join link pasted into the Invite field is taken apart, as a clicked link would be;
// nothing is stored before the join. The join trusts the service as sign-in does: with the
// user's skip-verify setting, a certificate the system does not know is accepted.
TEST_F(ModelTest, PastedInviteLinkAndTheSignInTrust) {
  setExtraTrustAnchors({});
  AccountStore::update([](TunnelConfig& c) { c.tlsSkipVerify = true; });
  const QString api = "127.0.0.1:" + QString::number(fake.apiPort());
  JoinModel m;
  m.server = "typed.example:8445";
  const QString link = "  norvanetunnel://join?server=" + api +
                       "&token=invite-home&token=second&network=net-link"
                       "&coord=https%3A%2F%2Fcoord.example%2Fc ";
  m.setToken(link);
  EXPECT_EQ(m.token, link);  // as typed, until it is taken
  ASSERT_TRUE(m.takeLink());
  EXPECT_EQ(m.server, api);
  EXPECT_EQ(m.token, "invite-home");
  EXPECT_EQ(stored().networkId, "");
  EXPECT_EQ(stored().coordURL, "");
  m.setToken(link);  // typed out and joined at once: the join takes the link first
  QCoro::waitFor(m.attempt());
  EXPECT_EQ(QJsonDocument::fromJson(fake.log("/join")[0].toObject().value("body").toString().toUtf8())
                .object()
                .value("token")
                .toString(),
            "invite-home");
  ASSERT_TRUE(m.joinedName()) << m.errorMsg().value_or("").toStdString();
  EXPECT_EQ(stored().coordURL, "https://coord.example/c");
  EXPECT_EQ(stored().extraNetworkIds(), (QStringList{"net-link", "net-home"}));

  // Other text is the code as typed; a link of another kind is no invite link.
  for (const char* text : {"abc-123", "norvanetunnel://pay?ref=1", "https://x/join?token=t"}) {
    m.setToken(text);
    EXPECT_FALSE(m.takeLink()) << text;
    EXPECT_EQ(m.token, text);
  }
}

}  // namespace
