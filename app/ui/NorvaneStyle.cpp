/*
 * Supplies shared colours and fonts through functions that keep no state. Most colours are
 * constants, while the traffic colours without an argument read the application palette on each
 * call, so a caller that stored one must ask again after the palette changes.
 */
#include "app/ui/NorvaneStyle.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

namespace NorvaneStyle {
namespace Palette {

QColor accent() { return QColor(91, 63, 224); }
QColor accentTeal() { return QColor(45, 212, 191); }
QColor onAccent() { return QColor(255, 255, 255); }
QColor error() { return QColor(255, 59, 48); }
QColor assistantBubble() {
  // The cast gives null both without an application and with a plain QCoreApplication, which has
  // no palette; a fixed light grey stands in then.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance())
             ? QGuiApplication::palette().color(QPalette::Button)
             : QColor(236, 236, 236);
}
QColor chartBg() { return QColor(18, 20, 31); }
QColor chartBox() { return QColor(30, 33, 48); }
QColor chartIn() { return QColor(76, 175, 125); }
QColor chartOut() { return QColor(79, 139, 255); }
QColor chartTitle() { return QColor(232, 234, 246); }
QColor chartLabel() { return QColor(154, 160, 184); }

QColor trafficIn(Appearance a) {
  return a == Appearance::dark ? QColor(61, 220, 132) : QColor(30, 142, 82);
}
QColor trafficOut(Appearance a) {
  return a == Appearance::dark ? QColor(111, 168, 255) : QColor(46, 111, 216);
}
QColor trafficIn() { return trafficIn(currentAppearance()); }
QColor trafficOut() { return trafficOut(currentAppearance()); }

Appearance currentAppearance() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return Appearance::light;
  QColor window = QGuiApplication::palette().color(QPalette::Window);
  // Lightness runs from 0 to 255: 127 is still dark, 128 already light.
  return window.lightness() < 128 ? Appearance::dark : Appearance::light;
}

}  // namespace Palette

namespace Font {

// Both fonts start from a platform font, so a QGuiApplication must exist before either is asked
// for.
QFont caption() { return QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont); }

QFont primaryButton() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setWeight(QFont::DemiBold);
  return f;
}

}  // namespace Font
}  // namespace NorvaneStyle
