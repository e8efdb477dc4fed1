/*
 * Setting a line and resizing both run the same fit, which starts again from the base font, so
 * shrunken text grows back when there is room.
 */
#include "app/monitor/FittedLine.h"

#include <QFontMetrics>
#include <algorithm>

FittedLine::FittedLine(QFont font, QWidget* parent) : QLabel(parent), base_(std::move(font)) {
  setTextFormat(Qt::PlainText);
  setFont(base_);
  // A long line is cut, never widening its parent.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void FittedLine::setLine(const QString& line) {
  line_ = line;
  fit();
}

void FittedLine::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  fit();
}

void FittedLine::fit() {
  const int room = std::max(contentsRect().width(), 1);
  QFont f = base_;
  const int px = base_.pixelSize() > 0 ? base_.pixelSize() : 10;
  // At 11 px the floor is (88 + 9) / 10 = 9, so 10 and 9 are tried.
  for (int size = px - 1;
       size >= (px * 8 + 9) / 10 && QFontMetrics(f).horizontalAdvance(line_) > room; --size)
    f.setPixelSize(size);
  setFont(f);
  QLabel::setText(QFontMetrics(f).elidedText(line_, Qt::ElideRight, room));
}
