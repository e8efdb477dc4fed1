// The few symbols the tool windows show, drawn with QPainter so they look the same on every
// desktop (no icon theme or symbol font is assumed).
#pragma once

#include <QColor>
#include <QPixmap>

namespace MonitorIcons {
enum class Symbol { warning, branch, chat };
// A square pixmap of side points, sharp at the given device pixel ratio.
QPixmap pixmap(Symbol s, const QColor& color, int side, qreal dpr = 2.0);
}  // namespace MonitorIcons
