// The health line under the bandwidth figures: uptime, ping and reconnects from /status.
#include <gtest/gtest.h>

#include "app/monitor/SessionStatus.h"
#include "app/testing/QtPrinters.h"

namespace {

// A fixed present, so the results do not depend on when the tests run.
const QDateTime kNow = QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate);

// Negative seconds give a time after kNow: ago(-0.5) is 2026-03-01T12:00:00.500Z.
QString ago(double seconds) {
  return kNow.addMSecs(static_cast<qint64>(-seconds * 1000))
      .toUTC()
      .toString("yyyy-MM-ddTHH:mm:ss.zzzZ");
}

// 59.9 and 60, then 3599 and 3600, sit on either side of a change of unit. 90061 seconds are 25
// hours, 1 minute and 1 second: hours are not folded into days, and the odd second is dropped.
// 13:58 at +02:00 is 11:58 UTC, two minutes before kNow.
TEST(SessionHealthLine, Uptime) {
  struct Case {
    std::optional<QString> since;
    std::optional<QString> want;
  } cases[] = {
      {ago(59.9), "59s"},
      {ago(60), "1m"},
      {ago(3599), "59m"},
      {ago(3600), "1h 0m"},
      {ago(90061), "25h 1m"},
      {ago(-0.5), "0s"},  // half a second ahead truncates to 0
      {ago(-2), std::nullopt},
      {QString("2026-03-01T11:59:00Z"), "1m"},       // the client's own form
      {QString("2026-03-01T13:58:00+02:00"), "2m"},  // numeric offset
      {QString("2026-03-01 11:59:00Z"), std::nullopt},
      {QString("2026-03-01T11:59:00"), std::nullopt},  // no zone
      {QString("yesterday"), std::nullopt},
      {QString(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The input text labels a failure, since these cases have no names.
    EXPECT_EQ(SessionHealthLine::uptime(c.since, kNow), c.want)
        << c.since.value_or("<none>").toStdString();
  }
}

TEST(SessionHealthLine, Ping) {
  using P = SessionStatus::Probe;
  // The first usable probe wins, not the fastest: "a" is not ok, "b" has no time, "c" rounds from
  // 12.5 to 13, and "d" is not reached.
  EXPECT_EQ(SessionHealthLine::rtt(QList<P>{{"a", 30, 0, 0, false},
                                            {"b", 0, 0, 0, true},
                                            {"c", 12.5, 0, 0, true},
                                            {"d", 5, 0, 0, true}}),
            QString("13 ms"));
  // The value is above zero before rounding, so it counts and reads as 0.
  EXPECT_EQ(SessionHealthLine::rtt(QList<P>{{"a", 0.4, 0, 0, true}}), QString("0 ms"));
  // Far beyond any integer type, so only the presence of a result is checked.
  EXPECT_EQ(SessionHealthLine::rtt(QList<P>{{"a", 1e300, 0, 0, true}}).has_value(), true);
  EXPECT_EQ(SessionHealthLine::rtt(QList<P>{{"a", 9, 0, 0, false}}), std::nullopt);
  EXPECT_EQ(SessionHealthLine::rtt(QList<P>{}), std::nullopt);
  EXPECT_EQ(SessionHealthLine::rtt(std::nullopt), std::nullopt);
}

TEST(SessionHealthLine, Line) {
  auto status = [](const char* state, std::optional<QString> at, qint64 reconnects,
                   std::optional<QList<SessionStatus::Probe>> probes) {
    return std::optional<SessionStatus>(
        SessionStatus{state, "s", reconnects, std::move(at), std::move(probes)});
  };
  // 41.6 rounds to the 42 expected below. The connecting cases reuse these probes with a valid
  // time and reconnects, so the state alone must suppress the line. The time "bad" drops only the
  // uptime part.
  const QList<SessionStatus::Probe> probes{{"x", 41.6, 1, 0, true}};
  struct Case {
    const char* name;
    std::optional<SessionStatus> s;
    std::optional<QString> want;
  } cases[] = {
      {"all three parts", status("connected", ago(2 * 3600 + 5 * 60), 2, probes),
       QString::fromUtf8("Up 2h 5m  ·  Ping 42 ms  ·  2 reconnects")},
      {"reconnects alone", status("connected", QString("bad"), 3, std::nullopt),
       QString("3 reconnects")},
      {"one reconnect, singular", status("connected", QString("bad"), 1, std::nullopt),
       QString("1 reconnect")},
      {"nothing to say", status("connected", std::nullopt, 0, QList<SessionStatus::Probe>{}),
       std::nullopt},
      {"connecting", status("connecting", ago(10), 2, probes), std::nullopt},
      {"reconnecting", status("reconnecting", ago(10), 2, probes), std::nullopt},
      {"state compares case-sensitively", status("Connected", ago(10), 2, probes), std::nullopt},
      {"no status", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionHealthLine::text(c.s, kNow), c.want) << c.name;
  }
}

}  // namespace
