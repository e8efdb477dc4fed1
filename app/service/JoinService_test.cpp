// Joining and leaving a network against nv-fakeservice.
#include "app/service/JoinService.h"

#include <QJsonDocument>

#include "app/core/DeviceKey.h"
#include "app/service/ServiceTestSupport.h"

namespace {

using JoinTest = FakeServiceTest;

// Compares whole URLs. An empty want stands for a refusal, because an invalid QUrl prints as an
// empty string. The third case shows that repeated slashes at the end are all trimmed, not just
// one.
TEST(JoinURLTest, AddressRule) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"vpn.example.net:8445", "https://vpn.example.net:8445/join"},
      {"https://vpn.example.net:9000/", "https://vpn.example.net:9000/join"},
      {"http://10.0.0.1:80//", "http://10.0.0.1:80/join"},
      {"", ""},
      {"bad host:1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinService::callURL(c.server, "/join").toString(), c.want) << c.server;
  }
}

// Follows one device through joining, a second try with the same invite, and leaving, and checks
// both the results and what the fake received.
TEST_F(JoinTest, JoinThenLeave) {
  auto key = DeviceKey::generate();
  QString pub = QString::fromLatin1(key->publicKey().toHex());
  // The address has no scheme, so the call also depends on https being assumed.
  QString server = QStringLiteral("127.0.0.1:%1").arg(fake.apiPort());
  auto r = run(JoinService::join(server, "invite-home", pub, "dev-1", false));
  ASSERT_TRUE(r.ok()) << r.error().errorDescription().toStdString();
  EXPECT_EQ(r->networkId, "net-home");
  EXPECT_EQ(r->name, "Home");
  EXPECT_FALSE(r->key.isEmpty());
  // The fake logs the request body as text, so it is parsed again to check the fields by name.
  QJsonObject sent =
      QJsonDocument::fromJson(fake.log("/join")[0].toObject().value("body").toString().toUtf8())
          .object();
  EXPECT_EQ(sent.value("pubKey").toString(), pub);
  EXPECT_EQ(sent.value("deviceId").toString(), "dev-1");
  EXPECT_TRUE(sent.contains("name"));

  // The invite was used up by the first join, so repeating the same request must give
  // invalidInvite and not a second membership.
  auto again = run(JoinService::join(server, "invite-home", pub, "dev-1", false));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, JoinError::Kind::invalidInvite);

  // The signed text is "leave:" followed by the network ID, and the signature is sent as hex.
  QByteArray sig = *key->signature("leave:net-home");
  run(JoinService::leave(server, "net-home", pub, QString::fromLatin1(sig.toHex()), false));
  // leave() reports nothing to its caller, so the fake's log is the only place to see that the
  // request arrived and was answered with 200.
  QJsonArray leaves = fake.log("/join/leave");
  ASSERT_EQ(leaves.size(), 1);
  EXPECT_EQ(leaves[0].toObject().value("status").toInt(), 200);
  // An unreachable server: the call returns all the same.
  run(JoinService::leave("127.0.0.1:1", "net-home", pub, "00", false));
}

// Feeds join() fixed answers to pin down which check speaks first and what the user reads.
TEST_F(JoinTest, Answers) {
  // The cases compare English messages, so the language is set before the first one.
  Preferences::standard().setValue("appLanguage", "en");
  QString server = QStringLiteral("127.0.0.1:%1").arg(fake.apiPort());
  // The order of the checks shows in the cases: 403 wins over its body, an empty key is "missing",
  // and the key "k" gets past that check but is not usable. The last case has status 201, so
  // success is not tied to 200.
  struct Case {
    int status;
    const char* body;
    const char* error;  // "" for success
  } cases[] = {
      {403, R"({"error":"whatever"})", "Invite is invalid, expired, or already used"},
      {200, R"({"key":""})", "Server did not return an encryption key"},
      {200, "[1]", "Join failed (HTTP 200)"},
      {500, "{}", "Join failed (HTTP 500)"},
      // What the client could not run with never reaches the stored configuration.
      {200, R"({"key":"k"})", "The server's answer to the invite is not usable (key); nothing was changed"},
      {200, R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","transport":"carrier pigeon"})",
       "The server's answer to the invite is not usable (transport); nothing was changed"},
      {201, R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})", ""},
  };
  for (const auto& c : cases) {
    fake.fault({{"path", "/join"}, {"status", c.status}, {"body", c.body}});
    auto r = run(JoinService::join(server, "t", "00", "d", false));
    // error is a C string, so this looks at its first character: an empty string means the case
    // expects success.
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().errorDescription(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.body;
    }
  }
  // Defaults and the two spellings of the coordination URL.
  fake.fault({{"path", "/join"},
              {"status", 200},
              {"body", R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","coordUrl":"https://c","wsPath":""})"}});
  // The answer leaves out transport and tls, which must take their defaults, but gives wsPath as
  // empty text, which must stay empty and not turn into "/vpn".
  auto d = run(JoinService::join(server, "t", "00", "d", false));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->transport, "ws");
  EXPECT_EQ(d->wsPath, "");
  EXPECT_TRUE(d->tls);
  EXPECT_EQ(d->coordURL, "https://c");
  fake.fault(
      {{"path", "/join"},
       {"status", 200},
       {"body", R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","coordURL":"https://a","coordUrl":"https://b","tls":false})"}});
  auto both = run(JoinService::join(server, "t", "00", "d", false));
  ASSERT_TRUE(both.ok());
  // With both spellings in the answer the value of "coordURL" is taken. This answer has no wsPath
  // at all, so here the default "/vpn" does apply.
  EXPECT_EQ(both->coordURL, "https://a");
  EXPECT_EQ(both->wsPath, "/vpn");
  EXPECT_FALSE(both->tls);
}

// The join and leave calls trust what the other service calls trust: with the user's skip-verify
// setting a certificate the system does not know is taken; without it, refused.
TEST_F(JoinTest, TrustFollowsTheUsersSetting) {
  // Clears the additional trust anchors, which leaves the fake's certificate unknown to the client
  // for the rest of the test.
  setExtraTrustAnchors({});
  const QString server = QStringLiteral("127.0.0.1:%1").arg(fake.apiPort());
  const QString pub = QString::fromLatin1(DeviceKey::generate()->publicKey().toHex());
  auto refused = run(JoinService::join(server, "invite-home", pub, "dev-1", false));
  ASSERT_FALSE(refused.ok());
  // An untrusted certificate ends the connection before any HTTP answer, so the error is of the
  // network kind and has no status.
  EXPECT_EQ(refused.error().kind, JoinError::Kind::network);
  // The invite must not have reached the server. That is also why the same invite can still be
  // used in the next call.
  EXPECT_TRUE(fake.log("/join").isEmpty());
  auto taken = run(JoinService::join(server, "invite-home", pub, "dev-1", true));
  ASSERT_TRUE(taken.ok()) << taken.error().errorDescription().toStdString();
  // A refused leave looks the same to the caller as one that worked, so the test compares the log
  // before and after. Only the arrival of the request counts here, which is why placeholder values
  // do for the key and signature.
  run(JoinService::leave(server, "net-home", "00", "00", false));
  EXPECT_TRUE(fake.log("/join/leave").isEmpty());
  run(JoinService::leave(server, "net-home", "00", "00", true));
  EXPECT_EQ(fake.log("/join/leave").size(), 1);
}

}  // namespace
