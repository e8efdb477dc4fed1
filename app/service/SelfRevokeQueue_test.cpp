// The queue of self-revocations: what the service's answers do to it, and a record that
// outlives the program and is delivered by the next start.
#include "app/service/SelfRevokeQueue.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "app/core/DeviceSigning.h"
#include "app/service/ServiceTestSupport.h"
#include "app/testing/TempHome.h"

namespace {

PendingSelfRevoke record(const char* tag) { return {QString(64, QLatin1Char(tag[0])), tag}; }

// Runs the event loop until a pass ends; the number of records it left, or -1 on time-out.
int waitForPass(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  int left = -1;
  QEventLoop loop;
  SelfRevokeQueue::setPassObserver([&](int n) {
    left = n;
    loop.quit();
  });
  QTimer::singleShot(bound, &loop, &QEventLoop::quit);
  loop.exec();
  SelfRevokeQueue::setPassObserver({});
  return left;
}

// Every pass's count, from the call of meanwhile on, until the queue empties (or the bound
// ends). meanwhile may run the event loop itself.
QList<int> passesUntilEmpty(const std::function<void()>& meanwhile,
                            std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  QList<int> seen;
  QEventLoop loop;
  SelfRevokeQueue::setPassObserver([&](int n) {
    seen << n;
    if (n == 0) loop.quit();
  });
  meanwhile();
  QTimer::singleShot(bound, &loop, &QEventLoop::quit);
  if (seen.isEmpty() || seen.last() != 0) loop.exec();
  SelfRevokeQueue::setPassObserver({});
  return seen;
}

class SelfRevokeTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    Preferences::standard().remove(SelfRevokeQueue::kPreferenceKey);
    SelfRevokeQueue::setRetryPause(std::chrono::milliseconds(20));
  }
  void deliver() {
    SelfRevokeQueue::deliver("127.0.0.1:8446", true, QString::number(fake.apiPort()), false);
  }
};

TEST_F(SelfRevokeTest, QueueBookkeeping) {
  EXPECT_TRUE(SelfRevokeQueue::pending().isEmpty());
  SelfRevokeQueue::add(record("a"));
  SelfRevokeQueue::add(record("b"));
  SelfRevokeQueue::add(record("a"));
  EXPECT_EQ(SelfRevokeQueue::pending(), (QList<PendingSelfRevoke>{record("a"), record("b")}));

  for (const char* stored : {"{}", "[{\"pubKey\":\"x\"}]", "not json", "[1]"}) {
    Preferences::standard().setData(SelfRevokeQueue::kPreferenceKey, stored);
    EXPECT_TRUE(SelfRevokeQueue::pending().isEmpty()) << stored;
    deliver();
    EXPECT_FALSE(SelfRevokeQueue::delivering()) << stored;
  }
  SelfRevokeQueue::add(record("c"));
  EXPECT_EQ(SelfRevokeQueue::pending(), QList<PendingSelfRevoke>{record("c")});
  EXPECT_TRUE(fake.log("/access/devices/self/revoke").isEmpty());
}

TEST_F(SelfRevokeTest, WhatEachAnswerDoes) {
  struct Case {
    int status;  // 0: the connection is dropped
    bool kept;
  } cases[] = {{200, false}, {400, false}, {404, false}, {410, false},
               {429, true},  {503, true},  {0, true}};
  for (const auto& c : cases) {
    Preferences::standard().remove(SelfRevokeQueue::kPreferenceKey);
    SelfRevokeQueue::add(record("a"));
    QJsonObject fault{{"path", "/access/devices/self/revoke"}};
    if (c.status) {
      fault.insert("status", c.status);
    } else {
      fault.insert("drop", true);  // every attempt: the HTTP stack retries a dropped one
      fault.insert("times", -1);
    }
    fake.fault(fault);
    deliver();
    ASSERT_EQ(waitForPass(), c.kept ? 1 : 0) << c.status;
    if (c.kept) {
      // Later passes, once the fault is gone, get the fake's own 400 and empty the queue.
      QList<int> later = passesUntilEmpty([&] {
        fake.fault({{"path", "/access/devices/self/revoke"}, {"clear", true}});
      });
      ASSERT_FALSE(later.isEmpty());
      EXPECT_EQ(later.last(), 0) << c.status;
    }
    EXPECT_FALSE(SelfRevokeQueue::delivering());
  }
  QJsonObject sent =
      QJsonDocument::fromJson(
          fake.log("/access/devices/self/revoke")[0].toObject().value("body").toString().toUtf8())
          .object();
  EXPECT_EQ(sent, record("a").toJson());
}

TEST_F(SelfRevokeTest, FailedRecordIsSentAgainWithOnesAddedMeanwhile) {
  SelfRevokeQueue::add(record("a"));
  SelfRevokeQueue::add(record("b"));
  // A 503 to the first request, then the fake's own answers (400 for these made-up
  // signatures, which also removes).
  fake.fault({{"path", "/access/devices/self/revoke"}, {"status", 503}, {"times", 1}});
  deliver();
  ASSERT_EQ(waitForPass(), 1);
  EXPECT_EQ(SelfRevokeQueue::pending(), QList<PendingSelfRevoke>{record("a")});
  SelfRevokeQueue::add(record("c"));
  deliver();  // a task runs already: no second one
  ASSERT_EQ(waitForPass(), 0);
  EXPECT_EQ(fake.log("/access/devices/self/revoke").size(), 4);  // a, b, then a and c
}

TEST_F(SelfRevokeTest, AddressWithoutURLKeepsEverything) {
  SelfRevokeQueue::add(record("a"));
  SelfRevokeQueue::deliver("bad host", true, "8445", false);
  ASSERT_EQ(waitForPass(), 1);
  ASSERT_EQ(waitForPass(), 1);
  EXPECT_TRUE(SelfRevokeQueue::delivering());
  Preferences::standard().remove(SelfRevokeQueue::kPreferenceKey);
  ASSERT_EQ(waitForPass(), 0);
}

// The two halves of SurvivesARestart, each run as its own process over one application home.
TEST(SelfRevokeChild, Run) {
  const QByteArray role = qgetenv("NV_SELF_REVOKE_CHILD");
  if (role.isEmpty()) GTEST_SKIP() << "run by SurvivesARestart";
  setExtraTrustAnchors(QSslCertificate::fromPath(qEnvironmentVariable("NV_SELF_REVOKE_CA")));
  const QString port = qEnvironmentVariable("NV_SELF_REVOKE_PORT");
  SelfRevokeQueue::setRetryPause(std::chrono::milliseconds(20));
  if (role == "signout") {
    AuthService::Target t;
    t.server = "127.0.0.1:8446";
    t.authProxyPort = port;
    auto r = QCoro::waitFor(AuthService::login(t, "user@example.com", "correct horse"));
    ASSERT_TRUE(r.ok());
    std::optional<PendingSelfRevoke> proof = DeviceSigning::selfRevokeProof();
    ASSERT_TRUE(proof);
    DeviceSigning::wipeKey();
    SelfRevokeQueue::add(*proof);
    SelfRevokeQueue::deliver("127.0.0.1:8446", true, port, false);
    ASSERT_EQ(waitForPass(), 1);  // the service is busy: the program ends with it queued
  } else {
    SelfRevokeQueue::deliver("127.0.0.1:8446", true, port, false);
    ASSERT_EQ(waitForPass(), 0);
  }
}

TEST_F(SelfRevokeTest, SurvivesARestart) {
  QTemporaryDir home;
  auto runChild = [&](const char* role) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NV_TEST_KEEP_HOME", "1");
    env.insert("NV_APP_HOME", home.path());
    env.insert("NV_SELF_REVOKE_CHILD", role);
    env.insert("NV_SELF_REVOKE_PORT", QString::number(fake.apiPort()));
    env.insert("NV_SELF_REVOKE_CA", fake.stateDir() + "/ca.pem");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SelfRevokeChild.Run"});
    EXPECT_TRUE(p.waitForFinished(120'000));
    return p.exitCode();
  };
  fake.fault({{"path", "/access/devices/self/revoke"}, {"status", 503}, {"times", 1}});
  ASSERT_EQ(runChild("signout"), 0);
  QByteArray prefs = readAll(home.path() + "/config/preferences.json");
  ASSERT_TRUE(prefs.contains("pending_self_revokes")) << prefs.constData();
  ASSERT_EQ(fake.control("state", {}).toObject().value("devices").toObject().size(), 1);

  ASSERT_EQ(runChild("start"), 0);
  QJsonArray sent = fake.log("/access/devices/self/revoke");
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[1].toObject().value("status").toInt(), 200);
  EXPECT_TRUE(fake.control("state", {}).toObject().value("devices").toObject().isEmpty());
}

}  // namespace
