// The monitor's widgets driven as a user would: hovering the chart, the Clear confirmation,
// Copy, the Logs window following its list, the Managed Routes window's schedule and the chat.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QWidgetAction>

#include "app/core/NotificationCenter.h"
#include "app/monitor/BandwidthChartView.h"
#include "app/monitor/ChatBubbles.h"
#include "app/monitor/CompactBandwidthMenuView.h"
#include "app/monitor/FittedLine.h"
#include "app/monitor/HttpFixture.h"
#include "app/monitor/LogView.h"
#include "app/monitor/MonitorTestWorld.h"
#include "app/monitor/NetworkPathView.h"
#include "app/monitor/RoutesView.h"
#include "app/monitor/ScriptedChat.h"
#include "app/monitor/SupportChatModel.h"
#include "app/monitor/SupportChatView.h"
#include "app/service/ServiceTestSupport.h"
#include "app/testing/QtPrinters.h"

namespace {

QPushButton* buttonNamed(QWidget& w, const QString& text) {
  for (QPushButton* b : w.findChildren<QPushButton*>()) {
    if (b->text() == text && b->isVisible()) return b;
  }
  return nullptr;
}

class PanelTest : public testing::Test {
 protected:
  MonitorTestWorld world;
  std::unique_ptr<CompactBandwidthMenuView> panel;
  void open() {
    panel = std::make_unique<CompactBandwidthMenuView>(world.poller, world.tunnel, world.config,
                                                       world.prefs, world.clock);
    panel->resize(320, panel->sizeHint().height());
    panel->show();
    settle();
  }
  // The panel as the status menu hosts it: in a menu whose first item is `width` characters
  // wide (wider than the panel's own hint), popped up; the menu owns the panel.
  CompactBandwidthMenuView* popupInMenu(QMenu& menu, int width) {
    menu.addAction(QString(width, QChar('x')));
    auto* hosted = new CompactBandwidthMenuView(world.poller, world.tunnel, world.config,
                                                world.prefs, world.clock);
    auto* item = new QWidgetAction(&menu);
    item->setDefaultWidget(hosted);
    menu.addAction(item);
    menu.popup(QPoint(0, 0));
    settle();
    return hosted;
  }
};

TEST_F(PanelTest, PathAndHealthOnlyWhileConnected) {
  world.feedTraffic();
  open();
  EXPECT_FALSE(panel->pathView()->isVisible());
  EXPECT_FALSE(panel->healthLabel()->isVisible());
  world.connectTun();
  settle();
  EXPECT_TRUE(panel->pathView()->isVisible());
  EXPECT_EQ(panel->pathView()->path().serverSubtitle(), "203.0.113.5\n:8446");
  ASSERT_TRUE(panel->healthLabel()->isVisible());
  EXPECT_EQ(panel->healthLabel()->text(),
            QString::fromUtf8("Up 2h 7m  ·  Ping 42 ms  ·  2 reconnects"));
  EXPECT_FALSE(panel->healthLabel()->toolTip().isEmpty());
  world.tunnel.setState(TunnelFacts::State::connecting);
  settle();
  EXPECT_FALSE(panel->pathView()->isVisible());
  EXPECT_TRUE(panel->chart()->isVisible());
}

// The menu builds a new panel on every rebuild, so while connected the line is set before the
// panel's first layout: it must be fitted to the width the panel gets, not to a default one.
TEST_F(PanelTest, HealthLineOfAPanelBuiltWhileConnectedFitsItsWidth) {
  const QString whole = QString::fromUtf8("Up 2h 7m  ·  Ping 42 ms  ·  2 reconnects");
  world.feedTraffic();
  world.connectTun();
  for (int width : {320, 0}) {  // 0: the narrowest the panel goes
    panel = std::make_unique<CompactBandwidthMenuView>(world.poller, world.tunnel, world.config,
                                                       world.prefs, world.clock);
    panel->resize(width, panel->sizeHint().height());
    panel->show();
    settle();
    FittedLine* line = panel->healthLabel();
    EXPECT_EQ(line->line(), whole);
    const int shown = QFontMetrics(line->font()).horizontalAdvance(line->text());
    EXPECT_LE(shown, line->contentsRect().width()) << width;
    if (width == 320) {
      EXPECT_EQ(line->text(), whole);
    }
    EXPECT_TRUE(line->text() == whole || line->text().endsWith(QChar(0x2026)))
        << line->text().toStdString();
  }
}

TEST_F(PanelTest, HoveringASampleListsItsTalkersFirst) {
  world.feedTraffic();
  open();
  BandwidthChartView* chart = panel->chart();
  const int sample = 40;
  const QStringList talkers = world.poller.talkersHistory()[sample];
  ASSERT_FALSE(talkers.isEmpty());
  const int x = qRound(chart->plotWidth() * sample / 59.0);
  QTest::mouseMove(chart, QPoint(x, chart->height() / 2));
  settle();
  ASSERT_EQ(panel->hoverSample(), sample);
  EXPECT_EQ(chart->hoverSample(), sample);
  const QList<UsageRow> rows = panel->usageRows();
  for (qsizetype i = 0; i < talkers.size(); ++i) EXPECT_TRUE(talkers.contains(rows[i].id));
  EXPECT_EQ(panel->hoveredTalkers(), QSet<QString>(talkers.begin(), talkers.end()));

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(chart, &leave);
  EXPECT_EQ(panel->hoverSample(), std::nullopt);
  EXPECT_TRUE(panel->hoveredTalkers().isEmpty());
}

TEST_F(PanelTest, ClearAsksFirstThenStartsTheSessionListAgain) {
  world.feedTraffic(5);
  open();
  ASSERT_FALSE(panel->usageRows().isEmpty());
  QTest::mouseClick(buttonNamed(*panel, "Clear"), Qt::LeftButton);
  ASSERT_TRUE(panel->confirmingClear());
  ASSERT_TRUE(buttonNamed(*panel, "Cancel"));
  QTest::mouseClick(buttonNamed(*panel, "Cancel"), Qt::LeftButton);
  EXPECT_FALSE(panel->confirmingClear());
  EXPECT_FALSE(panel->usageRows().isEmpty());

  QTest::mouseClick(buttonNamed(*panel, "Clear"), Qt::LeftButton);
  panel->setUsageRange(BandwidthPanel::Range::history);  // switching hides the question
  EXPECT_FALSE(panel->confirmingClear());
  panel->setUsageRange(BandwidthPanel::Range::session);
  QTest::mouseClick(buttonNamed(*panel, "Clear"), Qt::LeftButton);
  QTest::mouseClick(buttonNamed(*panel, "Clear"), Qt::LeftButton);  // the red one
  EXPECT_TRUE(panel->usageRows().isEmpty());
  EXPECT_EQ(panel->usageRange(), BandwidthPanel::Range::session);
  EXPECT_FALSE(buttonNamed(*panel, "Copy"));  // nothing to copy
}

// With nothing listed there is nothing to clear, and the panel is no taller than its text:
// hosted in a menu wider than the panel asked for, it used to keep a blank box under the line.
TEST_F(PanelTest, EmptyListShowsNoClearAndNoBlankBox) {
  QMenu menu;
  auto* hosted = popupInMenu(menu, 60);
  EXPECT_FALSE(buttonNamed(*hosted, "Clear"));
  EXPECT_FALSE(buttonNamed(*hosted, "Copy"));
  QLabel* empty = nullptr;
  for (QLabel* l : hosted->findChildren<QLabel*>())
    if (l->isVisible() && l->text().startsWith("Nothing yet")) empty = l;
  ASSERT_TRUE(empty);
  const int textBottom =
      empty->mapTo(hosted, QPoint(0, 0)).y() + empty->heightForWidth(empty->width());
  EXPECT_LE(hosted->height() - textBottom, 8 + 4) << "panel " << hosted->height();
  EXPECT_EQ(menu.height(), menu.sizeHint().height()) << hosted->geometry().bottom();

  // Once something is listed, Clear is back.
  world.feedTraffic(3);
  settle();
  EXPECT_TRUE(buttonNamed(*hosted, "Clear"));
}

// The first Connect: the menu builds its panel as the session connects, before the client's
// first status (the health line) has come. When the status comes with the menu closed, the
// next popup still gives the panel the height it needs: the path strip keeps its whole height
// and its bottom line (how the tunnel is carried) is not cut.
TEST_F(PanelTest, PathStripIsWholeWhenTheFirstStatusComesAfterTheMenuWasBuilt) {
  world.connectTun();
  QMenu menu;
  auto* hosted = popupInMenu(menu, 50);
  ASSERT_FALSE(hosted->healthLabel()->isVisible());
  menu.hide();
  settle();
  world.feedTraffic();  // the first status and traffic, with the menu closed
  settle();
  menu.popup(QPoint(0, 0));
  settle();
  NetworkPathView* strip = hosted->pathView();
  ASSERT_TRUE(strip->isVisible());
  ASSERT_TRUE(hosted->healthLabel()->isVisible());
  EXPECT_EQ(strip->height(), strip->sizeHint().height()) << "panel " << hosted->height();
  EXPECT_GE(hosted->height(), hosted->layout()->totalHeightForWidth(hosted->width()));
  const QRect inMenu(hosted->mapTo(&menu, QPoint(0, 0)), hosted->size());
  EXPECT_TRUE(menu.rect().contains(inMenu)) << menu.height() << " " << inMenu.bottom();
}

// In SOCKS mode the client lists no sites: the empty list says where per-site usage is kept,
// never that nothing went through.
TEST_F(PanelTest, EmptyListInSocksModeSaysWhereSitesAreCounted) {
  TunnelConfig c = world.config.config();
  c.mode = QStringLiteral("socks");
  world.config.setConfig(c);
  open();
  QStringList shown;
  for (QLabel* l : panel->findChildren<QLabel*>())
    if (l->isVisible() && !l->text().isEmpty()) shown << l->text();
  EXPECT_FALSE(shown.join('\n').contains("Nothing yet")) << shown.join(" | ").toStdString();
  EXPECT_TRUE(shown.join('\n').contains("Per-site usage is kept in TUN mode only"))
      << shown.join(" | ").toStdString();
}

TEST_F(PanelTest, HistoryRangeClearRemovesTheStoredHistory) {
  world.feedTraffic(5);
  world.poller.stop(true);
  open();
  panel->setUsageRange(BandwidthPanel::Range::history);
  ASSERT_FALSE(panel->usageRows().isEmpty());
  panel->clearUsageList();
  EXPECT_FALSE(world.prefs.data(UsageHistory::kKey));
  EXPECT_EQ(panel->usageRange(), BandwidthPanel::Range::session);

  // Another place clearing the history ends a History view and its question too.
  UsageHistory::push({UsageSite{"a", 1, 1, 1, {}, {}}}, {}, world.prefs, 1);
  panel->setUsageRange(BandwidthPanel::Range::history);
  QTest::mouseClick(buttonNamed(*panel, "Clear"), Qt::LeftButton);
  NotificationCenter::defaultCenter().post(usageHistoryDidClear);
  EXPECT_FALSE(panel->confirmingClear());
  EXPECT_EQ(panel->usageRange(), BandwidthPanel::Range::session);
}

TEST_F(PanelTest, CopyPutsTheShownRowsOnTheClipboard) {
  world.feedTraffic(3);
  open();
  QTest::mouseClick(buttonNamed(*panel, "Copy"), Qt::LeftButton);
  const QStringList lines = QApplication::clipboard()->text().split('\n');
  ASSERT_EQ(lines.size(), 2 + panel->usageRows().size());
  EXPECT_EQ(lines[1], "This session");
  EXPECT_TRUE(lines[2].startsWith(panel->usageRows()[0].label + "\t"));
}

TEST(ChartView, NewHistoryGlidesIntoPlace) {
  FakeScheduler clock;
  BandwidthChartView chart(clock, 36);
  chart.resize(300, 36);
  chart.setPoints(QList<double>(60, 0.0), QList<double>(60, 0.0));
  clock.advance(1000);
  chart.setPoints(QList<double>(60, 1.0), QList<double>(60, 0.0));
  EXPECT_EQ(chart.shownIn().last(), 0.0);
  clock.advance(BandwidthChartView::kGlideMs / 3);
  EXPECT_GT(chart.shownIn().last(), 0.3);
  EXPECT_LT(chart.shownIn().last(), 1.0);
  clock.advance(BandwidthChartView::kGlideMs);
  EXPECT_EQ(chart.shownIn().last(), 1.0);
}

// The addresses stay readable at the panel's width: each on one line while the strip has room
// (the server's too, however the width would be shared out), a step smaller on one line before
// they break, broken before the server's host is cut, and that cut in the middle with the whole
// address in the tooltip, never below 9 px.
TEST(PathStrip, AddressesStayReadableAtThePanelWidth) {
  enum Server { oneLine, twoLines, cutInMiddle, cut };
  const struct {
    NetworkPath path;
    int width;
    Server server;
    bool oneLineEach;
  } cases[] = {
      // The connected menu's panel, a SOCKS session on loopback.
      {{"", "", "", "127.0.0.1:36383", "tcp", false, "none", "127.0.0.1:48143"},
       330,
       oneLine,
       true},
      {{"", "", "", "127.0.0.1:36383", "tcp", false, "none", "127.0.0.1:48143"},
       488,
       oneLine,
       true},
      {{"10.7.0.2/24", "10.7.0.1", "", "vpn-fra-2.example.net:8446", "reality", false, "none", ""},
       488,
       oneLine,
       true},
      {{"10.7.0.2/24", "10.7.0.1", "", "vpn-fra-2.example.net:8446", "reality", false, "none", ""},
       292,
       twoLines,
       false},
      {{"10.7.0.2/24", "10.7.0.1", "", "203.0.113.5:8446", "reality", false, "none", ""},
       292,
       oneLine,
       true},
      // A gateway text as long as the Russian one ("шлюз 10.7.0.1").
      {{"10.7.0.2/24", "10.107.0.1", "", "203.0.113.5:8446", "reality", false, "none", ""},
       292,
       twoLines,
       true},
      {{"", "", "198.51.100.7", "vpn-fra-2.example.net:443", "ws", true, "none", "127.0.0.1:1080"},
       292,
       cutInMiddle,
       false},
      {{"10.7.0.2/24", "10.7.0.1", "", "vpn-fra-2.example.net:8446", "reality", false, "none", ""},
       200,
       cut,
       false},
  };
  for (const auto& c : cases) {
    NetworkPathView view;
    view.setPath(c.path);
    view.resize(c.width, view.sizeHint().height());
    const NetworkPathView::Layout l = view.layout();
    const QString host = c.path.serverAddr.section(':', 0, 0);
    const QString port = ":" + c.path.serverAddr.section(':', 1);
    const std::string name = c.path.youSubtitle().toStdString() + " " + host.toStdString() +
                             " at " + std::to_string(c.width);
    const NetworkPathView::Box& server = l.boxes[1];
    EXPECT_GE(l.subtitlePx, 9) << name;
    EXPECT_EQ(server.cut, c.server == cutInMiddle || c.server == cut)
        << name << ": " << server.lines.join('|').toStdString();
    if (c.server != cut) {
      for (int i : {0, 2}) {
        const NetworkPathView::Box& b = l.boxes[i];
        EXPECT_FALSE(b.cut) << name << ": " << b.lines.join('|').toStdString();
        EXPECT_EQ(b.lines.join("").remove(' '), QString(b.subtitle).remove(' ').remove('\n'));
        if (c.oneLineEach) {
          EXPECT_EQ(b.lines.size(), 1) << name << ": " << b.lines.join('|').toStdString();
        }
      }
    }
    switch (c.server) {
      case oneLine:
        EXPECT_EQ(server.lines, QStringList{c.path.serverAddr}) << name;
        break;
      case twoLines:
        EXPECT_EQ(server.lines, (QStringList{host, port})) << name;
        break;
      case cutInMiddle: {
        const QString shown = server.lines.value(0);
        EXPECT_TRUE(shown.startsWith(host.left(6)) && shown.endsWith(host.right(6)) &&
                    shown.contains(QChar(0x2026)))
            << shown.toStdString();
        EXPECT_EQ(server.lines.value(1), port) << name;
        break;
      }
      case cut:
        break;
    }
    if (c.server == oneLine || c.server == twoLines) {
      EXPECT_TRUE(view.toolTipAt(server.rect.center()).isEmpty()) << name;
    } else {
      EXPECT_EQ(view.toolTipAt(server.rect.center()), c.path.serverAddr) << name;
    }
    for (int i = 0; i < 2; ++i)  // side by side, inside the strip
      EXPECT_LT(l.boxes[i].rect.right(), l.boxes[i + 1].rect.left());
    EXPECT_LE(l.boxes[2].rect.right(), c.width);
  }
}

// A dot at an idle (0) or a peak (1) rate used to be cut in half by the chart's bottom edge or
// rounded corner.
TEST(ChartView, LiveDotsAreWholeAtEitherEdge) {
  FakeScheduler clock;
  BandwidthChartView chart(clock, CompactBandwidthMenuView::kChartHeight);
  chart.resize(300, CompactBandwidthMenuView::kChartHeight);
  QPainterPath frame;
  frame.addRoundedRect(QRectF(chart.rect()), 10, 10);
  const double r = BandwidthChartView::kDotRadius;
  for (auto [in, out] : {std::pair{0.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {1.0, 0.0}, {0.5, 0.5}}) {
    chart.setPoints({0.2, in}, {0.2, out});
    clock.advance(BandwidthChartView::kGlideMs);
    const auto [inDot, outDot] = chart.liveDotCentres();
    for (QPointF c : {inDot, outDot})
      EXPECT_TRUE(frame.contains(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r)))
          << in << " " << out << " dot at " << c.x() << "," << c.y();
    EXPECT_GE(std::abs(inDot.y() - outDot.y()), ChartGeometry::kDotGap) << in << " " << out;
  }
}

TEST(LogWindow, FollowsTheListCopiesAndClears) {
  TunnelFacts tunnel;
  LogView view(tunnel);
  view.resize(600, 200);
  view.show();
  QStringList lines;
  for (int i = 0; i < 80; ++i) lines << QString("line %1").arg(i);
  tunnel.setLogLines(lines);
  settle();
  QScrollBar* bar = view.text()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  lines << "newest";
  tunnel.setLogLines(lines);
  settle();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(view.text()->toPlainText().endsWith("line 79\nnewest"));

  view.copyAll();
  EXPECT_EQ(QApplication::clipboard()->text(), lines.join('\n'));

  QSignalSpy asked(&tunnel, &TunnelFacts::logClearRequested);
  view.clear();
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(view.text()->toPlainText().isEmpty());
  tunnel.setLogLines({"after"});
  EXPECT_EQ(view.text()->toPlainText(), "after");
  view.copyAll();
  tunnel.setLogLines({});
  view.copyAll();
  EXPECT_EQ(QApplication::clipboard()->text(), "");
}

// The window opens at the newest line, Ctrl+Home and Ctrl+End go to the ends, and new lines
// move the view only while the reader is at the end.
TEST(LogWindow, OpensAtTheNewestAndFollowsOnlyFromTheEnd) {
  TunnelFacts tunnel;
  QStringList lines;
  for (int i = 0; i < 120; ++i) lines << QString("line %1").arg(i);
  tunnel.setLogLines(lines);
  LogView view(tunnel);
  view.resize(600, 200);
  view.show();
  QApplication::setActiveWindow(&view);
  QScrollBar* bar = view.text()->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 5000));
  settle();
  EXPECT_EQ(bar->value(), bar->maximum()) << "opened at the oldest lines";

  view.text()->setFocus();
  QTest::keyClick(view.text(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(bar->value(), 0);
  lines << "while reading the top";
  tunnel.setLogLines(lines);
  settle();
  EXPECT_EQ(bar->value(), 0) << "a reader above the end keeps the place";

  QTest::keyClick(view.text(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(bar->value(), bar->maximum());
  lines << "newest";
  tunnel.setLogLines(lines);
  settle();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "back at the end, the view follows again";
}

// The scroll bar comes only with lines that overflow, and an empty log says so instead of
// showing a blank box.
TEST(LogWindow, EmptyNoteAndScrollBarFollowTheLines) {
  TunnelFacts tunnel;
  LogView view(tunnel);
  view.resize(600, 300);
  view.show();
  settle();
  QScrollBar* bar = view.text()->verticalScrollBar();
  auto actionsEnabled = [&] {
    return view.copyAction()->isEnabled() && view.clearAction()->isEnabled();
  };
  EXPECT_TRUE(view.emptyNote()->isVisible());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(view.copyAction()->isEnabled() || view.clearAction()->isEnabled());

  tunnel.setLogLines({"one", "two"});
  settle();
  EXPECT_FALSE(view.emptyNote()->isVisible());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(actionsEnabled());

  QStringList many;
  for (int i = 0; i < 80; ++i) many << QString("line %1").arg(i);
  tunnel.setLogLines(many);
  settle();
  EXPECT_TRUE(bar->isVisible());

  view.clear();
  settle();
  EXPECT_TRUE(view.emptyNote()->isVisible());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(view.copyAction()->isEnabled() || view.clearAction()->isEnabled());
}

// A line's words start in one column whether or not it opens with a symbol, added later or
// there from the start; the symbol stays in the text that is copied.
TEST(LogWindow, WordsStartInOneColumn) {
  TunnelFacts tunnel;
  tunnel.setLogLines({"→ Starting nv-client", "stats: listening"});
  LogView view(tunnel);
  view.resize(600, 300);
  view.show();
  tunnel.setLogLines(
      {"→ Starting nv-client", "stats: listening", "✓ SOCKS proxy ready", "⚠ x", "plain"});
  settle();
  QTextEdit* text = view.text();
  auto wordStart = [&](int block, int col) {
    QTextCursor c(text->document()->findBlockByNumber(block));
    c.setPosition(c.block().position() + col);
    return text->cursorRect(c).left();
  };
  const int column = wordStart(1, 0);
  for (auto [block, col] : {std::pair{0, 2}, {2, 2}, {3, 2}, {4, 0}})
    EXPECT_NEAR(wordStart(block, col), column, 1) << block;
  EXPECT_LT(wordStart(0, 0), column - 8);  // the symbol hangs in the margin
  EXPECT_EQ(text->toPlainText().section('\n', 0, 0), "→ Starting nv-client");
}

TEST(RoutesWindow, ShownFetchesHiddenStops) {
  HttpFixture coord;
  coord.set("/coord/routes", {200, R"({"version":1,"routes":[)"
                                   R"({"dest":"0.0.0.0/0","via":"10.7.0.1","metric":0},)"
                                   R"({"dest":"192.168.40.0/24","via":"","metric":20}]})"});
  FakeScheduler clock;
  RoutesView view(coord.base(), "tok", "net-home", clock);
  view.resize(520, 320);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() == 1; }));
  QTableWidget* t = view.table();
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(t->cellWidget(0, 0)->findChildren<QLabel*>().size(), 2);  // address and badge
  EXPECT_EQ(t->cellWidget(1, 0)->findChildren<QLabel*>().size(), 1);
  EXPECT_EQ(qobject_cast<QLabel*>(t->cellWidget(1, 1))->text(), QString::fromUtf8("—"));
  EXPECT_EQ(qobject_cast<QLabel*>(t->cellWidget(0, 2))->text(), QString::fromUtf8("—"));
  EXPECT_EQ(qobject_cast<QLabel*>(t->cellWidget(1, 2))->text(), "20");

  coord.set("/coord/routes", {500, "<html>oops</html>"});
  clock.advance(10000);
  ASSERT_TRUE(waitUntil([&] { return view.page() == 0; }));
  EXPECT_EQ(view.messageLabel()->text(), "Unexpected response format.");

  view.hide();
  clock.advance(30000);
  EXPECT_EQ(coord.requests().size(), 2);
  coord.set("/coord/routes", {200, "[]"});
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() == 2; }));
  EXPECT_EQ(coord.requests().size(), 3);
}

TEST(ChatWindow, QuestionTypingReplyAndError) {
  MonitorTestWorld world;
  world.signIn();
  ScriptedChat service;
  SupportChatModel model(world.config, world.tunnel, service.sender());
  SupportChatView view(model, world.clock);
  view.resize(420, 520);
  view.show();
  settle();
  EXPECT_TRUE(view.greeting()->isVisible());
  EXPECT_FALSE(view.sendButton()->isEnabled());
  QTest::keyClicks(view.input(), "   ");
  EXPECT_FALSE(view.sendButton()->isEnabled());
  QTest::keyClick(view.input(), Qt::Key_Return);  // blanks: nothing happens
  EXPECT_TRUE(model.messages().isEmpty());

  view.input()->clear();
  QTest::keyClicks(view.input(), "Which port does the app use?");
  EXPECT_TRUE(view.sendButton()->isEnabled());
  QApplication::setActiveWindow(&view);
  view.input()->setFocus();  // where the typing went
  QTest::keyClick(view.input(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(view.greeting()->isVisible());
  EXPECT_TRUE(view.typing()->isVisible());
  EXPECT_FALSE(view.input()->isEnabled());
  ASSERT_EQ(view.bubbles().size(), 1);
  EXPECT_TRUE(view.bubbles()[0]->isUser());
  EXPECT_GT(view.bubbles()[0]->mapTo(&view, QPoint()).x(), view.width() / 3);  // at the right

  service.answer(QStringLiteral("Port 8446 for the tunnel."));
  ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
  settle();
  ASSERT_EQ(view.bubbles().size(), 2);
  EXPECT_FALSE(view.bubbles()[1]->isUser());
  EXPECT_EQ(view.bubbles()[1]->text(), "Port 8446 for the tunnel.");
  EXPECT_LT(view.bubbles()[1]->mapTo(&view, QPoint()).x(), 40);  // at the left
  EXPECT_FALSE(view.typing()->isVisible());
  EXPECT_TRUE(view.input()->hasFocus()) << "the next message is typed without a click";

  QTest::keyClicks(view.input(), "And UDP?");
  QTest::mouseClick(view.sendButton(), Qt::LeftButton);
  service.answer(ChatError::of(ChatError::Kind::unavailable));
  ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
  settle();
  EXPECT_TRUE(view.errorLabel()->isVisible());
  EXPECT_EQ(view.errorLabel()->text(),
            QString::fromUtf8("Support chat is temporarily unavailable — try again shortly."));
  EXPECT_EQ(view.bubbles().size(), 3);  // the question stays
}

}  // namespace

namespace {

TEST(RoutesWindow, ServerTextsAreShownAsPlainText) {
  HttpFixture coord;
  coord.set("/coord/routes",
            {200, R"([{"dest":"<b>10.0.0.0/8</b>","via":"<i>x</i>","metric":1}])"});
  FakeScheduler clock;
  RoutesView view(coord.base(), "", "", clock);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() == 1; }));
  auto* via = qobject_cast<QLabel*>(view.table()->cellWidget(0, 1));
  EXPECT_EQ(via->textFormat(), Qt::PlainText);
  EXPECT_EQ(via->text(), "<i>x</i>");
}

}  // namespace

namespace {

// The chat window with the real service call, against nv-fakeservice.
class ChatWindowService : public FakeServiceTest {};

TEST_F(ChatWindowService, QuestionTypingReplyAndServiceError) {
  useKeyFirst(false);
  auto login = run(AuthService::login(target(), "user@example.com", "correct horse"));
  ASSERT_TRUE(login.ok());
  MonitorTestWorld world;
  TunnelConfig c = world.config.config();
  c.server = "127.0.0.1:8446";
  c.authProxyPort = QString::number(fake.apiPort());
  c.token = login->token;
  world.config.setConfig(c);
  SupportChatModel model(world.config, world.tunnel);
  SupportChatView view(model, world.clock);
  view.resize(420, 520);
  view.show();

  QTest::keyClicks(view.input(), "Does the app work on hotel Wi-Fi?");
  QTest::keyClick(view.input(), Qt::Key_Return);
  EXPECT_TRUE(view.typing()->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
  settle();
  ASSERT_EQ(view.bubbles().size(), 2);
  EXPECT_FALSE(view.bubbles()[1]->isUser());
  EXPECT_TRUE(view.bubbles()[1]->text().contains("hotel Wi-Fi"));
  EXPECT_FALSE(view.typing()->isVisible());
  EXPECT_FALSE(view.errorLabel()->isVisible());

  fake.fault({{"path", "/chat/v1/chat"}, {"status", 429}, {"body", "{}"}, {"times", 1}});
  QTest::keyClicks(view.input(), "Hello?");
  QTest::mouseClick(view.sendButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
  settle();
  EXPECT_TRUE(view.errorLabel()->isVisible());
  EXPECT_EQ(view.errorLabel()->text(),
            QString::fromUtf8("Too many messages — please wait a bit before sending another."));
  // The service saw the whole conversation on the second request.
  const QJsonArray log = fake.log("/chat/v1/chat");
  ASSERT_EQ(log.size(), 2);
  const QJsonObject body =
      QJsonDocument::fromJson(log[1].toObject().value("body").toString().toUtf8()).object();
  EXPECT_EQ(body.value("messages").toArray().size(), 3);
}

}  // namespace
