// The bandwidth panel's figures, the chart's geometry and the path strip's texts.
#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/monitor/BandwidthPanelModel.h"
#include "app/monitor/ChartGeometry.h"
#include "app/monitor/NetworkPath.h"
#include "app/testing/QtPrinters.h"

namespace {

using namespace BandwidthPanel;

// Units and the decimal mark follow the application's language, as every other figure does.
TEST(PanelFigures, RateAndByteTexts) {
  // One x feeds both formatters, the second after a cast to qint64 that drops the fraction, so
  // 1023.6 reads 1024 as a rate and 1023 as a byte count. Units step by 1024 and are picked before
  // rounding: 1048575 stays 1024.0 KB, and one more makes 1.0 MB. GB is the last unit, so 5.5 *
  // 1024 GB reads 5632.0 GB.
  struct Case {
    const char* lang;
    double x;
    const char* rate;
    const char* bytes;
  } cases[] = {
      {"en", 0, "0 B/s", "0 B"},
      {"en", 1023.6, "1024 B/s", "1023 B"},  // the byte count is whole already
      {"en", 1024, "1.0 KB/s", "1.0 KB"},
      {"en", 1048575, "1024.0 KB/s", "1024.0 KB"},
      {"en", 1048576, "1.0 MB/s", "1.0 MB"},
      {"en", 1073741823.0, "1024.0 MB/s", "1024.0 MB"},
      {"en", 1073741824.0, "1.0 GB/s", "1.0 GB"},
      {"en", 5.5 * 1099511627776.0, "5632.0 GB/s", "5632.0 GB"},
      {"ru", 0, "0 Б/с", "0 Б"},
      {"ru", 1023.6, "1024 Б/с", "1023 Б"},
      {"ru", 1536, "1,5 КБ/с", "1,5 КБ"},
      {"ru", 2.5 * 1048576, "2,5 МБ/с", "2,5 МБ"},
      {"ru", 1073741824.0, "1,0 ГБ/с", "1,0 ГБ"},
  };
  for (const Case& c : cases) {
    // The formatters take no language argument, so each case switches it through the shared
    // preferences.
    Preferences::standard().setValue("appLanguage", QString::fromLatin1(c.lang));
    EXPECT_EQ(formatRate(c.x), QString::fromUtf8(c.rate)) << c.lang << " " << c.x;
    EXPECT_EQ(formatBytes(static_cast<qint64>(c.x)), QString::fromUtf8(c.bytes))
        << c.lang << " " << c.x;
  }
  // The last case leaves "ru" set, and without this the tests that run later in the process would
  // see it.
  Preferences::standard().remove("appLanguage");
}

// Both series are divided by one shared peak, so the two curves stay comparable: with a peak of
// 4000, 2000 becomes 0.5 and the other series' 1000 becomes 0.25. The divisor is at least 1, which
// keeps 0.5 at 0.5 instead of stretching it to full height and avoids 0/0 when all samples are
// zero.
TEST(PanelFigures, SharedScaleOfAtLeastOne) {
  EXPECT_EQ(scale({0, 0}, {0, 0}).in, (QList<double>{0, 0}));
  EXPECT_EQ(scale({0.5}, {0}).in, QList<double>{0.5});
  Scaled s = scale({4000, 2000}, {1000, 0});
  EXPECT_EQ(s.in, (QList<double>{1, 0.5}));
  EXPECT_EQ(s.out, (QList<double>{0.25, 0}));
  EXPECT_TRUE(scale({}, {}).in.isEmpty());
}

// The host is what these tests follow: it comes back as the row's id, which ids() reads. The
// numbers are filler.
QList<UsageSite> sites(const QStringList& hosts) {
  QList<UsageSite> out;
  for (const QString& h : hosts) out.append(UsageSite{h, 1, 1, 0, {}, {}});
  return out;
}

QStringList ids(const QList<UsageRow>& rows) {
  QStringList out;
  for (const UsageRow& r : rows) out << r.id;
  return out;
}

// Hovering a sample moves its talkers to the front of the session's rows and highlights the same
// hosts; the other rows keep their order behind them. Both functions get the same range, hover and
// talkers, so order and highlight must agree in every case.
TEST(PanelFigures, HoveredSampleListsItsTalkersFirst) {
  const QList<UsageSite> session = sites({"a", "b", "c", "d"});
  const QList<UsageSite> history = sites({"h"});
  // Sixty samples make 59 the last valid index, so the cases with 60 and -1 lie just outside on
  // either side and must act like no hover.
  QList<QStringList> talkers(60);
  // Listed against the session's order on purpose: the expected b, c shows that the session list
  // decides the order, not this one.
  talkers[10] = QStringList{"c", "b"};
  struct Case {
    const char* name;
    Range range;
    std::optional<int> hover;
    QStringList rows;
    QSet<QString> highlighted;
  } cases[] = {
      {"no hover", Range::session, std::nullopt, {"a", "b", "c", "d"}, {}},
      {"talkers first, in list order", Range::session, 10, {"b", "c", "a", "d"}, {"b", "c"}},
      {"sample without talkers", Range::session, 11, {"a", "b", "c", "d"}, {}},
      {"index past the history", Range::session, 60, {"a", "b", "c", "d"}, {}},
      {"negative index", Range::session, -1, {"a", "b", "c", "d"}, {}},
      {"history ignores hover", Range::history, 10, {"h"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(usageRows(c.range, c.hover, session, talkers, history)), c.rows) << c.name;
    EXPECT_EQ(hoveredTalkers(c.range, c.hover, talkers), c.highlighted) << c.name;
  }
}

// The copied figure is the sum of a row's two byte counts: 1000 + 536 = 1536, which is 1.5 KB.
// Name and figure are parted by a tab, and rows by a line break with none at the end.
TEST(PanelFigures, CopyText) {
  QList<UsageRow> rows{{"alpha", "alpha", 1000, 536, 0}, {"b", "b", 10, 0, 0}};
  EXPECT_EQ(copyText(Range::session, rows),
            QString::fromUtf8("Norvane Tunnel — Bandwidth\nThis session\nalpha\t1.5 KB\nb\t10 B"));
  // Without rows the two heading lines remain, still with no line break after them.
  EXPECT_EQ(copyText(Range::history, {}), QString::fromUtf8("Norvane Tunnel — Bandwidth\nHistory"));
}

// A value v starts at y = h - v * h. Dots closer than 7 are spread to 7 around their middle, then
// shifted together to stay 3 inside the chart. With 0, 0 and h = 36 both start at 36, spread to
// 32.5 and 39.5, and move up to 26 and 33. On a tie the first value gets the higher dot. Dots
// already far enough apart are not shifted, so 36 may stay on the edge.
TEST(ChartGeometry, LiveDots) {
  struct Case {
    double a, b, h, inY, outY;
  } cases[] = {
      {0, 0, 36, 26, 33},    // idle: spread, then moved up inside the chart
      {1, 1, 36, 3, 10},     // both at the top: moved down
      {0.5, 0, 36, 18, 36},  // far enough apart: unchanged
      {0, 0.1, 36, 33, 26},  // the higher dot stays higher
      {0, 0, 12, 2, 9},      // too low a chart: lo is not corrected again
  };
  for (const Case& c : cases) {
    auto [inY, outY] = ChartGeometry::liveDotYs(c.a, c.b, c.h);
    EXPECT_DOUBLE_EQ(inY, c.inY) << c.a << " " << c.b << " " << c.h;
    EXPECT_DOUBLE_EQ(outY, c.outY) << c.a << " " << c.b << " " << c.h;
  }
}

// Sixty samples span the width in 59 steps, so x = 145 of 290 falls at 145 / 290 * 59 = 29.5.
// Positions outside the chart are held to the first or last sample. A single sample or a zero
// width gives 0, as there is no step to divide by.
TEST(ChartGeometry, SampleUnderThePointer) {
  using ChartGeometry::sampleIndex;
  EXPECT_EQ(sampleIndex(0, 290, 60), 0);
  EXPECT_EQ(sampleIndex(145, 290, 60), 30);  // 29.5 rounds up
  EXPECT_EQ(sampleIndex(400, 290, 60), 59);
  EXPECT_EQ(sampleIndex(-20, 290, 60), 0);
  EXPECT_EQ(sampleIndex(10, 290, 1), 0);
  EXPECT_EQ(sampleIndex(10, 0, 60), 0);
}

TEST(ChartGeometry, Sparkline) {
  const QRectF r(0, 0, 60, 30);
  // A curve needs two points; one sample gives no segment.
  EXPECT_TRUE(ChartGeometry::sparkline({0.5}, r).segments.isEmpty());
  ChartGeometry::Spline two = ChartGeometry::sparkline({0, 1}, r);
  // Stops the test here on a wrong count, since the lines below index the first segment.
  ASSERT_EQ(two.segments.size(), 1);
  EXPECT_EQ(two.start, QPointF(0, 30));
  EXPECT_EQ(two.segments[0].c1, QPointF(10, 25));  // a sixth of the way from each end
  EXPECT_EQ(two.segments[0].c2, QPointF(50, 5));
  EXPECT_EQ(two.segments[0].to, QPointF(60, 0));
  // The value 2 lands at 30 - 2 * 30 = -30, above the rectangle: keeping samples within 0 to 1 is
  // up to the caller.
  ChartGeometry::Spline three = ChartGeometry::sparkline({0, 2, 0}, r);  // not clamped
  EXPECT_EQ(three.segments[0].to, QPointF(30, -30));
}

TEST(ChartGeometry, AnimatableVectorArithmetic) {
  using V = AnimatableVector;
  // When the lengths differ, no arithmetic is done and the longer operand comes back as it is.
  // That holds for minus too: {1} - {3, 4} gives {3, 4}, not its negative.
  EXPECT_EQ((V{{1, 2}} + V{{3}}).values, (QList<double>{1, 2}));
  EXPECT_EQ((V{{1}} - V{{3, 4}}).values, (QList<double>{3, 4}));
  EXPECT_EQ((V{{1, 2}} + V{{3, 4}}).values, (QList<double>{4, 6}));
  V a{{1}};
  // The in-place form follows the same rule, so a takes over the longer operand's values and
  // length.
  a -= V{{3, 4}};
  EXPECT_EQ(a.values, (QList<double>{3, 4}));
  a.scale(2);
  EXPECT_EQ(a.values, (QList<double>{6, 8}));
  // 6 * 6 + 8 * 8 = 100, with no square root taken.
  EXPECT_EQ(a.magnitudeSquared(), 100);
  EXPECT_EQ(V::zero().magnitudeSquared(), 0);
}

// Each text falls back when its fields are empty: "VPN" for the own address, "NAT → exit" for the
// internet side, and an empty string for an unknown server.
TEST(NetworkPath, Texts) {
  struct Case {
    const char* name;
    NetworkPath p;
    const char *you, *server, *internet, *edge;
  } cases[] = {
      {"tun session",
       {"10.7.0.2/24", "10.7.0.1", "", "203.0.113.5:8446", "reality", false, "none", ""},
       "10.7.0.2/24",
       "203.0.113.5\n:8446",
       "gw 10.7.0.1",
       "REALITY"},
      {"socks session",
       {"", "", "198.51.100.7", "h:1", "ws", true, "padding", "127.0.0.1:1080"},
       "127.0.0.1:1080",
       "h\n:1",
       "198.51.100.7",
       "WS+TLS+PADDING"},
      {"nothing known", {"", "", "", "", "tcp", false, "", ""}, "VPN", "", "NAT → exit", "TCP"},
      {"no port",
       {"", "", "", "host", "tcp", false, "None", ""},
       "VPN",
       "host",
       "NAT → exit",
       "TCP+NONE"},
      {"empty host",
       {"", "", "", ":8446", "", false, "none", ""},
       "VPN",
       ":8446",
       "NAT → exit",
       ""},
      {"empty port",
       {"", "", "", "host:", "", false, "none", ""},
       "VPN",
       "host:",
       "NAT → exit",
       ""},
      {"bracketed IPv6",
       {"", "", "", "[2001:db8::1]:8446", "", false, "none", ""},
       "VPN",
       "[2001\n:db8::1]:8446",
       "NAT → exit",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.youSubtitle(), QString::fromUtf8(c.you)) << c.name;
    // The line break goes before the first colon, provided there is text on both sides of it;
    // ":8446" and "host:" therefore stay on one line.
    EXPECT_EQ(c.p.serverSubtitle(), QString::fromUtf8(c.server)) << c.name;
    EXPECT_EQ(c.p.internetSubtitle(), QString::fromUtf8(c.internet)) << c.name;
    // The parts are joined with "+" in capitals. "none" is dropped by an exact match made before
    // the capitals, so "None" still shows as +NONE.
    EXPECT_EQ(c.p.edgeLabel(), QString::fromUtf8(c.edge)) << c.name;
  }
}

}  // namespace
