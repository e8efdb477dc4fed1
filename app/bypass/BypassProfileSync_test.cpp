// The profile synchronisation on a fake clock: when exchanges go out (against a scripted
// exchange), and two devices with their own preferences meeting through nv-fakeservice.
#include "app/bypass/BypassProfileSync.h"

#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/bootstrap/HttpExchange.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/SecretStore.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"

namespace {

// One device: its own preferences, secrets, clock and synchroniser.
struct Device {
  explicit Device(BypassProfileSync::Exchange exchange = {})
      : prefs(dir.filePath("prefs.json")),
        secrets(dir.filePath("secrets.json")),
        pm(prefs, secrets),
        sync(pm, clock, std::move(exchange)) {}

  void edit(const std::function<void(TunnelConfig&)>& f) {
    TunnelConfig c = pm.config();
    f(c);
    pm.setConfig(c);
  }
  // Moves the clock and waits for the exchange that falls due to end.
  void syncAfter(qint64 ms) {
    QSignalSpy done(&sync, &BypassProfileSync::finished);
    clock.advance(ms);
    if (done.isEmpty()) {
      ASSERT_TRUE(done.wait(20000)) << "no exchange ended";
    }
  }

  QTemporaryDir dir;
  Preferences prefs;
  FileSecretStore secrets;
  PreferencesManager pm;
  FakeScheduler clock;
  BypassProfileSync sync;
};

// A scripted service: records each exchange's time and book, and answers with the book sent
// (or what the test put in `answer`) once the test opens the gate.
struct Scripted : QObject {
  Q_OBJECT
 public:
  FakeScheduler* clock = nullptr;
  bool hold = false;
  QList<qint64> at;
  QList<BypassSyncBook> books;
  std::optional<BypassSyncAnswer> answer;

  BypassProfileSync::Exchange exchange() {
    return [this](QString, QString, BypassSyncBook book,
                  bool) -> QCoro::Task<AccessResult<BypassSyncAnswer>> {
      at << clock->elapsedMs();
      books << book;
      if (hold) co_await qCoro(this, &Scripted::release);
      BypassSyncAnswer a = answer.value_or(BypassSyncAnswer{book, {}, {}, {}, {}});
      co_return a;
    };
  }
 signals:
  void release();
};

void signIn(TunnelConfig& c) { c.token = QStringLiteral("t0k3n"); }

TEST(BypassProfileSync, ScheduleOnAFakeClock) {
  Scripted svc;
  Device d(svc.exchange());
  svc.clock = &d.clock;
  d.edit(signIn);
  d.sync.start();

  // The first exchange goes out 1.5 s after start, not at the 3 s of the start schedule.
  d.clock.advance(1499);
  EXPECT_TRUE(svc.at.isEmpty());
  d.clock.advance(1);
  EXPECT_EQ(svc.at, (QList<qint64>{1500}));
  d.clock.advance(10'000);
  EXPECT_EQ(svc.at.size(), 1);

  // Three changes 0.5 s apart: one exchange, 1.5 s after the last.
  for (int i = 0; i < 3; ++i) {
    d.edit([i](TunnelConfig& c) {
      c.bypassDomains = QStringList{QStringLiteral("s%1.example").arg(i)};
      c.saveBypassProfile(QStringLiteral("p%1").arg(i), 1000 + i);
    });
    d.clock.advance(500);
  }
  const qint64 lastChange = d.clock.elapsedMs() - 500;
  d.clock.advance(5000);
  ASSERT_EQ(svc.at.size(), 2);
  EXPECT_EQ(svc.at.last(), lastChange + 1500);
  EXPECT_EQ(svc.books.last().size(), 3);

  // A change that leaves the book alone (no active profile) starts nothing; a change undone
  // within the delay still leads to one exchange.
  d.edit([](TunnelConfig& c) {
    c.activeBypassProfile.reset();
    c.bypassDomains = QStringList{QStringLiteral("other.example")};
  });
  d.clock.advance(5000);
  EXPECT_EQ(svc.at.size(), 2);
  const TunnelConfig before = d.pm.config();
  d.edit([](TunnelConfig& c) { c.deleteBypassProfile(QStringLiteral("p0"), 5000); });
  d.clock.advance(500);
  d.pm.setConfig(before);
  d.clock.advance(5000);
  EXPECT_EQ(svc.at.size(), 3);

  // With nothing changing, one exchange every 15 minutes (1.5 s after the tick).
  const qint64 t = d.clock.elapsedMs();
  d.clock.advance(2 * BypassProfileSync::kTickMs + 2000);
  ASSERT_EQ(svc.at.size(), 5);
  for (qint64 when : svc.at.mid(3)) EXPECT_EQ((when - 1500) % BypassProfileSync::kTickMs, 0) << t;
}

TEST(BypassProfileSync, ChangeDuringExchangeWinsOverTheAnswer) {
  Scripted svc;
  Device d(svc.exchange());
  svc.clock = &d.clock;
  d.edit([](TunnelConfig& c) {
    signIn(c);
    c.bypassDomains = QStringList{QStringLiteral("a.example")};
    c.saveBypassProfile(QStringLiteral("home"), 10);
  });
  svc.hold = true;
  // The service would drop "home"; the local change made meanwhile must survive.
  svc.answer = BypassSyncAnswer{};
  d.sync.start();
  d.clock.advance(1500);
  ASSERT_TRUE(d.sync.running());
  d.edit([](TunnelConfig& c) { c.setBypassDomainsList({QStringLiteral("b.example")}, 20); });
  d.clock.advance(1500);
  EXPECT_EQ(svc.at.size(), 1) << "one exchange at a time";
  QSignalSpy done(&d.sync, &BypassProfileSync::finished);
  emit svc.release();
  ASSERT_TRUE(done.count() == 1 || done.wait(5000));
  EXPECT_EQ(d.pm.config().bypassProfiles->value("home"), QStringList{"b.example"});
  EXPECT_FALSE(d.sync.lastSynced());

  svc.hold = false;
  svc.answer.reset();
  const qint64 answeredAt = d.clock.elapsedMs();
  d.clock.advance(1500);
  ASSERT_EQ(svc.at.size(), 2);
  EXPECT_EQ(svc.at.last(), answeredAt + 1500);
  EXPECT_EQ(svc.books.last().value("home").domains->values, QStringList{"b.example"});
}

TEST(BypassProfileSync, NothingGoesOutWithoutASignIn) {
  Scripted svc;
  Device d(svc.exchange());
  svc.clock = &d.clock;
  d.edit([](TunnelConfig& c) { c.saveBypassProfile(QStringLiteral("x"), 5); });
  d.sync.start();
  d.clock.advance(BypassProfileSync::kTickMs * 2);
  EXPECT_TRUE(svc.at.isEmpty());
}

TEST(BypassProfileSync, TwoDevicesMeetThroughTheAccount) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  const QString token = fake.accessToken();
  ASSERT_FALSE(token.isEmpty());
  auto account = [&](TunnelConfig& c) {
    c.server = QStringLiteral("127.0.0.1:8446");
    c.authProxyPort = QString::number(fake.apiPort());
    c.token = token;
  };
  Device a, b;
  a.edit(account);
  b.edit(account);
  a.sync.start();
  b.sync.start();
  a.syncAfter(1500);
  b.syncAfter(1500);

  // A profile saved on one device reaches the other at its next exchange (the 15-minute tick).
  a.edit([](TunnelConfig& c) {
    c.bypassDomains = QStringList{QStringLiteral("shop.example"), QStringLiteral("bank.example")};
    c.saveBypassProfile(QStringLiteral("trip"), 1'000);
  });
  a.syncAfter(1500);
  b.syncAfter(BypassProfileSync::kTickMs + 1500);
  TunnelConfig cb = b.pm.config();
  ASSERT_TRUE(cb.bypassProfiles);
  EXPECT_EQ(cb.bypassProfiles->value("trip"),
            (QStringList{"shop.example", "bank.example"}));
  EXPECT_EQ(cb.bypassCountry, std::optional<QString>("DE")) << "the account's country comes along";
  EXPECT_TRUE(cb.bypassBaseLists && !cb.bypassBaseLists->isEmpty());

  // A changes "trip" offline (time 2000); B deletes it later (time 3000) and syncs first. The
  // deletion mark is newer, so it wins on A too, and the mark stays.
  a.edit([](TunnelConfig& c) {
    c.setBypassDomainsList({QStringLiteral("shop.example")}, 2'000);
  });
  b.edit([](TunnelConfig& c) { c.deleteBypassProfile(QStringLiteral("trip"), 3'000); });
  b.syncAfter(1500);
  a.syncAfter(1500);
  TunnelConfig ca = a.pm.config();
  EXPECT_FALSE(ca.bypassProfiles && ca.bypassProfiles->contains("trip"));
  ASSERT_TRUE(ca.bypassProfileDeleted);
  EXPECT_EQ(ca.bypassProfileDeleted->value("trip"), 3'000);
  EXPECT_FALSE(ca.activeBypassProfile) << "a profile gone everywhere is no longer active";
  EXPECT_EQ(ca.bypassDomainsList(), QStringList{"shop.example"}) << "the list itself stays";
  setExtraTrustAnchors({});
}

}  // namespace

#include "BypassProfileSync_test.moc"
