// Menu actions of the controller that reach outside the program: the login autostart entry and
// the identity left behind by a sign-out; and, against nv-fakeservice, the device approval, the
// console, the check of a saved session, update alerts and installs; and the restart of a
// connected client after a network change.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include "app/bootstrap/HttpExchange.h"
#include "app/bypass/BypassActions.h"
#include "app/core/DeviceSigning.h"
#include "app/ui/LocalizedRoot.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/service/AuthService.h"
#include "app/service/SelfRevokeQueue.h"
#include "app/service/SessionWatch.h"
#include "app/service/ServiceTestSupport.h"
#include "app/shell/StatusBarController.h"
#include "app/shell/StatusBarTestWorld.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"
#include "app/tunnel/TunnelHarness.h"
#include "app/update/UpdateChecker.h"
#include "app/windows/AccessHooks.h"
#include "app/windows/MyNetworksModel.h"

namespace {

using W = StatusBarController::Window;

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

// "Approve New Device" on a device signed in with its own key sends the code the user typed, and
// nothing when the field is blank or the user cancels.
TEST(StatusBarActionsTest, ApproveNewDeviceSendsOnlyATypedCode) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  World w;
  w.h.configure([&](TunnelConfig& c) {
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.keySession = true;
  });
  auto& bar = w.start();
  struct Answer {
    QString code;
    int button;
  };
  Answer answer;
  QStringList titles;
  int prompts = 0;
  BypassActions::setAlertRunner([&](BypassActions::Alert& a) {
    titles << a.title;
    if (a.field) {
      ++prompts;
      a.field = answer.code;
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
  EXPECT_EQ(prompts, 3) << "each time the code prompt";

  answer = {" NOPE00 ", 0};
  bar.approveDevice();
  // The prompt, then the service's refusal of an unknown code.
  ASSERT_TRUE(waitFor([&] { return titles.size() == 5; }, 20000))
      << titles.join(" | ").toStdString();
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
  ASSERT_TRUE(waitFor([&] { return opened.size() == 1; }, 20000));
  EXPECT_EQ(opened[0].toString(QUrl::RemoveFragment), "https://console.example/fleet");
  EXPECT_FALSE(opened[0].fragment().startsWith("token=")) << opened[0].toString().toStdString();

  set("https://console.example/fleet", "");
  bar.openFleetConsole();
  ASSERT_TRUE(waitFor([&] { return opened.size() == 2; }, 20000));
  EXPECT_EQ(opened[1].toString(QUrl::RemoveFragment), "https://console.example/fleet");
  EXPECT_TRUE(opened[1].fragment().startsWith("ticket=tkt_")) << opened[1].toString().toStdString();
  EXPECT_GE(fake.log("/v1/console/device-ticket").size(), 1);
  AccessHooks::setUrlOpener({});
  setExtraTrustAnchors({});
}

// The saved session is checked with the service at start: a refused token is cleared and the
// Sign In window opens; the fleet's obfuscation is adopted.
TEST(StatusBarActionsTest, SavedSessionIsCheckedAtStart) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  auto session = [&](World& w, const QString& token) {
    w.h.configure([&](TunnelConfig& c) {
      c.server = QStringLiteral("127.0.0.1:8446");
      c.authProxyPort = QString::number(fake.apiPort());
      c.token = token;
      c.deviceKeyHex = QStringLiteral("00");
    });
  };
  {
    World w;
    session(w, "stale-token");
    auto& bar = w.start();
    ASSERT_TRUE(waitFor([&] { return bar.window(W::login) != nullptr; }, 20000));
    EXPECT_EQ(w.h.pm.config().token, "");
    EXPECT_EQ(w.h.pm.config().deviceKeyHex, "00") << "only the token goes";
    EXPECT_TRUE(w.h.mgr->logLines().contains("Session expired — sign in again"));
    const QJsonArray sent = fake.log("/config");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(requestHeader(sent[0], "Authorization"), "Bearer stale-token");
  }
  fake.fault({{"path", "/config"},
              {"status", 200},
              {"times", 1},
              {"body", QJsonObject{{"key", QString(64, 'a')}, {"obfs", "padding"}}}});
  World w;
  session(w, fake.accessToken());
  auto& bar = w.start();
  ASSERT_TRUE(waitFor([&] { return w.h.pm.config().obfs == QString("padding"); }, 20000));
  EXPECT_TRUE(w.h.mgr->logLines().contains("Obfuscation → padding (fleet recommendation)"));
  EXPECT_FALSE(w.h.pm.config().token.isEmpty());
  EXPECT_EQ(bar.window(W::login), nullptr);
  setExtraTrustAnchors({});
}

// What the check does with each answer: only a refusal of the token that is still stored ends
// the session; failures of the service or the network keep it; the fleet's obfuscation is taken
// unless the user chose one.
TEST(StatusBarActionsTest, SavedSessionCheckVerdicts) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  // A device-key session is asked again after a refusal; no need to wait between the tries.
  AuthService::setConfigRetryPause(std::chrono::milliseconds(1));
  const QString valid = fake.accessToken();
  auto config = [](const char* obfs) {
    return QJsonObject{{"status", 200},
                       {"body", QJsonObject{{"key", QString(64, 'a')}, {"obfs", obfs}}}};
  };
  const QJsonObject fleet = config("padding"), asStored = config("none");
  const QJsonObject failing{{"status", 500}, {"body", "{}"}}, dropped{{"drop", true}};
  const QJsonObject refusal{{"status", 401}, {"body", R"({"error":"invalid or expired token"})"}};
  struct Case {
    const char* name;
    QString token;       // empty: a session held by the device key
    QJsonObject answer;  // scripted for /config; empty: the service's own
    bool renewedMeanwhile;
    bool obfsManual;
    QString wantObfs;
    QStringList wantLines;
  };
  const QString expired = QStringLiteral("Session expired — sign in again");
  const QString adopted = QStringLiteral("Obfuscation → padding (fleet recommendation)");
  const QList<Case> cases = {
      {"refused", "stale-token", {}, false, false, "none", {expired}},
      {"refused, but signed in again meanwhile", "stale-token", {}, true, false, "none", {}},
      {"service error", valid, failing, false, false, "none", {}},
      {"no answer", valid, dropped, false, false, "none", {}},
      {"refused key session", "", refusal, false, false, "none", {}},
      {"fleet obfuscation", valid, fleet, false, false, "padding", {adopted}},
      {"fleet obfuscation, chosen by hand", valid, fleet, false, true, "none", {}},
      {"fleet obfuscation as stored", valid, asStored, false, false, "none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.control("reset", {});
    if (!c.answer.isEmpty()) {
      QJsonObject spec = c.answer;
      spec["path"] = "/config";
      spec["times"] = -1;
      fake.fault(spec);
    }
    World w;
    w.h.configure([](TunnelConfig& cfg) { cfg.deviceKeyHex = QStringLiteral("00"); });
    auto& bar = w.start();
    w.h.configure([&](TunnelConfig& cfg) {
      cfg.server = QStringLiteral("127.0.0.1:8446");
      cfg.authProxyPort = QString::number(fake.apiPort());
      cfg.token = c.token;
      cfg.keySession = c.token.isEmpty();
      cfg.obfsManual = c.obfsManual;
    });
    const int lines = w.h.mgr->logLines().size();
    auto probe = bar.probeSavedSession();
    if (c.renewedMeanwhile) w.h.configure([&](TunnelConfig& cfg) { cfg.token = valid; });
    QCoro::waitFor(std::move(probe));
    const int asked = fake.log("/config").size();
    EXPECT_TRUE(c.answer.contains("drop") || c.token.isEmpty() ? asked >= 1 : asked == 1) << asked;
    const bool ends = c.wantLines.contains(expired);
    EXPECT_EQ(w.h.pm.config().token, ends ? "" : c.renewedMeanwhile ? valid : c.token);
    EXPECT_EQ(w.h.pm.config().keySession, c.token.isEmpty());
    EXPECT_EQ(bar.window(W::login) != nullptr, ends);
    EXPECT_EQ(w.h.pm.config().obfs, c.wantObfs);
    EXPECT_EQ(w.h.mgr->logLines().mid(lines), c.wantLines);
  }
  setExtraTrustAnchors({});
}

// A critical update is announced once per version: checks that find the same version again show
// nothing, a newer one is announced again, an ordinary update never is.
TEST(StatusBarActionsTest, CriticalUpdateAlertOncePerVersion) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  World w;
  w.h.prefs.setValue(UpdateChecker::kBaseKey, fake.api().toString());
  QList<QUrl> opened;
  AccessHooks::setUrlOpener([&](const QUrl& u) {
    opened << u;
    return true;
  });
  // The download button of an update without a checksum; never an installation here.
  BypassActions::setAlertRunner([&](const BypassActions::Alert& a) {
    w.alerts << BypassActions::Alert{a.title, a.text, a.buttons};
    return a.buttons.value(0).startsWith("Update available") ? 0 : 1;
  });
  w.start();
  auto publish = [&](const QString& name, int code, int minCode, bool sum) {
    QJsonObject m{{"versionName", name},
                  {"versionCode", code},
                  {"minVersionCode", minCode},
                  {"url", "https://updates.example/" + name + ".zip"}};
    if (sum) m["sha256"] = QString(64, 'b');
    fake.control("update", {{"manifest", m}});
    QCoro::waitFor(w.updates->check());
  };
  publish("2.0", 5, 5, false);
  ASSERT_TRUE(waitFor([&] { return w.alerts.size() >= 1; }, 20000));
  QCoreApplication::processEvents();
  ASSERT_EQ(w.alerts.size(), 1);
  EXPECT_EQ(w.alerts[0].title, "Norvane Tunnel must be updated");
  EXPECT_EQ(w.alerts[0].text,
            "This version is no longer supported. Install 2.0 from the menu bar.");
  EXPECT_EQ(w.alerts[0].buttons, (QStringList{"Update available: 2.0 — download…", "OK"}));
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://updates.example/2.0.zip")});

  publish("2.0", 5, 5, false);
  publish("2.0", 5, 5, true);  // the same version, now with a checksum
  publish("2.0", 5, 0, true);  // no longer required, then required again
  publish("2.0", 5, 5, true);
  publish("2.1", 6, 0, true);  // ordinary: 5 builds ahead, no minimum
  publish("2.2", 7, 7, true);
  ASSERT_TRUE(waitFor([&] { return w.alerts.size() >= 2; }, 20000));
  EXPECT_EQ(w.alerts[1].buttons, (QStringList{"Install 2.2 and restart", "OK"}));
  QCoreApplication::processEvents();
  EXPECT_EQ(w.alerts.size(), 2);
  EXPECT_EQ(opened.size(), 1);
  EXPECT_FALSE(w.updates->installing());
  AccessHooks::setUrlOpener({});
  setExtraTrustAnchors({});
}

// Installing from the menu runs one installation at a time, and it starts with a fresh check:
// when that finds no update any more, it ends quietly and the update item goes.
TEST(StatusBarActionsTest, InstallUpdateOneAtATimeAfterAFreshCheck) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  World w;
  w.h.prefs.setValue(UpdateChecker::kBaseKey, fake.api().toString());
  auto& bar = w.start();
  auto publish = [&](int code) {  // 3: two builds ahead, an ordinary update
    fake.control("update", {{"manifest", QJsonObject{{"versionName", "2.0"},
                                                     {"versionCode", code},
                                                     {"url", "https://updates.example/2.0.zip"},
                                                     {"sha256", QString(64, 'b')}}}});
  };
  auto texts = [&bar] {
    QStringList out;
    for (QAction* a : bar.menu()->actions()) out << a->text();
    return out.join(" | ");
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    publish(3);
    QCoro::waitFor(w.updates->check());
    ASSERT_TRUE(w.updates->available());
    ASSERT_TRUE(waitFor([&] { return texts().contains("Install 2.0 and restart"); }, 20000));
    publish(1);  // withdrawn: no longer newer than this build
    const int asked = w.updateRequests;
    bar.perform(MenuAction::installUpdate, {});
    bar.perform(MenuAction::installUpdate, {});
    EXPECT_TRUE(w.updates->installing());
    EXPECT_EQ(w.updateRequests, asked + 1) << "one installation";
    ASSERT_TRUE(waitFor([&] { return !w.updates->installing(); }, 20000));
    EXPECT_FALSE(w.updates->available());
    ASSERT_TRUE(waitFor([&] { return !texts().contains("2.0"); }, 20000));
    EXPECT_EQ(w.updateRequests, asked + 1);
    EXPECT_TRUE(w.alerts.isEmpty());
  }
  EXPECT_EQ(fake.log("/v1/update/archive").size(), 0);
  setExtraTrustAnchors({});
}

// Choosing, keeping up or leaving a network restarts a connected client once, after half a
// second, with the new network flags; a disconnected tunnel stays down.
TEST(StatusBarActionsTest, NetworkActionsRestartAConnectedClientOnce) {
  struct Case {
    const char* name;
    std::function<void(StatusBarController&)> act;
    QString flags;   // of the restarted client
    QString absent;  // nor this
  };
  const QList<Case> cases = {
      {"select", [](StatusBarController& b) { b.selectOverlay("b"); },
       "-network-id b -extra-networks a", ""},
      {"keep up", [](StatusBarController& b) { b.toggleOverlayActive("c"); },
       "-network-id a -extra-networks b,c", ""},
      {"leave", [](StatusBarController& b) { b.leaveOverlay("a"); }, "-network-id b",
       "-extra-networks"},
  };
  const QString listening =
      "2026/03/04 05:06:07 norvane-tunnel SOCKS5 [transport=tcp obfs=none] "
      "listening on 127.0.0.1:1 → s";
  for (const Case& c : cases) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (connected ? " connected" : " disconnected"));
      World w;
      w.h.configure([](TunnelConfig& cfg) {
        cfg.server = QStringLiteral("s1:8446");
        cfg.mode = QStringLiteral("socks");
        cfg.transport = QStringLiteral("tcp");
        cfg.keyHex = QString(64, 'a');
        cfg.deviceKeyHex = QStringLiteral("dk");
        cfg.networksJSON = QStringLiteral(R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])");
        cfg.networkId = QStringLiteral("a");
        cfg.extraNetworkIdsJSON = QStringLiteral(R"(["b"])");
      });
      const QString starts = w.h.file("starts");
      w.h.binary = w.h.script(
          "client", "echo \"$*\" >> '" + starts + "'; echo '" + listening + "'; exec sleep 30");
      auto& bar = w.start();
      auto started = [&] {
        QFile f(starts);
        return f.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                   : QStringList();
      };
      TunnelManager& m = *w.h.mgr;
      if (connected) {
        m.connect();
        ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
      }
      c.act(bar);
      w.h.clock.advance(499);
      EXPECT_EQ(m.state().label(), TunnelState::disconnected().label());
      w.h.clock.advance(1);
      if (!connected) {
        w.h.clock.advance(60'000);
        EXPECT_EQ(m.state().label(), TunnelState::disconnected().label());
        EXPECT_EQ(started().size(), 0);
        continue;
      }
      EXPECT_EQ(m.state().label(), TunnelState::connecting().label());
      ASSERT_TRUE(waitFor([&] { return m.state() == TunnelState::connected(); }));
      // Nothing else is due: a second restart would leave the client connecting here.
      w.h.clock.advance(60'000);
      EXPECT_EQ(m.state().label(), TunnelState::connected().label());
      const QStringList runs = started();
      ASSERT_EQ(runs.size(), 2) << runs.join("\n").toStdString();
      EXPECT_TRUE(runs[1].contains(c.flags)) << runs[1].toStdString();
      if (!c.absent.isEmpty()) {
        EXPECT_FALSE(runs[1].contains(c.absent)) << runs[1].toStdString();
      }
      m.disconnect();
    }
  }
}

}  // namespace

namespace {
const MenuItem* menuItem(const QList<MenuItem>& items, const QString& text) {
  for (const MenuItem& m : items) {
    if (m.text == text) return &m;
    if (const MenuItem* in = menuItem(m.submenu, text)) return in;
  }
  return nullptr;
}
}  // namespace

// The service forgot the session (a restart of it does): the first window whose call it refuses
// ends the stored sign-in, and the menu and the window say the same thing and offer the way
// back. After the next sign-in the window that is open loads again, with no stale error.
TEST(StatusBarActionsTest, ARefusedSessionExpiresEverywhereAndOpenWindowsReload) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  PreferencesManager& prefs = PreferencesManager::shared();  // what the windows read
  prefs.setConfig(TunnelConfig());
  World w;
  StatusBarController::Deps d;
  d.tunnel = w.h.mgr.get();
  d.prefs = &prefs;
  d.store = &w.h.prefs;
  d.updates = w.updates.get();
  d.scheduler = &w.h.clock;
  d.showTray = false;
  StatusBarController bar(d);
  TunnelConfig c = prefs.config();
  c.server = QStringLiteral("127.0.0.1:8446");
  c.authProxyPort = QString::number(fake.apiPort());
  c.token = QStringLiteral("forgotten-by-the-service");
  c.lastEmail = QStringLiteral("user@example.com");
  prefs.setConfig(c);
  const QString expired = QStringLiteral("Session expired — sign in again");

  bar.show(W::myNetworks);
  auto* root = qobject_cast<LocalizedRoot*>(bar.window(W::myNetworks));
  ASSERT_TRUE(root);
  QWidget* view = root->content();
  ASSERT_TRUE(view);
  auto* model = view->findChild<MyNetworksModel*>();
  ASSERT_TRUE(model);
  ASSERT_TRUE(waitFor([&] { return SessionWatch::shared().expired(); }, 20000));
  QCoreApplication::processEvents();
  EXPECT_FALSE(prefs.config().hasAccount());
  EXPECT_EQ(prefs.config().lastEmail, "user@example.com") << "kept for the next sign-in";
  EXPECT_TRUE(w.h.mgr->logLines().contains(expired));
  const QList<MenuItem> menu = buildStatusMenu(bar.menuInputs());
  const MenuItem* top = menuItem(menu, expired);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->action, MenuAction::showLogin);
  ASSERT_TRUE(menuItem(menu, "Sign In…"));
  EXPECT_FALSE(menuItem(menu, "Signed in as user@example.com"));
  auto* notice = view->findChild<QLabel*>("signIn");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text(), expired);
  EXPECT_TRUE(notice->isVisible());

  // Signed in again: the window loads afresh; nothing of the refusal stays.
  c = prefs.config();
  c.token = fake.accessToken();
  prefs.setConfig(c);
  ASSERT_TRUE(waitFor([&] { return model->loaded() && !model->isLoading(); },
                      20000));
  EXPECT_FALSE(SessionWatch::shared().expired());
  EXPECT_FALSE(model->errorMsg()) << model->errorMsg()->toStdString();
  ASSERT_EQ(model->networks().size(), 1);
  EXPECT_EQ(model->networks()[0].name, "Home");
  EXPECT_FALSE(notice->isVisible());
  EXPECT_FALSE(menuItem(buildStatusMenu(bar.menuInputs()), expired));
  prefs.setConfig(TunnelConfig());
  setExtraTrustAnchors({});
}
