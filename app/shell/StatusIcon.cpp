#include "app/shell/StatusIcon.h"

#include <QPainter>

#include "app/shell/StatusMenuView.h"

namespace StatusIcon {

std::optional<QColor> stateColor(const TunnelState& state, bool noInternet,
                                 bool serverNotAnswering) {
  const QColor orange(255, 149, 0), green(40, 205, 65), red(255, 59, 48);
  switch (state.kind()) {
    case TunnelState::Kind::disconnected:
      return std::nullopt;
    case TunnelState::Kind::connecting:
      return orange;
    case TunnelState::Kind::connected:
      return noInternet || serverNotAnswering ? orange : green;
    case TunnelState::Kind::failed:
      return red;
  }
  return std::nullopt;
}

QColor dotColor(UpdateChecker::Urgency urgency, bool dark) {
  switch (urgency) {
    case UpdateChecker::Urgency::warn:
      return QColor(255, 149, 0);
    case UpdateChecker::Urgency::critical:
      return QColor(255, 59, 48);
    default:
      return StatusMenuView::tintColor(MenuTint::accent, dark);
  }
}

QColor plainColor() { return QColor(235, 235, 235); }

double dotDiameter(double w) { return std::max(0.42 * w, 5.0); }

QImage render(int size, const std::optional<QColor>& color, const QColor& plain,
              const std::optional<QColor>& dot, bool alert) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  const QColor c = color.value_or(plain);
  const QPainterPath shield = StatusMenuView::shieldOutline();
  // A dark rim under the shield's edge: the plain look is light for dark panels, and the rim
  // keeps it (and the pale state colours) readable where the panel is light. The tray is another
  // program's window, so its colour cannot be asked for.
  p.strokePath(shield, QPen(QColor(0, 0, 0, 210), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.fillPath(shield, c);
  // The lock, cut out of the shield.
  p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  p.setPen(QPen(Qt::black, 2.4));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(12, 9, 8, 9), 0, 180 * 16);
  p.drawLine(QPointF(12, 13.5), QPointF(12, 15));
  p.drawLine(QPointF(20, 13.5), QPointF(20, 15));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRoundedRect(QRectF(10.5, 15, 11, 8.5), 1.5, 1.5);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (alert) {
    // Lower right, clear of the update dot: a red disc, ringed in white, with a white "!".
    const QRectF r(32 - 15, 32 - 15, 15, 15);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(r.adjusted(-1, -1, 1, 1));
    p.setBrush(QColor(255, 59, 48));
    p.drawEllipse(r);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(r.center().x() - 1.25, r.top() + 3, 2.5, 6), 1, 1);
    p.drawEllipse(QRectF(r.center().x() - 1.4, r.bottom() - 4.6, 2.8, 2.8));
  }
  if (dot) {
    const double d = dotDiameter(32);
    const QRectF r(32 - d, 0, d, d);
    p.setBrush(Qt::white);
    p.drawEllipse(r.adjusted(-1, -1, 1, 1));
    p.setBrush(*dot);
    p.drawEllipse(r);
  }
  return img;
}

}  // namespace StatusIcon
