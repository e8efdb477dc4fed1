// The country offer taken and put off on a fake clock, and the ways an advice run ends
// short of the service's tips: signed out, a declined consent, a refused or dropped request,
// and a site check the client turns down.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include "app/bootstrap/HttpExchange.h"
#include "app/bypass/BypassActionsWorld.h"
#include "app/core/AppLog.h"
#include "app/monitor/HttpFixture.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

constexpr qint64 kWeekMs = 604'800'000;
const BypassBaseList kGermany{"DE", "Germany", {"bahn.de", "Sparkasse.de"}, std::nullopt};

qint64 nowMs(const World& w) { return w.clock.now().toMSecsSinceEpoch(); }

TEST(BypassOfferActions, TakingEachFormOfTheOffer) {
  struct Case {
    const char* name;
    std::function<void(TunnelConfig&)> setup;
    std::optional<QString> active;
    std::optional<QStringList> list;  // the stored bypassDomains
    QString profile;                  // a profile whose domains must be as given
    QStringList profileDomains;
  } cases[] = {
      {"a ready-made list becomes the active profile",
       [](TunnelConfig& c) {
         c.bypassBaseLists = QList{kGermany};
         c.bypassDomains = QStringList{"mine.example"};
       },
       "Germany",
       QStringList{"bahn.de", "sparkasse.de"},
       "Germany",
       {"bahn.de", "sparkasse.de"}},
      {"switching to the country's own profile",
       [](TunnelConfig& c) {
         c.bypassDomains = QStringList{"x.de"};
         c.saveBypassProfile("de", 5);
         c.activeBypassProfile.reset();
         c.bypassDomains = QStringList{"elsewhere.example"};
       },
       "de",
       QStringList{"x.de"},
       "de",
       {"x.de"}},
      {"turning another country's profile off",
       [](TunnelConfig& c) {
         c.bypassDomains = QStringList{"a.fr"};
         c.saveBypassProfile("fr", 5);
       },
       std::nullopt,
       std::nullopt,
       "fr",
       {"a.fr"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    w.edit([&](TunnelConfig& c) {
      c.bypassCountry = "DE";
      tc.setup(c);
    });
    const TunnelConfig::TimeMap timesBefore =
        w.pm.config().bypassProfileTimes.value_or(TunnelConfig::TimeMap{});
    ASSERT_TRUE(w.pm.config().bypassOffer(nowMs(w)));
    w.actions.acceptBypassOffer();
    const TunnelConfig c = w.pm.config();
    EXPECT_EQ(c.activeBypassProfile, tc.active);
    EXPECT_EQ(c.bypassDomains, tc.list);
    EXPECT_EQ(c.bypassProfiles.value_or(TunnelConfig::ProfileMap{}).value(tc.profile),
              tc.profileDomains);
    EXPECT_EQ(w.reconnects, 1);
    EXPECT_FALSE(c.bypassOffer(nowMs(w))) << "taken: nothing more to offer";
    if (timesBefore.contains(tc.profile) && tc.active == tc.profile) {
      EXPECT_EQ(c.bypassProfileTimes->value(tc.profile), timesBefore.value(tc.profile))
          << "choosing a profile is not a change of it";
    }
    // The offer is gone, so a second press (a menu built before the change) does nothing.
    w.actions.acceptBypassOffer();
    EXPECT_EQ(w.reconnects, 1);
  }
}

TEST(BypassOfferActions, PuttingTheOfferOffHidesItForAWeek) {
  World w;
  w.edit([](TunnelConfig& c) {
    c.bypassCountry = "DE";
    c.bypassBaseLists = QList{kGermany};
    c.bypassDomains = QStringList{"mine.example"};
  });
  const TunnelConfig before = w.pm.config();
  const qint64 at = nowMs(w);
  w.actions.dismissBypassOffer();
  TunnelConfig c = w.pm.config();
  ASSERT_TRUE(c.bypassOfferDismissed);
  EXPECT_EQ(*c.bypassOfferDismissed, (TunnelConfig::TimeMap{{"DE", at}}));
  EXPECT_EQ(c.bypassDomainsList(), before.bypassDomainsList()) << "the lists stay as they were";
  EXPECT_EQ(c.bypassProfiles, before.bypassProfiles);
  EXPECT_EQ(w.reconnects, 0);

  // Hidden: neither the menu's offer nor a late press of the old item does anything.
  EXPECT_FALSE(c.bypassOffer(nowMs(w)));
  w.actions.acceptBypassOffer();
  w.actions.dismissBypassOffer();
  EXPECT_EQ(w.pm.config().bypassOfferDismissed, c.bypassOfferDismissed) << "no offer, no stamp";
  EXPECT_EQ(w.pm.config().bypassDomainsList(), before.bypassDomainsList());
  w.clock.advance(kWeekMs - 1);
  EXPECT_FALSE(w.pm.config().bypassOffer(nowMs(w)));
  w.clock.advance(1);
  EXPECT_TRUE(w.pm.config().bypassOffer(nowMs(w))) << "a week later it is offered again";

  // Putting one country's offer off does not hide another's.
  w.edit([&](TunnelConfig& c) {
    c.bypassCountry = "FR";
    c.bypassBaseLists = QList<BypassBaseList>{{"FR", "France", {"sncf.fr"}, std::nullopt}};
    c.bypassOfferDismissed = TunnelConfig::TimeMap{{"DE", nowMs(w)}};
  });
  EXPECT_TRUE(w.pm.config().bypassOffer(nowMs(w)));
}

// A signed-in configuration whose requests go to the fake.
void signIn(World& w, FakeService& fake) {
  w.edit([&](TunnelConfig& c) {
    c.server = "127.0.0.1:8446";
    c.authProxyPort = QString::number(fake.apiPort());
    c.token = fake.accessToken();
  });
}

TEST(BypassAdviceActions, SignedOutOrDeclined) {
  TempHome home;
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  World w;
  w.edit([&](TunnelConfig& c) {
    c.server = "127.0.0.1:8446";
    c.authProxyPort = QString::number(fake.apiPort());
  });
  const QString kUnavailable = "The advisor is not available right now. Try again later.";
  // Declined: nothing stored, and the next run asks again.
  for (int run = 0; run < 2; ++run) {
    w.alerts.clear();
    w.press(1);
    QCoro::waitFor(w.actions.askBypassAdvice());
    ASSERT_EQ(w.alerts.size(), 1);
    EXPECT_EQ(w.alerts[0].buttons, (QStringList{"Send", "Cancel"}));
    EXPECT_FALSE(w.pm.config().bypassAdviceAgreed);
  }
  // Agreed while signed out: the consent stays, the advisor is not available, nothing is sent.
  w.alerts.clear();
  w.press(0);
  QCoro::waitFor(w.actions.askBypassAdvice());
  ASSERT_EQ(w.alerts.size(), 2);
  EXPECT_EQ(w.alerts[1].title, "Suggest what to bypass…");
  EXPECT_EQ(w.alerts[1].text, kUnavailable);
  EXPECT_EQ(w.pm.config().bypassAdviceAgreed, std::optional<bool>(true));
  EXPECT_FALSE(w.actions.bypassAdviceRunning());
  // Asked once given: the next run goes straight to the answer.
  w.alerts.clear();
  QCoro::waitFor(w.actions.askBypassAdvice());
  ASSERT_EQ(w.alerts.size(), 1);
  EXPECT_EQ(w.alerts[0].text, kUnavailable);
  EXPECT_TRUE(fake.log("/access/bypass-advice").isEmpty());

  // Signed in but nothing went through the tunnel yet: said, and a new run may start at once.
  setExtraTrustAnchors({fake.ca()});
  signIn(w, fake);
  for (int run = 0; run < 2; ++run) {
    w.alerts.clear();
    QCoro::waitFor(w.actions.askBypassAdvice());
    ASSERT_EQ(w.alerts.size(), 1);
    EXPECT_EQ(w.alerts[0].text,
              "No sites have gone through the VPN yet. Use it for a while and ask again.");
  }
  // In SOCKS mode the client lists no sites at all: that is said, not "no traffic".
  TunnelConfig socks = w.pm.config();
  socks.mode = QStringLiteral("socks");
  w.pm.setConfig(socks);
  w.alerts.clear();
  QCoro::waitFor(w.actions.askBypassAdvice());
  ASSERT_EQ(w.alerts.size(), 1);
  EXPECT_TRUE(w.alerts[0].text.startsWith("Per-site usage is kept in TUN mode only"))
      << w.alerts[0].text.toStdString();
  EXPECT_TRUE(fake.log("/access/bypass-advice").isEmpty());
  setExtraTrustAnchors({});
}

// The client's /reach, scripted.
QByteArray reach(const char* host, const char* verdict) {
  return QStringLiteral(R"({"results":[{"host":"%1","verdict":"%2","tunnel":{"err":"reset"}}]})")
      .arg(host, verdict)
      .toUtf8();
}

TEST(BypassAdviceActions, WhenTheRequestOrTheCheckFails) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  const QString kUnavailable = "The advisor is not available right now. Try again later.";
  const QJsonObject kRefused{
      {"path", "/access/bypass-advice"}, {"status", 503}, {"body", R"({"error":"busy"})"}};
  // Every try: the HTTP stack may resend once on a kept-alive connection the server closed.
  const QJsonObject kDropped{{"path", "/access/bypass-advice"}, {"drop", true}, {"times", -1}};
  const QJsonObject kExpired{{"path", "/access/bypass-advice"}, {"status", 401}};
  struct Case {
    const char* name;
    bool suspect;               // a live site kept failing, so it is checked first
    HttpFixture::Answer reach;  // the client's answer to the check
    QJsonObject fault;          // the service's (empty: it answers)
    QString title, text;        // the last alert
    QStringList tips;           // its checkboxes
    QStringList logged;         // lines the application log gained, by their start
    bool sentChecked;           // the request carried the check's findings
  } cases[] = {
      {"service refuses",
       false,
       {},
       kRefused,
       "Suggest what to bypass…",
       kUnavailable,
       {},
       {"bypass advice: "},
       false},
      {"connection dropped",
       false,
       {},
       kDropped,
       "Suggest what to bypass…",
       kUnavailable,
       {},
       {"bypass advice: "},
       false},
      {"token no longer valid",
       false,
       {},
       kExpired,
       "Suggest what to bypass…",
       kUnavailable,
       {},
       {"bypass advice: "},
       false},
      {"refused, but the check found one",
       true,
       {200, reach("bank.ru", "direct")},
       kRefused,
       "Go direct",
       "",
       {"bank.ru"},
       {"bypass advice: "},
       true},
      {"refused, the check found nothing to add",
       true,
       {200, reach("bank.ru", "both")},
       kRefused,
       "Suggest what to bypass…",
       kUnavailable,
       {},
       {"bypass advice: "},
       true},
      {"the check is turned down, the advice goes on",
       true,
       {409, R"({"error":"kill switch is on"})"},
       {},
       "Go direct",
       "",
       {"shop.ru", "bank.ru"},
       {"bypass check: kill switch is on"},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempHome home;
    World w;
    HttpFixture client;
    QJsonArray sites{
        QJsonObject{{"host", "shop.ru"}, {"bytesIn", 900}, {"bytesOut", 1}, {"lastSeen", 1}}};
    if (tc.suspect)
      sites << QJsonObject{
          {"host", "bank.ru"}, {"bytesIn", 5}, {"bytesOut", 1}, {"lastSeen", 1}, {"fails", 4}};
    client.set("/usage", {200, QJsonDocument(QJsonObject{{"sites", sites},
                                                         {"flows", QJsonArray()},
                                                         {"procs", QJsonArray()}})
                                   .toJson()});
    client.set("/reach", tc.reach);
    TunnelStatus::shared().setStatsPort(client.port());
    signIn(w, fake);
    w.edit([](TunnelConfig& c) {
      c.bypassAdviceAgreed = true;
      c.bypassCheckAgreed = true;
    });
    fake.control("reset", {});
    if (!tc.fault.isEmpty()) fake.fault(tc.fault);
    QStringList shown;
    w.answers << [&](BypassActions::Alert& a) {
      for (const Alert::Choice& c : a.choices) shown << c.label;
      return 0;
    };
    QCoro::waitFor(w.actions.askBypassAdvice());
    EXPECT_FALSE(w.actions.bypassAdviceRunning());
    ASSERT_EQ(w.alerts.size(), 1) << w.alerts.last().text.toStdString();
    EXPECT_EQ(w.alerts[0].title, tc.title);
    EXPECT_EQ(w.alerts[0].text, tc.text);
    QStringList domains;
    for (const QString& t : shown) domains << t.section(QStringLiteral(" — "), 0, 0);
    EXPECT_EQ(domains, tc.tips);
    // "Add" on the tips lets them go direct and restarts the tunnel; without tips nothing.
    EXPECT_EQ(w.pm.config().bypassDomainsList(), tc.tips);
    EXPECT_EQ(w.reconnects, tc.tips.isEmpty() ? 0 : 1);
    const QString log = QString::fromUtf8(readAll(*AppLog::logFileURL()));
    for (const QString& line : tc.logged) EXPECT_TRUE(log.contains(line)) << log.toStdString();
    if (!tc.tips.isEmpty()) {
      EXPECT_TRUE(log.contains(QStringLiteral("bypass: added %1 direct").arg(tc.tips.size())));
    }
    EXPECT_EQ(client.count("/reach"), tc.suspect ? 1 : 0);
    const QJsonArray sent = fake.log("/access/bypass-advice");
    ASSERT_GE(sent.size(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(sent[0].toObject().value("body").toString().toUtf8()).object();
    EXPECT_EQ(body.contains("checked"), tc.sentChecked);
  }
  TunnelStatus::shared().setStatsPort(std::nullopt);
  setExtraTrustAnchors({});
}

// Processes events until done() holds or a generous bound passes.
bool waitUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 20'000) QTest::qWait(5);
  return done();
}

TEST(BypassAdviceActions, OneRunAtATimeUntilTheDeadline) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  World w;
  HttpFixture client;
  client.set("/usage", {200, R"({"sites":[{"host":"shop.ru","bytesIn":9,"bytesOut":1,"lastSeen":1}],
      "flows":[],"procs":[]})"});
  TunnelStatus::shared().setStatsPort(client.port());
  signIn(w, fake);
  w.edit([](TunnelConfig& c) { c.bypassAdviceAgreed = true; });
  // The service never gets past examining.
  fake.control("advice", QJsonObject{{"answers", QJsonArray{QJsonObject{{"pending", 4}}}}});
  QSignalSpy done(&w.actions, &BypassActions::adviceFinished);
  auto run = w.actions.askBypassAdvice();
  ASSERT_TRUE(waitUntil([&] { return w.clock.pending() == 1; }));
  ASSERT_EQ(w.alerts.size(), 1);
  EXPECT_EQ(w.alerts[0].text,
            "The model is looking at 4 sites — what it finds will show here in a few minutes.");

  // A second request while the first waits only says so.
  QCoro::waitFor(w.actions.askBypassAdvice());
  ASSERT_EQ(w.alerts.size(), 2);
  EXPECT_EQ(w.alerts[1].text, "Asking…");

  // Every 20 s it asks again, without announcing again, until 180 s have passed since the
  // first request: the answer at the deadline is shown as it stands.
  int asked = 1;
  while (done.isEmpty()) {
    ASSERT_TRUE(waitUntil([&] { return w.clock.pending() == 1 || !done.isEmpty(); }));
    if (!done.isEmpty()) break;
    w.clock.advance(BypassActions::kAdviceAgainMs);
    ++asked;
    ASSERT_LE(asked, 20) << "the run does not stop";
    ASSERT_TRUE(waitUntil([&] { return fake.log("/access/bypass-advice").size() >= asked; }));
  }
  EXPECT_EQ(asked, BypassActions::kAdviceDeadlineMs / BypassActions::kAdviceAgainMs + 1);
  ASSERT_EQ(w.alerts.size(), 3);
  EXPECT_EQ(w.alerts[2].text,
            "Nothing to add: what went through the VPN can stay in it.\n\n"
            "4 more sites are still being looked at — ask again in a few minutes.");
  EXPECT_FALSE(w.actions.bypassAdviceRunning());
  TunnelStatus::shared().setStatsPort(std::nullopt);
  setExtraTrustAnchors({});
}

}  // namespace
