// The colours and fonts every window shares. Created on first use.
#pragma once

#include <QColor>
#include <QFont>

namespace NorvaneStyle {

namespace Palette {
// The two appearances a dynamic colour resolves against.
enum class Appearance { light, dark };

QColor accent();           // sRGB 91, 63, 224
QColor accentTeal();       // sRGB 45, 212, 191
QColor onAccent();         // white
QColor error();            // the system red
QColor assistantBubble();  // the system control background
QColor chartBg();          // sRGB 18, 20, 31
QColor chartBox();         // sRGB 30, 33, 48
QColor chartIn();          // sRGB 76, 175, 125
QColor chartOut();         // sRGB 79, 139, 255
QColor chartTitle();       // sRGB 232, 234, 246
QColor chartLabel();       // sRGB 154, 160, 184
// Dynamic: resolved when drawn, against the current appearance (currentAppearance()).
QColor trafficIn(Appearance a);
QColor trafficOut(Appearance a);
QColor trafficIn();
QColor trafficOut();
// Dark when the application palette's window colour is dark; light otherwise (also when no
// application runs).
Appearance currentAppearance();
}  // namespace Palette

namespace Font {
QFont caption();        // the system's small caption text
QFont primaryButton();  // the body text, semibold
}  // namespace Font

}  // namespace NorvaneStyle
