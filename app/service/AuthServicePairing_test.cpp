// Pairing, approval and the console ticket against nv-fakeservice, whose checks of the proofs
// and signed headers are its own.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrlQuery>

#include "app/core/DeviceSigning.h"
#include "app/service/ServiceTestSupport.h"
#include "app/testing/TempHome.h"

namespace {

const QString kUser = QStringLiteral("user@example.com");
const QString kPassword = QStringLiteral("correct horse");

using PairingTest = FakeServiceTest;

QJsonObject bodyOf(const QJsonValue& entry) {
  return QJsonDocument::fromJson(entry.toObject().value("body").toString().toUtf8()).object();
}

// The program's version text is "<short> <build>"; the service is told the short version only.
struct ProgramVersion {
  QString before = QCoreApplication::applicationVersion();
  ProgramVersion() { QCoreApplication::setApplicationVersion(QStringLiteral("1.0 1")); }
  ~ProgramVersion() { QCoreApplication::setApplicationVersion(before); }
};

TEST_F(PairingTest, StartPollApproveFromASignedInDevice) {
  ProgramVersion version;
  auto started = run(AuthService::pairStart(target()));
  ASSERT_TRUE(started.ok()) << started.error().description().toStdString();
  const AuthService::PairingStart p = started.value();
  EXPECT_FALSE(p.code.isEmpty());
  QJsonObject sent = bodyOf(fake.log("/auth/v2/pair/start")[0]);
  EXPECT_EQ(sent.value("devicePub").toString(), DeviceSigning::currentKeyHex()->right(64));
  EXPECT_EQ(sent.value("platform").toString(), "linux");  // the system it runs on
  for (const char* k : {"ts", "deviceSig", "deviceName"}) EXPECT_TRUE(sent.contains(k));
  EXPECT_EQ(sent.value("appVersion").toString(), "1.0");
  EXPECT_EQ(AuthService::ChatClientFacts::current(QStringLiteral("connected")).appVersion, "1.0");

  EXPECT_EQ(run(AuthService::pairStatus(target(), p)).kind,
            AuthService::PairingStatus::Kind::pending);
  QJsonValue poll = fake.log("/auth/v2/pair/status")[0];
  QUrlQuery q(poll.toObject().value("query").toString());
  EXPECT_EQ(q.queryItemValue("pairingId"), p.id);
  EXPECT_EQ(q.queryItemValue("secret"), p.secret);
  EXPECT_TRUE(requestHeader(poll, "Norvane-Device").isEmpty());

  {
    // The approving device: another installation, signed in to the account.
    TempHome other;
    ASSERT_TRUE(run(AuthService::login(target(), kUser, kPassword)).ok());
    auto wrong = run(AuthService::pairApprove(target(), QStringLiteral("NOPE00")));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().description(), "unknown or expired code");
    auto ok = run(AuthService::pairApprove(target(), p.code));
    ASSERT_TRUE(ok.ok()) << ok.error().description().toStdString();
  }
  AuthService::PairingStatus st = run(AuthService::pairStatus(target(), p));
  EXPECT_EQ(st.kind, AuthService::PairingStatus::Kind::approved);
  EXPECT_GT(st.userId, 0);
  // This installation's key now belongs to the account: a token-less fetch works.
  auto cfg = run(AuthService::fetchConfig(target(), QString()));
  EXPECT_TRUE(cfg.ok()) << cfg.error().description().toStdString();
}

TEST_F(PairingTest, StatusAnswers) {
  AuthService::PairingStart p{"pair_x", "ABC", "s"};
  using K = AuthService::PairingStatus::Kind;
  struct Case {
    int status;
    const char* body;
    K want;
    qint64 user;
  } cases[] = {
      {200, "{}", K::approved, 0},       {200, R"({"userId":"42"})", K::approved, 42},
      {200, "not json", K::approved, 0}, {201, R"({"userId":1})", K::pending, 0},
      {404, "", K::expired, 0},          {410, "", K::expired, 0},
      {500, "", K::pending, 0},
  };
  for (const auto& c : cases) {
    fake.fault({{"path", "/auth/v2/pair/status"}, {"status", c.status}, {"body", c.body}});
    AuthService::PairingStatus st = run(AuthService::pairStatus(target(), p));
    EXPECT_EQ(st.kind, c.want) << c.status << " " << c.body;
    EXPECT_EQ(st.userId, c.user) << c.body;
  }
  // Every attempt dropped (the HTTP stack retries a dropped keep-alive request once).
  fake.fault({{"path", "/auth/v2/pair/status"}, {"drop", true}, {"times", -1}});
  EXPECT_EQ(run(AuthService::pairStatus(target(), p)).kind, K::pending);
  fake.fault({{"path", "/auth/v2/pair/status"}, {"clear", true}});
  AuthService::Target bad = target();
  bad.server = QStringLiteral("bad host:8446");
  EXPECT_EQ(run(AuthService::pairStatus(bad, p)).kind, K::expired);
}

TEST_F(PairingTest, StartRefusals) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {200, R"({"pairingId":"p","code":"","secret":"s"})", "Server error (HTTP 0)"},
      {200, "[]", "Server error (HTTP 0)"},
      {400, R"({"error":"pairing is off"})", "pairing is off"},
      {503, "busy", "HTTP 503"},
  };
  Preferences::standard().setValue("appLanguage", "en");
  for (const auto& c : cases) {
    fake.fault({{"path", "/auth/v2/pair/start"}, {"status", c.status}, {"body", c.body}});
    auto r = run(AuthService::pairStart(target()));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().description(), c.want);
  }
}

TEST_F(PairingTest, KeyOfAnotherAccountRetriesWithAFreshPairingProof) {
  // Bind this installation's key to an account, then ask for a pairing with it: the service
  // refuses, and the second request must carry a pairing proof for a new key (the fake
  // refuses enrolment proofs on this path with 400).
  ASSERT_TRUE(run(AuthService::login(target(), kUser, kPassword)).ok());
  QString oldPub = DeviceSigning::currentKeyHex()->right(64);
  auto r = run(AuthService::pairStart(target()));
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  QJsonArray log = fake.log("/auth/v2/pair/start");
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[0].toObject().value("status").toInt(), 409);
  QString newPub = bodyOf(log[1]).value("devicePub").toString();
  EXPECT_NE(newPub, oldPub);
  EXPECT_EQ(newPub, DeviceSigning::currentKeyHex()->right(64));
}

TEST_F(PairingTest, ConsoleTicket) {
  ASSERT_TRUE(run(AuthService::login(target(), kUser, kPassword)).ok());
  auto t = run(AuthService::consoleDeviceTicket(target().server, target().authProxyPort, false));
  ASSERT_TRUE(t.ok()) << t.error().description().toStdString();
  EXPECT_TRUE(t->startsWith("tkt_"));

  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {200, R"({"ticket":""})", "Server error (HTTP 0)"},
      {200, "not json", "Server error (HTTP 0)"},
      {503, "down", "HTTP 503"},
      {400, R"({"error":"no console"})", "no console"},
  };
  for (const auto& c : cases) {
    fake.fault({{"path", "/v1/console/device-ticket"}, {"status", c.status}, {"body", c.body}});
    auto r = run(AuthService::consoleDeviceTicket(target().server, target().authProxyPort, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().description(), c.want);
  }
}

}  // namespace
