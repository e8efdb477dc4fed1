/*
 * Paints one direction's rate as a circled arrow with its figure and animates the change between
 * two texts. setText() keeps the old text and stamps the start of the roll; the ticker then asks
 * for repaints, while paintEvent() works out the progress from the clock, so a late tick skips
 * ahead instead of slowing the roll. The circle's size and the margins are worked out in both
 * paintEvent() and drawFigure() and must be changed together.
 */
#include "app/monitor/RateLabel.h"

#include <QFontDatabase>
#include <QPainter>
#include <algorithm>

#include "app/monitor/BandwidthPanelModel.h"
#include "app/monitor/MonitorFonts.h"

RateLabel::RateLabel(Direction d, QColor color, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), dir_(d), color_(std::move(color)), ticker_(scheduler, [this] {
        // The repaint follows even when the ticker stops, so the last frame shows the new figure
        // at rest.
        if (ticker_.now() - rollStart_ >= kRollMs) ticker_.stop();
        update();
      }) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont RateLabel::figureFont() const { return MonitorFonts::mono(12, QFont::Medium); }

void RateLabel::setText(const QString& text) {
  // An unchanged figure must not restart the roll.
  if (text_ == text) return;
  previous_ = text_;
  text_ = text;
  rollStart_ = ticker_.now();
  // The first text, or one set while hidden, has no roll to show. A text set during a roll
  // restarts it from the text that was rolling in.
  if (isVisible() && !previous_.isEmpty()) ticker_.start();
  update();
}

QSize RateLabel::sizeHint() const {
  const QFontMetrics fm(figureFont());
  const int icon = fm.height();
  // The widest figure the formats make, in the language shown: "1024.0 KB/s" or "1024.0 MB/s".
  int widest = 0;
  for (double x : {1048575.0, 1073741823.0})
    widest = std::max(widest, fm.horizontalAdvance(BandwidthPanel::formatRate(x)));
  return {icon + 4 + widest, fm.height() + 2};
}

void RateLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics fm(figureFont());
  const double d = fm.height() - 3;
  // The received figure grows from the leading edge, the sent one from the trailing edge; the
  // arrow stays next to its figure.
  const double textW = fm.horizontalAdvance(text_);
  const double iconX = dir_ == Direction::down ? 0.75 : width() - textW - 4 - d - 0.75;
  const QRectF circle(iconX, (height() - d) / 2, d, d);
  p.setPen(QPen(color_, 1.3));
  p.drawEllipse(circle);
  const QPointF c = circle.center();
  // y grows downwards, so sign 1 puts the arrow's head at the bottom and -1 at the top.
  const double s = d * 0.26, sign = dir_ == Direction::down ? 1 : -1;
  QPen arrow(color_, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(arrow);
  p.drawLine(QPointF(c.x(), c.y() - sign * s * 1.2), QPointF(c.x(), c.y() + sign * s * 1.2));
  p.drawLine(QPointF(c.x() - s, c.y() + sign * s * 0.2), QPointF(c.x(), c.y() + sign * s * 1.2));
  p.drawLine(QPointF(c.x() + s, c.y() + sign * s * 0.2), QPointF(c.x(), c.y() + sign * s * 1.2));
  const double t = std::clamp(double(ticker_.now() - rollStart_) / kRollMs, 0.0, 1.0);
  if (t >= 1 || previous_.isEmpty()) {
    drawFigure(p, text_, 0, 1);
    return;
  }
  // Halfway, t = 0.5 gives k = 0.875: the old figure is 87.5% of the height up at opacity 0.125,
  // the new one 12.5% below its place at 0.875.
  const double k = 1 - (1 - t) * (1 - t) * (1 - t);  // ease-out
  p.setClipRect(rect());
  drawFigure(p, previous_, -k * height(), 1 - k);
  drawFigure(p, text_, (1 - k) * height(), k);
}

void RateLabel::drawFigure(QPainter& p, const QString& text, double dy, double opacity) {
  const QFontMetrics fm(figureFont());
  const double d = fm.height() - 3;
  const double textW = fm.horizontalAdvance(text);
  // 4.75 is the circle's 0.75 margin plus the gap of 4 that paintEvent() leaves.
  const double left = dir_ == Direction::down ? d + 4.75 : width() - textW - 0.75;
  p.setOpacity(opacity);
  p.setFont(figureFont());
  p.setPen(color_);
  p.drawText(QRectF(left, dy, textW + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
  p.setOpacity(1);
}
