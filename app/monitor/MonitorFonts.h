// Fonts of the monitor's views in pixel sizes, so the compact panel keeps its proportions
// whatever point size and screen resolution the desktop uses.
#pragma once

#include <QFont>
#include <QFontDatabase>

namespace MonitorFonts {
inline QFont ui(int px, QFont::Weight weight = QFont::Normal) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}
inline QFont mono(int px, QFont::Weight weight = QFont::Normal) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}
constexpr int kCaption = 11;   // the caption style
constexpr int kCaption2 = 10;  // the smaller caption style
}  // namespace MonitorFonts
