/*
 * Builds a framed column of rows, and a ready-made message card on top of it. Rows given as
 * layouts are first wrapped in a widget, so all rows enter the column through one method, which
 * also puts in the separators. The row count decides whether a separator is due, so emptying the
 * card resets it.
 */
#include "app/ui/Card.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Buttons.h"
#include "app/ui/Text.h"

namespace ui {

Card::Card(QWidget* parent) : QFrame(parent), layout_(new QVBoxLayout(this)) {
  setObjectName("card");
  // The id selector keeps the border and background off the rows, which inherit this style sheet.
  setStyleSheet(QStringLiteral("#card { background: palette(base); border: 1px solid "
                               "rgba(0,0,0,0.09); border-radius: 8px; }"));
  layout_->setContentsMargins(0, 2, 0, 2);
  layout_->setSpacing(0);
}

void Card::addRow(QWidget* row) {
  // Separators are not counted: three rows leave five widgets in the column but rows_ at 3.
  if (rows_ > 0) {
    auto* line = new QFrame(this);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(0,0,0,0.08); margin-left: 12px;"));
    layout_->addWidget(line);
  }
  row->setParent(this);
  // Rows keep their height; a scroll area around the card scrolls instead of squeezing them.
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  layout_->addWidget(row);
  ++rows_;
}

void Card::addRow(QLayout* row) { addRow(rowWidget(row)); }

void Card::clear() {
  while (QLayoutItem* it = layout_->takeAt(0)) {
    // Hidden at once: until the loop deletes it, a row would still paint under the new ones.
    if (QWidget* w = it->widget()) {
      w->hide();
      // Deferred deletion lets a button inside a row clear the card from its own click handler.
      w->deleteLater();
    }
    delete it;
  }
  rows_ = 0;
}

QFrame* hairline(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette p = line->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlphaF(0.12f);
  p.setColor(QPalette::WindowText, c);
  line->setPalette(p);
  return line;
}

QWidget* rowWidget(QLayout* content) {
  auto* w = new QWidget;
  content->setContentsMargins(12, 8, 12, 8);
  w->setLayout(content);
  return w;
}

Card* notice(const QPixmap& symbol, const QString& text, const QString& actionText,
             const QString& actionName, const std::function<void()>& onAction, QWidget* parent) {
  auto* card = new Card(parent);
  auto* col = new QVBoxLayout;
  col->setContentsMargins(20, 18, 20, 18);
  col->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(symbol);
  col->addWidget(icon, 0, Qt::AlignHCenter);
  QLabel* line = secondary(text, nullptr, false);
  line->setObjectName("notice");
  line->setAlignment(Qt::AlignCenter);
  col->addWidget(line);
  if (onAction) {
    QPushButton* act = button(actionName, actionText, nullptr);
    // With the card as context, the connection ends when the card is destroyed; the lambda holds
    // its own copy of onAction.
    QObject::connect(act, &QPushButton::clicked, card, [onAction] { onAction(); });
    col->addWidget(act, 0, Qt::AlignHCenter);
  }
  card->addRow(col);
  return card;
}

}  // namespace ui
