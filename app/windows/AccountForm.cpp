/*
 * Makes the small widgets the account windows share, so that their headers, form rows and busy
 * sign line up and look alike. A form starts with formGrid(), takes its rows and dividers through
 * addRow() and addDivider(), and calls alignWithFields() last, once the labels that set the
 * column's width are in place. Symbols are kept as SVG text and drawn to a pixmap on request. The
 * busy indicator runs a timer only while it is shown as busy.
 */
#include "app/windows/AccountForm.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QShortcut>
#include <QSvgRenderer>
#include <algorithm>

#include "app/ui/NorvaneStyle.h"
#include "app/ui/Buttons.h"
#include "app/ui/Card.h"
#include "app/ui/Form.h"
#include "app/ui/Text.h"

namespace AccountForm {

namespace {

// The least width of the label column, not a fixed one. The grid, the labels and both indent
// functions take it from here, so they move together.
constexpr int kLabelWidth = 80;

// Symbols as small SVG drawings (24-unit grid), filled with the accent blue.
QByteArray svgOf(Symbol s) {
  switch (s) {
    case Symbol::lockShield:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#2F6FEB" d="M12 1.5 3.5 4.8v6.1c0 5.3 3.6 10.1 8.5 11.6 4.9-1.5 8.5-6.3 8.5-11.6V4.8z"/><rect x="8.2" y="10.6" width="7.6" height="6.2" rx="1.2" fill="#fff"/><path d="M9.8 10.6V9a2.2 2.2 0 0 1 4.4 0v1.6" fill="none" stroke="#fff" stroke-width="1.5"/></svg>)";
    case Symbol::personKey:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="9" cy="7" r="4" fill="#2F6FEB"/><path d="M1.5 20.5c0-4.2 3.4-7 7.5-7s7.5 2.8 7.5 7z" fill="#2F6FEB"/><circle cx="18.5" cy="11" r="2.6" fill="none" stroke="#2F6FEB" stroke-width="1.8"/><path d="M18.5 13.6v7.4m0-2.6h2.2m-2.2-2.4h1.6" stroke="#2F6FEB" stroke-width="1.8" fill="none"/></svg>)";
    case Symbol::personPlus:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#2F6FEB"/><circle cx="12" cy="9" r="3.4" fill="#fff"/><path d="M5.6 18.6c1.2-2.6 3.6-4 6.4-4s5.2 1.4 6.4 4a8.6 8.6 0 0 1-12.8 0z" fill="#fff"/><circle cx="19" cy="19" r="4.6" fill="#fff"/><path d="M19 16.4v5.2m-2.6-2.6h5.2" stroke="#2F6FEB" stroke-width="1.8"/></svg>)";
    case Symbol::network:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M12 4.5 4.5 18h15z" fill="none" stroke="#2F6FEB" stroke-width="1.6" stroke-dasharray="2.2 1.8"/><circle cx="12" cy="4.5" r="3.2" fill="#2F6FEB"/><circle cx="4.5" cy="18" r="3.2" fill="#2F6FEB"/><circle cx="19.5" cy="18" r="3.2" fill="#2F6FEB"/></svg>)";
    case Symbol::peopleGear:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="8" cy="7" r="3.6" fill="#2F6FEB"/><path d="M1 19c0-3.9 3.1-6.4 7-6.4 2 0 3.7.6 5 1.7-.6 1.2-.9 2.5-.7 4.7z" fill="#2F6FEB"/><circle cx="15.5" cy="6" r="2.8" fill="#2F6FEB"/><circle cx="18.5" cy="17.5" r="4.6" fill="#2F6FEB"/><circle cx="18.5" cy="17.5" r="1.7" fill="#fff"/><path d="M18.5 11.4v1.8m0 8.6v1.8m6-6.1h-1.8m-8.4 0h-1.8" stroke="#2F6FEB" stroke-width="1.8"/></svg>)";
    case Symbol::card:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="1.5" y="4.5" width="21" height="15" rx="2.5" fill="#2F6FEB"/><rect x="1.5" y="8" width="21" height="3" fill="#fff"/><rect x="4.5" y="14.5" width="6" height="2" rx="1" fill="#fff"/></svg>)";
    case Symbol::devicePair:
      return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="1.5" y="4" width="14" height="10" rx="1.5" fill="#2F6FEB"/><path d="M0.5 16h16v1.2a1 1 0 0 1-1 1h-14a1 1 0 0 1-1-1z" fill="#2F6FEB"/><rect x="17" y="7" width="6" height="12" rx="1.3" fill="none" stroke="#2F6FEB" stroke-width="1.6"/></svg>)";
  }
  // Reached only for a value outside the enum; the empty drawing leaves the pixmap transparent.
  return {};
}

}  // namespace

QPixmap symbol(Symbol s, int px, qreal dpr) {
  QSvgRenderer r(svgOf(s));
  // The pixmap is made in real pixels: 28 at a ratio of 2.0 gives 56 by 56, which is laid out as
  // 28 once the ratio is set below. Setting it after the drawing keeps the painter working in
  // plain pixels.
  QPixmap pm(QSize(px, px) * dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  r.render(&p);
  // The painter has to let go of the pixmap before it is changed and returned.
  p.end();
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QWidget* header(Symbol s, const QString& title, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* icon = new QLabel(w);
  icon->setPixmap(symbol(s, 28));
  auto* text = new QLabel(title, w);
  text->setObjectName("title");
  QFont f = text->font();
  f.setPointSizeF(f.pointSizeF() * 1.55);
  f.setWeight(QFont::DemiBold);
  text->setFont(f);
  row->addStretch();
  row->addWidget(icon);
  row->addWidget(text);
  row->addStretch();
  return w;
}

// The grid comes without a parent; the caller has to install it in a widget or another layout,
// which then owns it.
QGridLayout* formGrid() {
  auto* g = new QGridLayout;
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(10);
  g->setVerticalSpacing(8);
  g->setColumnMinimumWidth(0, kLabelWidth);
  g->setColumnStretch(1, 1);
  return g;
}

QLabel* addRow(QGridLayout* grid, const QString& label, QWidget* field) {
  auto* l = new QLabel(label);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  l->setMinimumWidth(kLabelWidth);  // grows for a longer translation rather than clipping it
  l->setWordWrap(false);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, ui::secondaryText(field));
  l->setPalette(p);
  l->setBuddy(field);
  // Read once for both cells, because adding the label raises the count: with 3 rows, label and
  // field both go to row 3, while a second reading would put the field in row 4.
  const int r = grid->rowCount();
  grid->addWidget(l, r, 0);
  grid->addWidget(field, r, 1);
  return l;
}

void addDivider(QGridLayout* grid) {
  // Spans both columns, which is also how alignWithFields() knows to leave it out.
  grid->addWidget(ui::hairline(), grid->rowCount(), 0, 1, 2);
}

QLineEdit* lineEdit(const QString& objectName, const QString& placeholder, QWidget* parent,
                    bool secret) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(objectName);
  e->setPlaceholderText(placeholder);
  e->setClearButtonEnabled(false);
  e->setMinimumHeight(26);
  if (secret) e->setEchoMode(QLineEdit::Password);
  return e;
}

// The 10 is the horizontal spacing set in formGrid(), so the two must change together.
int fieldIndent() { return kLabelWidth + 10; }

// Measures the labels present now, so a longer label added later does not move the lines. With a
// widest label of 112 and a spacing of 10 the lines start at 122; with only short labels, at 80 +
// 10 = 90.
void alignWithFields(const QGridLayout* grid, const QList<QWidget*>& lines) {
  int labels = kLabelWidth;
  for (int i = 0; i < grid->count(); ++i) {
    int row, column, rowSpan, columnSpan;
    grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
    QWidget* w = grid->itemAt(i)->widget();
    // Nested layouts have no widget and dividers span two columns; neither says how wide the
    // labels are.
    if (w && column == 0 && columnSpan == 1) labels = std::max(labels, w->sizeHint().width());
  }
  for (QWidget* line : lines) {
    QMargins m = line->contentsMargins();
    m.setLeft(labels + grid->horizontalSpacing());
    line->setContentsMargins(m);
  }
}

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
  setVisible(false);
}

void BusyIndicator::setBusy(bool on) {
  setVisible(on);
  // A timer id of 0 means none is running. The test keeps a repeated setBusy(true) from starting a
  // second timer whose id would replace the first, leaving that one impossible to stop.
  if (on && !timer_) timer_ = startTimer(80);
  if (!on && timer_) {
    killTimer(timer_);
    timer_ = 0;
  }
}

void BusyIndicator::timerEvent(QTimerEvent*) {
  // Eight steps of 80 ms make one turn in 640 ms.
  frame_ = (frame_ + 1) % 8;
  update();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 8; ++i) {
    QColor c = palette().color(QPalette::WindowText);
    // The 8 added keeps the remainder from going negative. In frame 3, spoke 3 gives 0 and is
    // faintest at 0.15, while spoke 2 gives 7 and is strongest at about 0.89; the bright spoke
    // moves on by one with each frame.
    c.setAlphaF(0.15f + 0.85f * ((i + 8 - frame_) % 8) / 8.0f);
    p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
    // Each spoke is drawn upwards from the centre and the painter then turned by 45 degrees, so
    // eight make the circle. The outer end at 6.5 plus half the pen's width stays inside the 8
    // from centre to edge.
    p.drawLine(QPointF(0, -3.5), QPointF(0, -6.5));
    p.rotate(45);
  }
}

void closeOwnWindow(QWidget* view) {
  if (QWidget* w = view->window()) w->close();
}

}  // namespace AccountForm
