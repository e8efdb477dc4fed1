#include "app/ui/ElidedLabel.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

namespace ui {

namespace {
// Line breaks and tabs would draw as boxes or stretch the line: one line shows them as spaces.
QString oneLine(QString s) {
  for (QChar& c : s)
    if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      c = u' ';
  return s;
}
}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(parent), mode_(mode) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  updateTip();
  updateGeometry();
}

QString ElidedLabel::shownText() const {
  const int room = contentsRect().width() - 2 * margin();
  return fontMetrics().elidedText(oneLine(text()), mode_, std::max(room, 0));
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const QFontMetrics fm = fontMetrics();
  return QSize(fm.horizontalAdvance(oneLine(text())) + m.left() + m.right() + 2 * margin() + 1,
               fm.height() + m.top() + m.bottom() + 2 * margin());
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for a letter or two and the ellipsis: enough to see that something is there.
  const QMargins m = contentsMargins();
  const QFontMetrics fm = fontMetrics();
  const int least = fm.horizontalAdvance(QStringLiteral("W…")) + m.left() + m.right() + 2 * margin();
  return QSize(std::min(least, sizeHint().width()), sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOption opt;
  opt.initFrom(this);
  const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const QString shown = shownText();
  // Right-to-left text reads from the right edge when it is the whole label.
  Qt::Alignment a = alignment();
  if (shown.isRightToLeft() && !(a & (Qt::AlignHCenter | Qt::AlignRight)))
    a = (a & ~Qt::AlignHorizontal_Mask) | Qt::AlignRight;
  style()->drawItemText(&p, r, int(a), opt.palette, isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  updateTip();
}

void ElidedLabel::updateTip() { setToolTip(isElided() ? text() : QString()); }

}  // namespace ui
