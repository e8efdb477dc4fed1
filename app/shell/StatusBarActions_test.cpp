// Menu actions of the controller that reach outside the program: the login autostart entry and
// the identity left behind by a sign-out; and the device approval, against nv-fakeservice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "app/bootstrap/HttpExchange.h"
#include "app/bypass/BypassActions.h"
#include "app/core/DeviceSigning.h"
#include "app/core/Preferences.h"
#include "app/service/AuthService.h"
#include "app/service/SelfRevokeQueue.h"
#include "app/shell/StatusBarController.h"
#include "app/shell/StatusBarTestWorld.h"
#include "app/testing/FakeService.h"
#include "app/tunnel/TunnelHarness.h"
#include "app/windows/AccessHooks.h"

namespace {

// "Start at Login" writes the desktop entry that starts this very program, and the second
// choice removes it again.
TEST(StatusBarActionsTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  const QString entry = config.path() + "/autostart/norvanetunnel.desktop";
  {
    World w;
    auto& bar = w.start();
    bar.toggleStartAtLogin();
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("Exec=\"" + QCoreApplication::applicationFilePath() + "\"\n"))
        << text.toStdString();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    f.close();
    bar.toggleStartAtLogin();
    EXPECT_FALSE(QFile::exists(entry));
  }
  if (before.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", before);
  }
}

// Signing out of an account queues the proof that retires this installation's identity key and
// then wipes that key, so the next sign-in enrols a new identity.
TEST(StatusBarActionsTest, SignOutWithAnAccountQueuesTheProofAndWipesTheKey) {
  World w;
  w.h.configure([](TunnelConfig& c) { c.token = QStringLiteral("tok"); });
  const auto key = DeviceSigning::currentKeyHex();
  ASSERT_TRUE(key && key->size() == 128);
  const auto proof = DeviceSigning::selfRevokeProof();
  ASSERT_TRUE(proof);
  const QList<PendingSelfRevoke> before = SelfRevokeQueue::pending();
  w.start().signOut();
  const QList<PendingSelfRevoke> after = SelfRevokeQueue::pending();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.last().pubKey, proof->pubKey);
  EXPECT_EQ(after.last().pubKey, key->right(64));
  EXPECT_EQ(w.h.pm.config().token, "");
  EXPECT_FALSE(DeviceSigning::selfRevokeProof()) << "the key is gone";
  const auto next = DeviceSigning::currentKeyHex();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *key);
  // Nothing is left for a delivery that may still be running.
  Preferences::standard().remove(SelfRevokeQueue::kPreferenceKey);
}

// "Approve New Device" sends the code the user typed, and nothing when the field is blank or
// the user cancels.
TEST(StatusBarActionsTest, ApproveNewDeviceSendsOnlyATypedCode) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  World w;
  w.h.configure([&](TunnelConfig& c) {
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.token = fake.accessToken();
  });
  auto& bar = w.start();
  struct Answer {
    QString code;
    int button;
  };
  Answer answer;
  QStringList titles;
  BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
    titles << a.title;
    if (auto* field = qobject_cast<QLineEdit*>(a.accessory)) {
      field->setText(answer.code);
      return answer.button;
    }
    return 0;
  });
  const QString path = QStringLiteral("/auth/v2/pair/approve");
  for (const Answer& nothing : {Answer{"", 0}, Answer{"   ", 0}, Answer{"NOPE00", 1}}) {
    answer = nothing;
    bar.approveDevice();
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(fake.log(path).size(), 0);
  EXPECT_EQ(titles.size(), 3);

  answer = {" NOPE00 ", 0};
  bar.approveDevice();
  QTRY_COMPARE_WITH_TIMEOUT(titles.size(), 4 + 1, 20000);
  EXPECT_EQ(titles.last(), "Could not approve the device");
  const QJsonArray sent = fake.log(path);
  ASSERT_EQ(sent.size(), 1);
  EXPECT_TRUE(QJsonDocument(sent[0].toObject()).toJson().contains("NOPE00"));
  BypassActions::setAlertRunner({});
  setExtraTrustAnchors({});
}

// The fleet console opens only over https, with at most a one-time ticket the service issued to
// this device, never the session token.
TEST(StatusBarActionsTest, FleetConsoleOpensWithATicketNeverTheToken) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  AuthService::Target target;
  target.server = QStringLiteral("127.0.0.1:8446");
  target.authProxyPort = QString::number(fake.apiPort());
  ASSERT_TRUE(QCoro::waitFor(AuthService::login(target, "user@example.com", "correct horse")).ok());
  QList<QUrl> opened;
  AccessHooks::setUrlOpener([&](const QUrl& u) {
    opened << u;
    return true;
  });
  World w;
  auto& bar = w.start();
  auto set = [&](const QString& url, const QString& token) {
    w.h.configure([&](TunnelConfig& c) {
      c.server = target.server;
      c.authProxyPort = target.authProxyPort;
      c.fleetConsoleURL = url;
      c.token = token;
    });
  };
  set("http://console.example/fleet", "tok");
  bar.openFleetConsole();
  set("https://console.example/fleet", "tok");
  bar.openFleetConsole();
  // The session token never rides on the address (it ends up on command lines every local
  // account can read): a ticket or nothing.
  QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
  EXPECT_EQ(opened[0].toString(QUrl::RemoveFragment), "https://console.example/fleet");
  EXPECT_FALSE(opened[0].fragment().startsWith("token=")) << opened[0].toString().toStdString();

  set("https://console.example/fleet", "");
  bar.openFleetConsole();
  QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 2, 20000);
  EXPECT_EQ(opened[1].toString(QUrl::RemoveFragment), "https://console.example/fleet");
  EXPECT_TRUE(opened[1].fragment().startsWith("ticket=tkt_")) << opened[1].toString().toStdString();
  EXPECT_GE(fake.log("/v1/console/device-ticket").size(), 1);
  AccessHooks::setUrlOpener({});
  setExtraTrustAnchors({});
}

}  // namespace
