// The update checker against scripted answers: which bases it asks, what it publishes and
// how urgent, on an injected clock and timer.
#include "app/update/UpdateChecker.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QSignalSpy>
#include <QTimeZone>

#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

// One build ahead of the harness's own 100 and without a minimum, so it is offered at urgency
// info.
constexpr char kGood[] =
    R"({"versionCode":101,"versionName":"1.0.1","url":"https://u.example/a.zip","sha256":"AB"})";

// A checker whose clock, own build, bases, requests and timer are all scripted. The checker is the
// last member on purpose: deps() hands it pointers to the members above, which have to exist
// before it and outlive it.
struct Harness {
  TempHome home;
  Preferences prefs{home.file("prefs.json")};
  QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
  qint64 own = 100;
  QStringList bootstrap;
  // A URL that is not listed here answers with a transport error.
  QMap<QString, QPair<int, QByteArray>> answers;  // URL -> status, body
  QStringList asked;
  std::chrono::seconds interval{0};
  std::function<void()> fire;
  UpdateChecker checker{deps()};

  UpdateChecker::Deps deps() {
    UpdateChecker::Deps d;
    d.prefs = &prefs;
    d.now = [this] { return now; };
    d.ownBuild = [this] { return own; };
    d.bootstrapBases = [this] { return bootstrap; };
    d.http = [this](HttpRequest req) -> QCoro::Task<HttpResult> {
      // Noted before the answer is looked up, so failed requests are counted too.
      asked.append(req.url.toString());
      EXPECT_EQ(req.timeout, std::chrono::milliseconds(15000));
      auto it = answers.find(req.url.toString());
      if (it == answers.end()) co_return TransportError{TransportError::kCannotConnectToHost, "no"};
      co_return HttpResponse{it->first, it->second, {}};
    };
    // No real timer runs: the callback is kept in fire for the test to call, and the plain object
    // returned only gives the checker something to hold.
    d.startRepeating = [this](std::chrono::seconds i, std::function<void()> f) {
      interval = i;
      fire = std::move(f);
      return std::make_unique<QObject>();
    };
    return d;
  }
  void check() { QCoro::waitFor(checker.check()); }
};

// The rows pair a body and an own build with the expected result. The optional fields are lenient,
// the required ones are not: a minimum given as text falls back to 0, while a versionCode given as
// text rejects the whole answer.
TEST(UpdateChecker, ParseTable) {
  struct Case {
    const char* name;
    QByteArray body;
    qint64 own;
    std::optional<UpdateChecker::Available> want;
  };
  const QUrl u("https://u.example/a.zip");
  const Case cases[] = {
      {"newer", kGood, 100, UpdateChecker::Available{"1.0.1", 101, u, "AB", 0}},
      {"same build", kGood, 101, std::nullopt},
      {"unknown own build", kGood, 0, std::nullopt},
      {"http URL", R"({"versionCode":101,"versionName":"x","url":"http://u.example/a.zip"})", 100,
       std::nullopt},
      {"empty sha256, minimum given",
       R"({"versionCode":101,"versionName":"x","url":"https://u.example/a.zip","sha256":"",
           "minVersionCode":99})",
       100, UpdateChecker::Available{"x", 101, u, std::nullopt, 99}},
      {"minimum not an integer",
       R"({"versionCode":101,"versionName":"x","url":"https://u.example/a.zip",
           "minVersionCode":"99"})",
       100, UpdateChecker::Available{"x", 101, u, std::nullopt, 0}},
      {"code is text", R"({"versionCode":"101","versionName":"x","url":"https://u/a"})", 100,
       std::nullopt},
      {"name missing", R"({"versionCode":101,"url":"https://u/a"})", 100, std::nullopt},
      {"not JSON", "<html>", 100, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(UpdateChecker::parse(tc.body, tc.own), tc.want);
  }
  UpdateChecker::Available a{"x", 1, u, "ab", 0}, b = a;
  // A missing hash has to make a difference, since check() compares with the same operator to
  // decide whether to emit availableChanged.
  b.sha256.reset();
  EXPECT_NE(a, b);
}

TEST(UpdateChecker, BasesInOrderEachOnce) {
  Harness h;
  // Nothing is remembered yet and the bootstrap list is empty.
  h.check();
  EXPECT_TRUE(h.asked.isEmpty()) << "no base, no request";

  // Without its slash the remembered base equals the first bootstrap one, so it is asked once; its
  // 503 then sends the checker on to the second.
  h.prefs.setValue(UpdateChecker::kBaseKey, "https://a.example/");
  h.bootstrap = {"https://a.example", "https://b.example"};
  h.answers["https://a.example/v1/update/macos"] = {503, "busy"};
  h.answers["https://b.example/v1/update/macos"] = {200, kGood};
  QSignalSpy avail(&h.checker, &UpdateChecker::availableChanged);
  h.check();
  EXPECT_EQ(h.asked, (QStringList{"https://a.example/v1/update/macos",
                                  "https://b.example/v1/update/macos"}));
  ASSERT_TRUE(h.checker.available());
  EXPECT_EQ(h.checker.available()->versionCode, 101);
  EXPECT_EQ(avail.count(), 1);

  // Every base failing changes nothing.
  h.answers.clear();
  // Both bases now fail to connect, so check() runs out of bases without touching what it
  // published.
  h.check();
  EXPECT_TRUE(h.checker.available());
}

// Each row checks twice on one harness, the second time daysLater on the injected clock.
TEST(UpdateChecker, UrgencyTable) {
  struct Case {
    const char* name;
    qint64 own, code, min;
    qint64 daysLater;  // a second check this many days after the first sighting
    UpdateChecker::Urgency first, later;
  };
  using U = UpdateChecker::Urgency;
  // In the two-behind rows 102 - 100 is below 3, so only the time decides: seven days are exactly
  // the 604800 seconds needed, six days are 518400.
  const Case cases[] = {
      {"below the minimum", 100, 101, 101, 0, U::critical, U::critical},
      {"three behind", 100, 103, 0, 0, U::warn, U::warn},
      {"two behind, a week later", 100, 102, 0, 7, U::info, U::warn},
      {"two behind, six days later", 100, 102, 0, 6, U::info, U::info},
      {"current", 102, 102, 0, 7, U::info, U::info},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new harness for each row, so that no mark of a first sighting carries over.
    Harness h;
    h.own = tc.own;
    h.prefs.setValue(UpdateChecker::kBaseKey, "https://a.example");
    h.answers["https://a.example/v1/update/macos"] = {
        200, QStringLiteral(R"({"versionCode":%1,"versionName":"v","url":"https://u/a.zip",
                               "minVersionCode":%2})")
                 .arg(tc.code)
                 .arg(tc.min)
                 .toUtf8()};
    h.check();
    EXPECT_EQ(h.checker.urgency(), tc.first);
    // The mark exists exactly when an update is on offer; the "current" row must leave none.
    EXPECT_EQ(h.prefs.value(UpdateChecker::kOutdatedSinceKey).isUndefined(), tc.own >= tc.code);
    h.now = h.now.addDays(tc.daysLater);
    h.check();
    EXPECT_EQ(h.checker.urgency(), tc.later);
  }
}

TEST(UpdateChecker, UpdateGoneClearsTheOutdatedMark) {
  Harness h;
  h.prefs.setValue(UpdateChecker::kBaseKey, "https://a.example");
  h.answers["https://a.example/v1/update/macos"] = {200, kGood};
  h.check();
  EXPECT_FALSE(h.prefs.value(UpdateChecker::kOutdatedSinceKey).isUndefined());
  // Still a 200 with valid JSON, but without a versionCode: the server no longer offers anything,
  // which is different from a failed request.
  h.answers["https://a.example/v1/update/macos"] = {200, "{}"};
  h.check();
  EXPECT_FALSE(h.checker.available());
  EXPECT_EQ(h.checker.urgency(), UpdateChecker::Urgency::info);
  EXPECT_TRUE(h.prefs.value(UpdateChecker::kOutdatedSinceKey).isUndefined());
}

TEST(UpdateChecker, StartAndRemember) {
  Harness h;
  h.answers["https://a.example/v1/update/macos"] = {200, kGood};
  // Trims to nothing and is dropped before it is stored.
  h.checker.remember("  \n");
  EXPECT_FALSE(h.prefs.string(UpdateChecker::kBaseKey));
  // The scripted request never suspends, so the detached check is finished when remember() returns
  // and the count can be read without running an event loop.
  h.checker.remember(" https://a.example ");
  EXPECT_EQ(h.prefs.string(UpdateChecker::kBaseKey), "https://a.example");
  EXPECT_EQ(h.asked.size(), 1) << "the first base starts a check";
  h.checker.remember("https://b.example");
  EXPECT_EQ(h.prefs.string(UpdateChecker::kBaseKey), "https://b.example");
  EXPECT_EQ(h.asked.size(), 1) << "a replaced base waits for the next check";

  h.checker.start();
  EXPECT_EQ(h.interval, std::chrono::seconds(21600));
  // The check that start() makes at once. The base stored now has no scripted answer, but its
  // request is counted all the same.
  EXPECT_EQ(h.asked.size(), 2);
  // Plays one tick of the timer, which must lead to one more request.
  h.fire();
  EXPECT_EQ(h.asked.size(), 3);
}

}  // namespace
