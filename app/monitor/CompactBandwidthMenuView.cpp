/*
 * Builds the bandwidth panel that sits in a menu and keeps it in step with the poller, the tunnel
 * and the preferences. The constructor creates all the parts once; from then on refresh() reads
 * the current state anew and decides what is shown, and nearly every signal and click ends there.
 * The panel's own state is small: the chosen range, the hovered sample and whether the question
 * about clearing is open. Because parts come and go, the height changes, and the second task of
 * the code is to make the surrounding menu follow it.
 */
#include "app/monitor/CompactBandwidthMenuView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <QActionEvent>
#include <QCoreApplication>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Preferences.h"
#include "app/core/PreferencesManager.h"
#include "app/core/Scheduler.h"
#include "app/monitor/BandwidthChartView.h"
#include "app/monitor/BandwidthPoller.h"
#include "app/monitor/FittedLine.h"
#include "app/monitor/MonitorFonts.h"
#include "app/monitor/NetworkPathView.h"
#include "app/monitor/RateLabel.h"
#include "app/monitor/SessionStatus.h"
#include "app/monitor/TunnelFacts.h"
#include "app/monitor/UsageListView.h"

using BandwidthPanel::Range;

namespace {

// Two mini buttons drawn as one segmented control.
QString segmentStyle(bool left) {
  // The two corners named are the outer ones, so the halves meet with straight edges in the
  // middle. The accent colour fills the checked half.
  return QStringLiteral(
             "QPushButton { border: 1px solid palette(mid); padding: 1px 10px; margin: 0; "
             "background: "
             "palette(base); border-%1-radius: 5px; border-%2-radius: 5px; }"
             "QPushButton:checked { background: %3; color: white; border-color: %3; }")
      .arg(left ? QStringLiteral("top-left") : QStringLiteral("top-right"),
           left ? QStringLiteral("bottom-left") : QStringLiteral("bottom-right"),
           NorvaneStyle::Palette::accent().name());
}

// Both variants have the same width, so switching between them does not move the rows.
QString scrollBarStyle(bool handle) {
  return QStringLiteral(
             "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
             "QScrollBar::handle:vertical { background: %1; border-radius: 3px; "
             "min-height: 20px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
      .arg(handle ? QStringLiteral("palette(mid)") : QStringLiteral("transparent"));
}

}  // namespace

CompactBandwidthMenuView::CompactBandwidthMenuView(BandwidthPoller& poller, TunnelFacts& tunnel,
                                                   PreferencesManager& config, Preferences& prefs,
                                                   Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      poller_(poller),
      tunnel_(tunnel),
      config_(config),
      prefs_(prefs),
      scheduler_(scheduler) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 8, 14, 8);
  col->setSpacing(6);

  path_ = new NetworkPathView(this);
  health_ = new FittedLine(MonitorFonts::ui(10), this);
  health_->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(path_);
  col->addWidget(health_);

  auto* rates = new QHBoxLayout;
  rateIn_ = new RateLabel(RateLabel::Direction::down, NorvaneStyle::Palette::trafficIn(),
                          scheduler_, this);
  rateOut_ = new RateLabel(RateLabel::Direction::up, NorvaneStyle::Palette::trafficOut(),
                           scheduler_, this);
  rates->addWidget(rateIn_);
  rates->addStretch(1);
  rates->addWidget(rateOut_);
  col->addLayout(rates);

  chart_ = new BandwidthChartView(scheduler_, kChartHeight, this);
  connect(chart_, &BandwidthChartView::hoverSampleChanged, this,
          [this](std::optional<int> s) { setHoverSample(s); });
  col->addWidget(chart_);
  // The layout already puts its own spacing between the chart and the picker, so just the
  // remainder up to kPickerGap is added.
  col->addSpacing(kPickerGap - col->spacing());

  auto* picker = new QHBoxLayout;
  picker->setSpacing(0);
  sessionTab_ = miniButton(L("This session"));
  historyTab_ = miniButton(L("History"));
  // This replaces the link style that miniButton() has set, and the loop below undoes its flat
  // look and fixed width.
  sessionTab_->setStyleSheet(segmentStyle(true));
  historyTab_->setStyleSheet(segmentStyle(false));
  for (QPushButton* b : {sessionTab_, historyTab_}) {
    b->setCheckable(true);
    b->setFlat(false);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    picker->addWidget(b);
  }
  // A click on a checkable button toggles it, so clicking the chosen half would uncheck it. The
  // refresh() inside setUsageRange() sets both halves from range_ again, which keeps exactly one
  // checked.
  connect(sessionTab_, &QPushButton::clicked, this, [this] { setUsageRange(Range::session); });
  connect(historyTab_, &QPushButton::clicked, this, [this] { setUsageRange(Range::history); });
  col->addLayout(picker);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  // Clearing takes two steps: the first Clear just opens the question, and then Cancel and the
  // second, red Clear stand in its place. The handlers change confirmClear_ and leave the showing
  // and hiding to refreshButtons().
  clear_ = miniButton(L("Clear"));
  cancel_ = miniButton(L("Cancel"));
  confirm_ = miniButton(L("Clear"));
  confirm_->setStyleSheet(
      QStringLiteral("QPushButton { color: #ff3b30; border: none; padding: 1px 0; }"));
  copy_ = miniButton(L("Copy"));
  connect(clear_, &QPushButton::clicked, this, [this] {
    confirmClear_ = true;
    refreshButtons();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    confirmClear_ = false;
    refreshButtons();
  });
  connect(confirm_, &QPushButton::clicked, this, &CompactBandwidthMenuView::clearUsageList);
  connect(copy_, &QPushButton::clicked, this, &CompactBandwidthMenuView::copyUsageList);
  buttons->addWidget(clear_);
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);
  buttons->addStretch(1);
  buttons->addWidget(copy_);
  col->addLayout(buttons);

  col->addSpacing(2);
  empty_ = new QLabel(this);
  empty_->setWordWrap(true);
  empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  empty_->setFont(MonitorFonts::ui(MonitorFonts::kCaption2));
  empty_->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(empty_);

  scroll_ = new QScrollArea(this);
  scroll_->setFixedHeight(kListHeight);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The bar's room is always kept, so the byte column does not move when the list starts to
  // scroll; its handle shows only when there is something to scroll.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QScrollBar* bar = scroll_->verticalScrollBar();
  // The range's maximum is 0 as long as the whole list fits, and then the handle is drawn
  // transparent.
  connect(bar, &QScrollBar::rangeChanged, bar,
          [bar](int, int max) { bar->setStyleSheet(scrollBarStyle(max > 0)); });
  bar->setStyleSheet(scrollBarStyle(false));
  auto* holder = new QWidget;
  auto* holderCol = new QVBoxLayout(holder);
  holderCol->setContentsMargins(0, 0, 0, 0);
  list_ = new UsageListView(holder);
  holderCol->addWidget(list_);
  // The stretch takes up spare height, so a short list stays at the top instead of being spread
  // over the fixed area.
  holderCol->addStretch(1);
  scroll_->setWidget(holder);
  // QScrollArea::setWidget() turns on the background fill of the widget it is given, so the
  // holder's has to be turned off after that call, not before.
  scroll_->viewport()->setAutoFillBackground(false);
  holder->setAutoFillBackground(false);
  col->addWidget(scroll_);

  connect(&poller_, &BandwidthPoller::changed, this, &CompactBandwidthMenuView::refresh);
  connect(&tunnel_, &TunnelFacts::stateChanged, this, &CompactBandwidthMenuView::refresh);
  connect(&tunnel_, &TunnelFacts::pathChanged, this, &CompactBandwidthMenuView::refresh);
  // The refresh is queued because the signal may come before the new values are in place. It runs
  // once control is back in the event loop and then reads what config() holds by that time.
  connect(&config_, &PreferencesManager::configWillChange, this, [this] {
    QMetaObject::invokeMethod(this, &CompactBandwidthMenuView::refresh, Qt::QueuedConnection);
  });
  connect(&NotificationCenter::defaultCenter(), &NotificationCenter::notified, this,
          [this](const QString& name) {
            // The history can be cleared from elsewhere too. An open question would then be about
            // a list that is gone, so it is dropped, and a panel showing the history goes back to
            // the session.
            if (name != usageHistoryDidClear) return;
            confirmClear_ = false;
            if (range_ == Range::history) range_ = Range::session;
            refresh();
          });
  // Sets the texts and the visibility of the parts before the first signal arrives; without it
  // both Clear buttons and Cancel would stand side by side.
  refresh();
}

// Makes a button that looks like a link. It takes no keyboard focus, so a click on it does not
// move the focus within the menu.
QPushButton* CompactBandwidthMenuView::miniButton(const QString& text) {
  auto* b = new QPushButton(text, this);
  b->setFlat(true);
  // Borderless, sized to its text, like a link in the menu.
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 1px 0; color: %1; }"
                                  "QPushButton:hover { text-decoration: underline; }")
                       .arg(NorvaneStyle::Palette::accent().name()));
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  b->setFont(MonitorFonts::ui(MonitorFonts::kCaption));
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QSize CompactBandwidthMenuView::sizeHint() const {
  QSize s = QWidget::sizeHint();
  // The hint for empty wraps, so the height needed depends on the width. Once the panel has been
  // given a size, the height is worked out for that width; before that the plain hint has to do.
  if (testAttribute(Qt::WA_Resized) && layout()->hasHeightForWidth())
    s.setHeight(layout()->totalHeightForWidth(width()));
  return s;
}

void CompactBandwidthMenuView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A change of height alone needs no new measuring, and stopping here keeps the menu's own
  // resizing from setting off another round.
  if (e->oldSize().width() == width()) return;
  updateGeometry();
  // A menu asks its items for their size before it gives them their width; it lays them out
  // again with the height that width needs, but keeps its own size: it is asked to fit once
  // more, after it has taken the request above.
  if (auto* menu = qobject_cast<QMenu*>(parentWidget()); menu && menu->isVisible()) {
    // The menu is the context of the queued call, so Qt drops the call if the menu is destroyed
    // first.
    QMetaObject::invokeMethod(
        menu, [menu] { menu->resize(menu->sizeHint()); }, Qt::QueuedConnection);
  }
}

bool CompactBandwidthMenuView::event(QEvent* e) {
  const bool done = QWidget::event(e);
  // The layout has taken a part shown or hidden: a height other than the one the menu gave the
  // panel must reach the menu, or the layout squeezes every part (the path strip loses its
  // bottom line) until the menu is built again.
  if (e->type() == QEvent::LayoutRequest && testAttribute(Qt::WA_Resized) &&
      sizeHint().height() != height())
    QMetaObject::invokeMethod(this, &CompactBandwidthMenuView::refitMenu, Qt::QueuedConnection);
  return done;
}

void CompactBandwidthMenuView::refitMenu() {
  auto* menu = qobject_cast<QMenu*>(parentWidget());
  // Several requests can queue several calls. The first one that brings the height right makes the
  // later ones return here.
  if (!menu || sizeHint().height() == height()) return;
  for (QAction* a : menu->actions()) {
    auto* item = qobject_cast<QWidgetAction*>(a);
    // The menu may hold other items; the one to report is the action that carries this panel.
    if (!item || item->defaultWidget() != this) continue;
    // What the menu hears when an item changes: it measures its items again.
    QActionEvent changed(QEvent::ActionChanged, item);
    QCoreApplication::sendEvent(menu, &changed);
  }
  if (menu->isVisible()) menu->resize(menu->sizeHint());
}

// An open question belongs to the range it was asked in. Dropping it here keeps a Clear asked for
// the session from being confirmed on the history.
void CompactBandwidthMenuView::setUsageRange(Range range) {
  range_ = range;
  confirmClear_ = false;
  refresh();
}

// The sample comes from the chart's signal and is handed back to the chart as well, so the chart
// and the list work from the same one. No value means that nothing is hovered.
void CompactBandwidthMenuView::setHoverSample(std::optional<int> sample) {
  hover_ = sample;
  chart_->setHoverSample(sample);
  refresh();
}

// The rows are worked out anew at each call and not kept, so the list, the buttons and the copied
// text follow the same range and hovered sample. The stored sessions are merged just for the
// history; the session range passes an empty list.
QList<UsageRow> CompactBandwidthMenuView::usageRows() const {
  return BandwidthPanel::usageRows(
      range_, hover_, poller_.sites(), poller_.talkersHistory(),
      range_ == Range::history ? UsageHistory::mergedSites(prefs_) : QList<UsageSite>{});
}

QSet<QString> CompactBandwidthMenuView::hoveredTalkers() const {
  return BandwidthPanel::hoveredTalkers(range_, hover_, poller_.talkersHistory());
}

void CompactBandwidthMenuView::clearUsageList() {
  confirmClear_ = false;
  // The session's list is cleared in the poller, which counts on from there. The history is
  // removed from the preferences as a whole, and since nothing is left to show there, the panel
  // returns to the session.
  if (range_ != Range::history) {
    poller_.clearSites();
  } else {
    prefs_.remove(UsageHistory::kKey);
    range_ = Range::session;
  }
  refresh();
}

void CompactBandwidthMenuView::copyUsageList() {
  // Copies the rows as they are listed at this moment, in the chosen range and with the hovered
  // sample taken into account.
  QGuiApplication::clipboard()->setText(BandwidthPanel::copyText(range_, usageRows()));
}

void CompactBandwidthMenuView::refreshButtons() {
  // Nothing listed means nothing to clear in this range; the question, once asked, stays.
  clear_->setVisible(!confirmClear_ && !usageRows().isEmpty());
  cancel_->setVisible(confirmClear_);
  confirm_->setVisible(confirmClear_);
}

// Safe to call at any time and as often as needed, since it sets each part from the current state
// and does not build on what was shown before. The order matters little except that range_, hover_
// and confirmClear_ must be up to date before the call.
void CompactBandwidthMenuView::refresh() {
  const bool connected = tunnel_.state() == TunnelFacts::State::connected;
  // The path is filled in just while connected. Otherwise it keeps its old contents, which do not
  // show because the strip is hidden below.
  if (connected) {
    const TunnelConfig& c = config_.config();
    // An unknown exit address becomes an empty string, and the SOCKS address is passed on just
    // while that proxy is active, even if the preferences name one.
    path_->setPath(NetworkPath{
        tunnel_.assignedCIDR(), tunnel_.gateway(), tunnel_.exitIP().value_or(QString()), c.server,
        c.transport, c.tlsEnabled, c.obfs, tunnel_.socksActive() ? c.socksAddr : QString()});
  }
  path_->setVisible(connected);
  // Without a connection there is no line, whatever the poller last reported, and the row is
  // hidden so that it takes no room.
  const std::optional<QString> line =
      connected ? SessionHealthLine::text(poller_.status(), scheduler_.now()) : std::nullopt;
  health_->setVisible(line.has_value());
  if (line) {
    health_->setLine(*line);
    // The status is optional, so it is tested before its state is read. In any other state an
    // empty tooltip removes the one set earlier.
    health_->setToolTip(poller_.status() && poller_.status()->state == QLatin1String("connected")
                            ? L("session.health.help")
                            : QString());
  }

  rateIn_->setText(BandwidthPanel::formatRate(poller_.currentIn()));
  rateOut_->setText(BandwidthPanel::formatRate(poller_.currentOut()));
  const BandwidthPanel::Scaled s = BandwidthPanel::scale(poller_.inHistory(), poller_.outHistory());
  chart_->setPoints(s.in, s.out);

  sessionTab_->setChecked(range_ == Range::session);
  historyTab_->setChecked(range_ == Range::history);
  refreshButtons();
  const QList<UsageRow> rows = usageRows();
  copy_->setVisible(!rows.isEmpty());
  // The hint and the list exclude each other: one is hidden exactly when the other is shown. Copy
  // goes with the list, since without rows there is nothing to copy.
  empty_->setVisible(rows.isEmpty());
  // The client lists no sites in SOCKS mode: an empty list there says nothing about traffic.
  empty_->setText(
      config_.config().mode == QLatin1String("socks")
          ? L("Per-site usage is kept in TUN mode only; in SOCKS mode the rates above count all "
              "traffic.")
          : L("Nothing yet — traffic through the VPN will show up here. Kept on this device only."));
  scroll_->setVisible(!rows.isEmpty());
  // The rows are handed over even when there are none, so the hidden list does not keep old ones.
  // The talkers of the hovered sample go with them in the same call.
  list_->setRows(rows, hoveredTalkers());
}
