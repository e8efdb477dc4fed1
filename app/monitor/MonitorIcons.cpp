#include "app/monitor/MonitorIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace MonitorIcons {

QPixmap pixmap(Symbol s, const QColor& color, int side, qreal dpr) {
  QPixmap pm(QSize(side, side) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double u = side / 24.0;  // drawn on a 24-unit grid
  p.scale(u, u);
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (s) {
    case Symbol::warning: {
      QPainterPath tri;
      tri.moveTo(12, 3);
      tri.lineTo(22, 20.5);
      tri.lineTo(2, 20.5);
      tri.closeSubpath();
      p.setPen(pen);
      p.drawPath(tri);
      p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 17.2), 1.3, 1.3);
      break;
    }
    case Symbol::branch: {
      p.setPen(pen);
      p.drawLine(QPointF(12, 22), QPointF(12, 12));
      QPainterPath left, right;
      left.moveTo(12, 12);
      left.cubicTo(12, 8, 6, 8, 6, 3);
      right.moveTo(12, 12);
      right.cubicTo(12, 8, 18, 8, 18, 3);
      p.drawPath(left);
      p.drawPath(right);
      p.drawLine(QPointF(3.5, 5.5), QPointF(6, 3));
      p.drawLine(QPointF(8.5, 5.5), QPointF(6, 3));
      p.drawLine(QPointF(15.5, 5.5), QPointF(18, 3));
      p.drawLine(QPointF(20.5, 5.5), QPointF(18, 3));
      break;
    }
    case Symbol::chat: {
      // Two overlapping speech bubbles, filled. Each tail meets its bubble's edge without
      // overlapping it, so one fill covers both once (a translucent bubble stays even) and the
      // curves stay curves (simplifying would flatten them on the 24-unit grid).
      p.setPen(Qt::NoPen);
      QColor back = color;
      back.setAlphaF(0.55);
      p.setBrush(back);
      QPainterPath b1;
      b1.setFillRule(Qt::WindingFill);
      b1.addRoundedRect(QRectF(8, 2.5, 14.5, 11), 5, 5);
      b1.moveTo(18, 13.5);
      b1.lineTo(21, 17);
      b1.lineTo(14, 13.5);
      b1.closeSubpath();
      p.drawPath(b1);
      p.setBrush(color);
      QPainterPath b2;
      b2.setFillRule(Qt::WindingFill);
      b2.addRoundedRect(QRectF(1.5, 7.5, 15, 11.5), 5, 5);
      b2.moveTo(5, 19);
      b2.lineTo(3, 22.5);
      b2.lineTo(10, 19);
      b2.closeSubpath();
      p.drawPath(b2);
      break;
    }
  }
  return pm;
}

}  // namespace MonitorIcons
