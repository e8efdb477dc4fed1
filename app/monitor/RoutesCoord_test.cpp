// The Managed Routes window against nv-fakecoord, the stand-in coordination server: what it
// publishes is listed, a new version shows at the next 10-second tick while the window is
// shown, and the coordinator's refusals show inline.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QLabel>
#include <QTableWidget>

#include "app/monitor/FakeCoord.h"
#include "app/monitor/HttpFixture.h"
#include "app/monitor/RoutesView.h"
#include "app/testing/FakeScheduler.h"
#include "app/testing/QtPrinters.h"

namespace {

QJsonObject route(const char* dest, const char* via, int metric) {
  return {{"dest", dest}, {"via", via}, {"metric", metric}};
}

QStringList destinations(const QTableWidget* t) {
  QStringList out;
  for (int r = 0; r < t->rowCount(); ++r)
    out << t->cellWidget(r, 0)->findChildren<QLabel*>().value(0)->text();
  return out;
}

TEST(RoutesWindowCoordinator, ListsPublishedRoutesAndFollowsNewVersions) {
  FakeCoord coord;
  ASSERT_TRUE(coord.ok()) << coord.failure().toStdString();
  ASSERT_EQ(coord.publishRoutes(
                "net-home", {route("0.0.0.0/0", "10.7.0.1", 0), route("192.168.40.0/24", "", 20)}),
            1);
  FakeScheduler clock;
  RoutesView view(coord.base(), "tok", "net-home", clock);
  view.resize(520, 320);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() == 1 && !view.fetcher().loading(); }));
  EXPECT_EQ(destinations(view.table()), (QStringList{"0.0.0.0/0", "192.168.40.0/24"}));
  EXPECT_EQ(view.table()->cellWidget(0, 0)->findChildren<QLabel*>().size(), 2);  // the badge

  ASSERT_EQ(coord.publishRoutes("net-home", {route("10.20.0.0/16", "10.7.0.2", 5)}), 2);
  clock.advance(RoutesFetcher::kIntervalMs);
  ASSERT_TRUE(waitUntil([&] { return destinations(view.table()) == QStringList{"10.20.0.0/16"}; }));
  EXPECT_EQ(qobject_cast<QLabel*>(view.table()->cellWidget(0, 2))->text(), "5");

  // Hidden: no requests at the ticks.
  view.hide();
  clock.advance(3 * RoutesFetcher::kIntervalMs);
  const QJsonArray log = coord.log("/coord/routes");
  ASSERT_EQ(log.size(), 2);
  for (const QJsonValue& e : log) {
    EXPECT_EQ(e["method"].toString(), "GET");
    EXPECT_EQ(e["path"].toString(), "/coord/routes?network=net-home");
    EXPECT_EQ(e["auth"].toString(), "Bearer tok");
  }
}

TEST(RoutesWindowCoordinator, RefusalsAndEmptyAnswersShowInline) {
  FakeCoord coord;
  ASSERT_TRUE(coord.ok()) << coord.failure().toStdString();
  FakeScheduler clock;
  struct Case {
    const char* name;
    QString token;
    QString network;
    QString shown;
  } cases[] = {
      // No token: the coordinator refuses with an error object, which is no route list.
      {"no token", "", "net-home", "Unexpected response format."},
      // Nothing published: the request is held, then answered 204 without a body.
      {"nothing published", "tok", "", "Empty response"},
  };
  for (const Case& c : cases) {
    RoutesView view(coord.base(), c.token, c.network, clock);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.page() == 0; })) << c.name;
    EXPECT_EQ(view.messageLabel()->text(), c.shown) << c.name;
    EXPECT_TRUE(view.fetcher().routes().isEmpty()) << c.name;
  }
  const QJsonArray log = coord.log("/coord/routes");
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[0]["auth"].toString(), "");
  EXPECT_EQ(log[1]["path"].toString(), "/coord/routes?network=default");
}

}  // namespace
