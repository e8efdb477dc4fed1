/*
 * Draws the chat's message bubbles and the three bouncing dots, both over one shared outline and,
 * for the assistant, one shared fill. A message is measured first, which fixes the widget's size,
 * and is later painted with the same wrapping rules so that the lines break where they were
 * measured. Movement comes from a ticker that asks for repaints; paintEvent works out the current
 * position from the time elapsed since a stored start, so a late or lost tick does not shift the
 * animation.
 */
#include "app/monitor/ChatBubbles.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>
#include <algorithm>

#include "app/ui/NorvaneStyle.h"
#include "app/monitor/ChartGeometry.h"

// The assistant's fill, kept apart from the window behind it: where the system's control
// background is the window's own grey, the text background is used, with a hairline edge.
void paintAssistantBubble(QPainter& p, const QPainterPath& shape, const QPalette& pal) {
  QColor fill = NorvaneStyle::Palette::assistantBubble();
  // Lightness runs from 0 to 255, so a difference under 12 is too faint to set the bubble off from
  // the window.
  const bool blends = std::abs(fill.lightness() - pal.color(QPalette::Window).lightness()) < 12;
  if (blends) fill = pal.color(QPalette::Base);
  p.fillPath(shape, fill);
  if (blends) {
    QColor edge = pal.color(QPalette::Mid);
    edge.setAlphaF(0.45);
    p.strokePath(shape, QPen(edge, 1));
  }
}

QPainterPath chatBubbleShape(const QRectF& r, bool isUser) {
  // bl and br are the radii of the bottom left and bottom right corners. The curves use the
  // rectangle's own corner as their control point.
  const double big = 16, bl = isUser ? 16 : 4, br = isUser ? 4 : 16;
  QPainterPath p;
  p.moveTo(r.left() + big, r.top());
  p.lineTo(r.right() - big, r.top());
  p.quadTo(r.right(), r.top(), r.right(), r.top() + big);
  p.lineTo(r.right(), r.bottom() - br);
  p.quadTo(r.right(), r.bottom(), r.right() - br, r.bottom());
  p.lineTo(r.left() + bl, r.bottom());
  p.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bl);
  p.lineTo(r.left(), r.top() + big);
  p.quadTo(r.left(), r.top(), r.left() + big, r.top());
  p.closeSubpath();
  return p;
}

ChatBubble::ChatBubble(const QString& text, bool isUser, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), isUser_(isUser), text_(text), ticker_(scheduler, [this] {
        // The update after the stop is needed: it paints the last frame, fully opaque and at rest.
        if (ticker_.now() - appearStart_ >= kAppearMs) ticker_.stop();
        update();
      }) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setMaxTextWidth(260);
}

namespace {

// Between words, and inside a word too long for a line (a pasted link) anywhere: no text is
// ever wider than its bubble.
QTextOption wrapping() {
  QTextOption o(Qt::AlignLeft);
  o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return o;
}

QSize measure(QString text, const QFont& font, int width) {
  // QTextLayout does not break lines at a newline character, but it does at a line separator. The
  // text is a copy, so the caller's stays as it was.
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font);
  layout.setTextOption(wrapping());
  qreal height = 0, widest = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, height));
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  return {int(std::ceil(std::min<qreal>(widest, width))), int(std::ceil(height))};
}

}  // namespace

void ChatBubble::setMaxTextWidth(int w) {
  // A short message keeps its own width; a long one wraps at w. The text is drawn as plain
  // text: what the service sends is shown, never interpreted.
  textRect_ = QRect(QPoint(0, 0), measure(text_, font(), std::max(w, 40)));
  // The text has 12 at each side and 8 above and below; the extra 1 is the spare width that
  // paintEvent also gives the text. A text of 100 by 15 makes a widget of 125 by 31.
  setFixedSize(textRect_.width() + 24 + 1, textRect_.height() + 16);
}

void ChatBubble::appear() {
  appearStart_ = ticker_.now();
  ticker_.start();
}

void ChatBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = std::clamp(double(ticker_.now() - appearStart_) / kAppearMs, 0.0, 1.0);
  // One value drives both the fade and the rise. After 175 ms t is 0.5 and k 0.875, so 1.25 of the
  // 10 pixels remain. Before appear() is called the start lies 350 ms below zero, which gives a
  // finished bubble.
  const double k = ChartGeometry::easeOut(t);
  p.setOpacity(k);
  p.translate(0, (1 - k) * 10);
  const QPainterPath shape =
      chatBubbleShape(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), isUser_);
  if (isUser_)
    p.fillPath(shape, NorvaneStyle::Palette::accent());
  else
    paintAssistantBubble(p, shape, palette());
  p.setPen(isUser_ ? NorvaneStyle::Palette::onAccent() : palette().color(QPalette::WindowText));
  p.drawText(QRectF(12, 8, textRect_.width() + 1, textRect_.height()), text_, wrapping());
}

TypingIndicatorView::TypingIndicatorView(Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), ticker_(scheduler, [this] { update(); }) {
  setFixedSize(sizeHint());
}

// The bounce starts from its first frame at each showing, and the ticker runs just while the dots
// can be seen.
void TypingIndicatorView::showEvent(QShowEvent*) {
  start_ = ticker_.now();
  ticker_.start();
}

void TypingIndicatorView::hideEvent(QHideEvent*) { ticker_.stop(); }

void TypingIndicatorView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bubble(0.5, 5.5, width() - 1, height() - 6);
  paintAssistantBubble(p, chatBubbleShape(bubble, false), palette());
  p.setPen(Qt::NoPen);
  p.setBrush(NorvaneStyle::Palette::accentTeal());
  const qint64 t = ticker_.now() - start_;
  for (int i = 0; i < 3; ++i) {
    // A dot rises for 600 ms and falls for 600 ms, each starting 150 ms after the one before and
    // resting until then. At t 450 the dots are at 0.75, 0.5 and 0.25 of the rise, which the
    // easing turns into lifts of about 4.7, 2.5 and 0.3.
    const qint64 local = std::max<qint64>(0, t - i * kStaggerMs) % (2 * kBounceMs);
    const double half =
        local < kBounceMs ? double(local) / kBounceMs : double(2 * kBounceMs - local) / kBounceMs;
    const double lift = 5 * ChartGeometry::easeInOut(half);
    p.drawEllipse(QRectF(12 + i * 13, bubble.top() + 12 - lift, 8, 8));
  }
}
