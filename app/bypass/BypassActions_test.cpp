// The status menu's bypass actions with their alerts answered by the test: offers and
// profiles, the single-site check against a stand-in of the client's /reach, and the advice
// run against nv-fakeservice on a fake clock.
#include "app/bypass/BypassActions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/bootstrap/HttpExchange.h"
#include "app/bypass/BypassActionsWorld.h"
#include "app/bypass/BypassHooks.h"
#include "app/core/AppLanguage.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/monitor/HttpFixture.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"
#include "app/windows/AccessHooks.h"

namespace {

// The reconnect count must follow the list in force: it moves when the domains change and stays
// put when a profile is merely turned off or a menu item carries nothing usable.
TEST(BypassActions, ProfilesAndReadyMadeLists) {
  World w;
  w.edit([](TunnelConfig& c) {
    c.bypassDomains = QStringList{"a.example"};
    c.saveBypassProfile("Home");
    c.bypassBaseLists = QList<BypassBaseList>{{"DE", "Germany", {"bahn.de"}, std::nullopt}};
  });
  w.actions.selectBypassProfile("Home");
  EXPECT_EQ(w.reconnects, 0) << "the active profile again does nothing";
  // A null name turns the profile off but leaves its domains in the list, so the routes stay the
  // same and no reconnect is due.
  w.actions.selectBypassProfile(QString());
  EXPECT_FALSE(w.pm.config().activeBypassProfile);
  EXPECT_EQ(w.pm.config().bypassDomainsList(), QStringList{"a.example"});
  EXPECT_EQ(w.reconnects, 0);
  w.actions.addBypassBase(QString("FR"));
  w.actions.addBypassBase(42);
  EXPECT_EQ(w.reconnects, 0) << "no list for that country, or no text: nothing";
  w.actions.addBypassBase(QString("DE"));
  EXPECT_EQ(w.reconnects, 1);
  EXPECT_EQ(w.pm.config().bypassDomainsList(), QStringList{"bahn.de"});
  // Home must come back with its own a.example, which shows that taking the DE list did not
  // overwrite the saved profile.
  w.actions.selectBypassProfile("Home");
  EXPECT_EQ(w.pm.config().bypassDomainsList(), QStringList{"a.example"});
  EXPECT_EQ(w.reconnects, 2);
}

// The client's /reach, scripted per verdict.
QByteArray reach(const char* host, const char* verdict, const char* tunnel = "{}") {
  // The third value is raw JSON and goes in unquoted. Left at {} it gives no reason, and the alert
  // then shows a dash in its place.
  return QStringLiteral(R"({"results":[{"host":"%1","verdict":"%2","tunnel":%3}]})")
      .arg(host, verdict, tunnel)
      .toUtf8();
}

TEST(BypassActions, CheckingOneSite) {
  World w;
  HttpFixture client;
  // Not connected: said at once, nothing asked.
  QCoro::waitFor(w.actions.askCheckSite());
  ASSERT_EQ(w.alerts.size(), 1);
  EXPECT_EQ(w.alerts[0].text,
            "Connect the VPN first: the check compares the site through it and directly.");

  TunnelStatus::shared().setConnected(true);
  TunnelStatus::shared().setStatsPort(client.port());
  // Needed by the last case: a listed domain takes in its subdomains, so api.covered.example must
  // be settled without a request.
  w.edit([](TunnelConfig& c) { c.bypassDomains = QStringList{"covered.example"}; });
  // One typed address with the scripted answer to it, the alert expected last, and whether the
  // offer is accepted. An empty answer marks a case in which /reach must not be asked.
  struct Case {
    const char* typed;
    QByteArray answer;
    int status;
    QString text;  // "" = no verdict alert
    bool letGo;
  } cases[] = {
      {"https://Blocked.Example/path", reach("blocked.example", "direct", R"({"blocked":"Access denied"})"),
       200, "blocked.example does not open through the VPN (Access denied), but opens directly. Let it go past the VPN?", true},
      {"vpnonly.example", reach("vpnonly.example", "vpn"), 200,
       "vpnonly.example opens only through the VPN: directly it is unreachable from here. Keep it in the VPN.", false},
      {"same.example", reach("same.example", "both"), 200,
       "same.example answers the same through the VPN and directly, so the VPN is not what stops it. If a page or a login still fails, the site itself may be refusing your connection.", false},
      {"down.example", reach("down.example", "neither"), 200,
       "down.example did not open either way. The site may be down, or it refuses your own address too — the VPN cannot help with that.", false},
      {"robot.example", reach("robot.example", "unknown"), 200,
       "robot.example lets in only a real browser: through the VPN and directly alike it first checks that you are not a robot, so the check cannot tell whether the VPN is in the way. If in your browser it does not open through the VPN but opens without it, let it go direct.", false},
      {"empty-why.example", reach("empty-why.example", "direct"), 200,
       "empty-why.example does not open through the VPN (—), but opens directly. Let it go past the VPN?", false},
      {"kill.example", R"({"error":"kill switch is on"})", 409,
       "The check did not work. Try again in a moment.", false},
      {"api.covered.example", {}, 200, "api.covered.example already goes direct, past the VPN.", false},
  };
  int firstAsk = 0;
  for (const Case& c : cases) {
    w.alerts.clear();
    client.set("/reach", {c.status, c.answer});
    // Answers are queued in the order the alerts come up: consent, the site question, then the
    // verdict. The post-increment adds the consent press in the first round alone; a surplus one
    // later would be taken by the site question and shift the rest.
    if (!firstAsk++) w.press(0);  // the check consent, asked once
    w.press(0, c.typed);
    // Button 0 accepts the offer and 1 cancels it. The verdicts without an offer ignore which
    // button closed them.
    w.press(c.letGo ? 0 : 1);
    const int before = client.count("/reach");
    QCoro::waitFor(w.actions.askCheckSite());
    ASSERT_FALSE(w.alerts.isEmpty()) << c.typed;
    EXPECT_EQ(w.alerts.last().text, c.text) << c.typed;
    EXPECT_EQ(client.count("/reach"), before + (c.answer.isEmpty() ? 0 : 1)) << c.typed;
  }
  EXPECT_TRUE(w.pm.config().bypassCheckAgreed.value_or(false));
  // The scheme, the path and the capitals of the first typed address must be gone before the
  // request is made.
  EXPECT_EQ(client.requests().first().target, "/reach?hosts=blocked.example");
  // "Let it go direct" added the host and reconnected once.
  EXPECT_EQ(w.pm.config().bypassDomainsList(), (QStringList{"covered.example", "blocked.example"}));
  EXPECT_EQ(w.reconnects, 1);

  // What is not a site is asked again, the text kept and the reason given; nothing is checked
  // until a site is named, and Cancel leaves.
  for (const char* bad : {"intranet", "not a site!!", "10.0.0.1", "-x-.example"}) {
    w.alerts.clear();
    const int before = client.count("/reach");
    QString keptText;
    w.press(0, bad);
    // The second question is answered by code so that it can read the prefilled field before
    // pressing Cancel, which is the way out of the loop without a valid name.
    w.answers << [&](BypassActions::Alert& a) {
      keptText = a.field.value_or(QString());
      return 1;
    };
    QCoro::waitFor(w.actions.askCheckSite());
    ASSERT_EQ(w.alerts.size(), 2) << bad;
    EXPECT_EQ(w.alerts[1].text, QString("“%1” is not a site address. Type one like chatgpt.com.")
                                    .arg(bad)) << bad;
    EXPECT_EQ(keptText, bad) << "nothing typed is lost";
    EXPECT_EQ(client.count("/reach"), before) << bad;
  }
}

TEST(BypassActions, AdviceRunWithPendingAnswers) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  // The fake serves TLS under its own CA, so requests need this anchor. It is global state, taken
  // back at the end of the test.
  setExtraTrustAnchors({fake.ca()});
  World w;
  HttpFixture client;
  // bank.ru has failures and so becomes a suspect for the site check. The sites are listed out of
  // traffic order, which lets the hosts expectation below prove the sorting.
  client.set("/usage", {200, R"({"sites":[{"host":"shop.ru","bytesIn":900,"bytesOut":1,"lastSeen":1},
      {"host":"bank.ru","bytesIn":5,"bytesOut":1,"lastSeen":1,"fails":4},
      {"host":"news.com","bytesIn":50,"bytesOut":1,"lastSeen":1}],"flows":[],"procs":[]})"});
  client.set("/reach", {200, reach("bank.ru", "direct", R"({"err":"timeout"})")});
  TunnelStatus::shared().setStatsPort(client.port());
  w.edit([&](TunnelConfig& c) {
    c.server = "127.0.0.1:8446";
    c.authProxyPort = QString::number(fake.apiPort());
    c.token = fake.accessToken();
    c.bypassCountry = "DE";
  });
  // The first reply has no tips, so the run waits and asks again; the second has tips and ends it
  // although one site is still pending. bank.ru also comes from the check, so it must be merged
  // into one choice.
  fake.control("advice", QJsonObject{{"answers", QJsonArray{
      QJsonObject{{"pending", 2}},
      QJsonObject{{"country", "de"}, {"pending", 1}, {"advice", QJsonArray{
          QJsonObject{{"domain", "Shop.RU"}, {"route", "direct"}, {"reason", "local shop"}},
          QJsonObject{{"domain", "bank.ru"}, {"route", "direct"}, {"reason", "dup"}}}}}}}});
  w.press(0);  // send consent
  w.press(0);  // check consent (a suspect kept failing)
  w.press(0);  // "the model is looking" notice
  // The fourth alert, the tips. It takes a callback because a checkbox has to be changed in the
  // alert before button 0, Add, is pressed.
  w.answers << [](BypassActions::Alert& a) {
    // Untick the service's tip; keep the check's finding.
    for (Alert::Choice& c : a.choices)
      if (c.name == "tip:shop.ru") c.checked = false;
    return 0;
  };
  QSignalSpy done(&w.actions, &BypassActions::adviceFinished);
  // Not waited for: the run stops in its pause until the fake clock moves, and the test has to act
  // meanwhile.
  auto run = w.actions.askBypassAdvice();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.alerts.size() >= 3; }, 20000));
  EXPECT_TRUE(w.actions.bypassAdviceRunning());
  EXPECT_EQ(w.alerts[2].text,
            "The model is looking at 2 sites — what it finds will show here in a few minutes.");
  // Moves the clock by exactly one pause, which lets the second request go out.
  w.clock.advance(BypassActions::kAdviceAgainMs);
  ASSERT_TRUE(done.wait(20000));
  ASSERT_EQ(w.alerts.size(), 4);
  EXPECT_EQ(w.alerts[3].title, "Direct in Germany");
  EXPECT_EQ(w.alerts[3].text, "1 more sites are still being looked at — ask again in a few minutes.");
  EXPECT_EQ(w.pm.config().bypassDomainsList(), QStringList{"bank.ru"});
  EXPECT_FALSE(w.actions.bypassAdviceRunning());

  // What went to the service: the candidates busiest first, the country, the check's finding
  // only in the first request.
  const QJsonArray sent = fake.call("GET", "/_control/advice").toArray();
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0].toObject().value("hosts").toArray(),
            (QJsonArray{"shop.ru", "news.com", "bank.ru"}));
  EXPECT_EQ(sent[0].toObject().value("country").toString(), "DE");
  EXPECT_EQ(sent[0].toObject().value("checked").toArray(),
            (QJsonArray{QJsonObject{{"domain", "bank.ru"}, {"verdict", "direct"}}}));
  EXPECT_FALSE(sent[1].toObject().contains("checked"));
  setExtraTrustAnchors({});
}

}  // namespace
