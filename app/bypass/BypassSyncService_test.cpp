// The book and the answer as the service speaks them: the device's book goes to
// nv-fakeservice, whose merged answer replaces it and brings the country's ready-made list.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/SharedSession.h"
#include "app/core/TunnelConfig.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"

namespace {

// Runs the exchange to its end on the calling thread. A failed one marks the test and yields an
// empty response, so a caller must still check what it reads from it.
HttpResponse post(const QUrl& url, const QByteArray& body, const QByteArray& token = {}) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.setHeader("Content-Type", "application/json");
  if (!token.isEmpty()) req.setHeader("Authorization", "Bearer " + token);
  HttpResult r = QCoro::waitFor(httpExchange(sharedSession(), req, HttpOptions{}));
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : HttpResponse{};
}

TEST(BypassSyncService, BookMergeAndBaseListRoundTrip) {
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
  setExtraTrustAnchors({fake.ca()});
  QUrl login = fake.api(), sync = fake.api();
  login.setPath("/auth/login");
  sync.setPath("/access/bypass-profiles");
  // A failed login or an answer without the field becomes an empty token here, which the assertion
  // below stops on before the book is sent.
  const QByteArray token = QJsonDocument::fromJson(post(login, R"({"email":"user@example.com",
          "password":"correct horse","apiKey":"00000000-0000-0000-0000-000000000000"})")
                                                       .body)
                               .object()
                               .value("accessToken")
                               .toString()
                               .toUtf8();
  ASSERT_FALSE(token.isEmpty());

  // Another device already keeps a newer "work" and deleted "gone" later than we changed it.
  post(sync, R"({"profiles":{"work":{"domains":{"values":["new.com"],"at":50}},
                             "gone":{"deleted_at":40}}})",
       token);

  TunnelConfig c;
  c.bypassProfiles =
      TunnelConfig::ProfileMap{{"work", {"old.com"}}, {"gone", {"g.com"}}, {"mine", {"m.com"}}};
  // Against the times the service holds: "work" at 20 loses to 50, the change to "gone" at 30
  // loses to its deletion at 40, and "mine" at 60 is unknown there, so it must come back
  // unchanged.
  c.bypassProfileTimes = TunnelConfig::TimeMap{{"work", 20}, {"gone", 30}, {"mine", 60}};
  c.activeBypassProfile = "work";
  c.bypassDomains = QStringList{"old.com"};
  HttpResponse r = post(sync, BypassSyncBody{c.bypassSyncBook()}.toJson(), token);
  ASSERT_EQ(r.status, 200) << r.body.toStdString();
  auto answer = BypassSyncAnswer::fromJson(r.body);
  ASSERT_TRUE(answer) << r.body.toStdString();

  EXPECT_TRUE(c.applyBypassSync(answer->profiles));
  EXPECT_EQ(c.bypassProfiles,
            (TunnelConfig::ProfileMap{{"work", {"new.com"}}, {"mine", {"m.com"}}}));
  // The deletion stays in the book with the service's time, 40, rather than vanishing with the
  // profile.
  EXPECT_EQ(c.bypassProfileDeleted, (TunnelConfig::TimeMap{{"gone", 40}}));
  // "work" is the active profile, so the domains in use must follow its merged content and not
  // stay at old.com.
  EXPECT_EQ(c.bypassDomainsList(), QStringList{"new.com"});

  // applyBypassSync() is handed the profiles only; the country and ready-made lists are stored
  // separately, and bypassOffer() is asked after both are in place.
  c.bypassCountry = answer->country;
  c.bypassBaseLists = answer->base;
  auto offer = c.bypassOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->kind, BypassOffer::Kind(BypassOffer::CreateBase{"DE", answer->base->first()}));
  setExtraTrustAnchors({});
}

}  // namespace
