#include "app/monitor/RateLabel.h"

#include <QFontDatabase>
#include <QPainter>

#include "app/monitor/MonitorFonts.h"

RateLabel::RateLabel(Direction d, QColor color, QWidget* parent)
    : QWidget(parent), dir_(d), color_(std::move(color)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont RateLabel::figureFont() const { return MonitorFonts::mono(12, QFont::Medium); }

void RateLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  update();
}

QSize RateLabel::sizeHint() const {
  const QFontMetrics fm(figureFont());
  const int icon = fm.height();
  // "1024.0 KB/s" is the widest figure the formats make.
  return {icon + 4 + fm.horizontalAdvance(QStringLiteral("1024.0 KB/s")), fm.height() + 2};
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
  const double s = d * 0.26, sign = dir_ == Direction::down ? 1 : -1;
  QPen arrow(color_, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(arrow);
  p.drawLine(QPointF(c.x(), c.y() - sign * s * 1.2), QPointF(c.x(), c.y() + sign * s * 1.2));
  p.drawLine(QPointF(c.x() - s, c.y() + sign * s * 0.2), QPointF(c.x(), c.y() + sign * s * 1.2));
  p.drawLine(QPointF(c.x() + s, c.y() + sign * s * 0.2), QPointF(c.x(), c.y() + sign * s * 1.2));
  p.setFont(figureFont());
  p.setPen(color_);
  p.drawText(QRectF(circle.right() + 4, 0, textW + 2, height()), Qt::AlignLeft | Qt::AlignVCenter,
             text_);
}
