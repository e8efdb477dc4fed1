/*
 * Lays out a row in which only the title gives up width, and shortens names for use inside other
 * text.
 */
#include "app/ui/ListRow.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBoundaryFinder>

#include "app/ui/ElidedLabel.h"

namespace ui {

ListRow::ListRow(const QString& title, QWidget* parent) : QWidget(parent) {
  line_ = new QHBoxLayout(this);
  line_->setContentsMargins(0, 0, 0, 0);
  line_->setSpacing(6);
  title_ = new ElidedLabel(title, this);
  title_->setObjectName(QStringLiteral("title"));
  line_->addWidget(title_, 1);
}

QPushButton* ListRow::addButton(QPushButton* b) {
  b->setParent(this);
  // Fixed holds the button at its hinted width, so a narrow row takes the missing space from the
  // title.
  b->setSizePolicy(QSizePolicy::Fixed, b->sizePolicy().verticalPolicy());
  line_->addWidget(b);
  return b;
}

QString shortName(const QString& name, int max) {
  QString flat = name.simplified();
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, flat);
  int count = 0;
  qsizetype cut = -1;
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
    // With max 2, "abc" sets cut at the second boundary and returns "ab…" at the third; "ab" runs
    // out first and comes back whole.
    if (++count == max) cut = at;
    if (count > max) return flat.left(cut) + QChar(0x2026);
  }
  return flat;
}

}  // namespace ui
