/*
 * Shows the fetcher's state as one of three stacked contents: an error message, a table of routes,
 * or a notice that there are none. The constructor builds the widgets once and connects the
 * fetcher's changed signal to refresh(), which reads the loading flag, the error and the routes
 * anew and picks the page. Showing the widget starts the fetcher, and hiding it stops the timer.
 * Pages are addressed by the order in which the constructor added them, so that order and the
 * indexes in refresh() must change together.
 */
#include "app/monitor/RoutesView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/core/L.h"
#include "app/ui/NorvaneStyle.h"
#include "app/monitor/MonitorFonts.h"
#include "app/monitor/MonitorIcons.h"
#include "app/ui/Buttons.h"

namespace {

// The caller makes both labels and may keep the pointers to change them later. Adding them to the
// layout makes them children of the page, which deletes them with itself. The equal stretches
// above and below keep the pair centred vertically.
QWidget* messagePage(MonitorIcons::Symbol symbol, QLabel* icon, QLabel* text) {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->addStretch(1);
  icon->setPixmap(
      MonitorIcons::pixmap(symbol, page->palette().color(QPalette::PlaceholderText), 26));
  for (QLabel* l : {icon, text}) {
    l->setAlignment(Qt::AlignCenter);
    l->setForegroundRole(QPalette::PlaceholderText);
    col->addWidget(l);
  }
  text->setWordWrap(true);
  text->setFont(NorvaneStyle::Font::caption());
  col->addStretch(1);
  return page;
}

// The inset pads left and right only, so a text can line up with its column title without making
// the row taller.
QLabel* mono(const QString& text, bool secondary, int inset) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);  // the coordination server's texts are shown, not interpreted
  l->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
  l->setContentsMargins(inset, 0, inset, 0);
  return l;
}

QWidget* destinationCell(const ManagedRoute& r, int inset) {
  auto* cell = new QWidget;
  auto* row = new QHBoxLayout(cell);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(mono(r.dest, false, inset));
  if (r.isDefaultRoute()) {
    auto* badge = new QLabel(L("Default Route"));
    badge->setFont(MonitorFonts::ui(9, QFont::DemiBold));
    badge->setStyleSheet(
        QStringLiteral("QLabel { color: rgb(230,126,0); background: "
                       "rgba(255,149,0,51); border-radius: 7px; padding: 2px "
                       "5px; }"));
    // Text height plus 4 leaves room for the style sheet's 2px padding above and below.
    badge->setFixedHeight(QFontMetrics(badge->font()).height() + 4);
    row->addWidget(badge, 0, Qt::AlignVCenter);
  }
  // The stretch takes the spare width, so the badge stays right behind the address.
  row->addStretch(1);
  return cell;
}

}  // namespace

RoutesView::RoutesView(const QString& coordURL, const QString& token, const QString& networkId,
                       Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), fetcher_(coordURL, token, networkId, scheduler) {
  setMinimumSize(500, 280);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 12);
  auto* title = new QLabel(L("Managed Routes"), this);
  QFont hf = title->font();
  hf.setWeight(QFont::DemiBold);
  hf.setPointSizeF(hf.pointSizeF() + 1);
  title->setFont(hf);
  header->addWidget(title);
  header->addStretch(1);
  spinner_ = new QProgressBar(this);
  // An empty range turns the bar into a busy indicator, which shows no progress figure.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(40, 6);
  header->addWidget(spinner_);
  // The same framed button as every other window's Refresh.
  QPushButton* refreshButton = ui::button(QStringLiteral("refresh"), L("Refresh"), this);
  connect(refreshButton, &QPushButton::clicked, &fetcher_, &RoutesFetcher::fetch);
  header->addWidget(refreshButton);
  col->addLayout(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  col->addWidget(divider);

  pages_ = new QStackedWidget(this);
  icon_ = new QLabel;
  message_ = new QLabel;
  // Error texts are shown literally, so markup characters in them are not rendered.
  message_->setTextFormat(Qt::PlainText);
  pages_->addWidget(messagePage(MonitorIcons::Symbol::warning, icon_, message_));
  table_ = new QTableWidget(0, 3);
  table_->setHorizontalHeaderLabels({L("Destination"), L("Via"), L("Metric")});
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  table_->setFrameShape(QFrame::NoFrame);
  // The first two columns share the width that the fixed Metric column leaves.
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->setColumnWidth(2, 60);
  // Cell texts start where the header's titles do.
  cellInset_ =
      table_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table_->horizontalHeader());
  // Inset from the window's edges like the header row above it.
  auto* tablePage = new QWidget;
  auto* tableBox = new QVBoxLayout(tablePage);
  tableBox->setContentsMargins(8, 0, 8, 0);
  tableBox->addWidget(table_);
  pages_->addWidget(tablePage);
  emptyIcon_ = new QLabel;
  pages_->addWidget(
      messagePage(MonitorIcons::Symbol::branch, emptyIcon_, new QLabel(L("No managed routes"))));
  col->addWidget(pages_, 1);

  connect(&fetcher_, &RoutesFetcher::changed, this, &RoutesView::refresh);
  // Called once by hand so that page and spinner match the fetcher before its first changed
  // signal.
  refresh();
}

int RoutesView::page() const { return pages_->currentIndex(); }

// Runs at each show, so start() is called again whenever the view comes back after being hidden.
void RoutesView::showEvent(QShowEvent*) { fetcher_.start(); }

void RoutesView::hideEvent(QHideEvent*) { fetcher_.stopTimer(); }

// The order of the checks matters: an error hides routes the fetcher may still hold, and the table
// is filled only when there is at least one route.
void RoutesView::refresh() {
  spinner_->setVisible(fetcher_.loading());
  if (fetcher_.error()) {
    // The fetcher's own texts read in the language; a network error from Qt shows as it came.
    message_->setText(L(*fetcher_.error()));
    pages_->setCurrentIndex(0);
    return;
  }
  // The table keeps its earlier rows on this path, out of sight, until a list with routes replaces
  // them.
  if (fetcher_.routes().isEmpty()) {
    pages_->setCurrentIndex(2);
    return;
  }
  const QList<ManagedRoute>& routes = fetcher_.routes();
  // Going from five routes to three removes the last two rows with their widgets. In the rows that
  // stay, setCellWidget() deletes the widget it replaces, so repeated refreshes do not pile
  // widgets up.
  table_->setRowCount(static_cast<int>(routes.size()));
  for (int i = 0; i < routes.size(); ++i) {
    const ManagedRoute& r = routes[i];
    // Cells get widgets and no items, so their texts must be read through cellWidget(), not
    // item().
    table_->setCellWidget(i, 0, destinationCell(r, cellInset_));
    table_->setCellWidget(i, 1,
                          r.via.isEmpty() ? mono(QStringLiteral("—"), true, cellInset_)
                                          : mono(r.via, false, cellInset_));
    // A metric of 0 gets the same grey dash as an empty via, while 100 reads "100".
    table_->setCellWidget(i, 2,
                          r.metric == 0 ? mono(QStringLiteral("—"), true, cellInset_)
                                        : mono(QString::number(r.metric), false, cellInset_));
  }
  pages_->setCurrentIndex(1);
}
