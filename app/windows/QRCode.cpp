#include "app/windows/QRCode.h"

#include <qrencode.h>

#include <QPainter>
#include <cmath>

namespace QRCode {

std::optional<QImage> image(const QString& text, double sizePx) {
  const int side = static_cast<int>(std::lround(sizePx));
  if (side < 1) return std::nullopt;
  const QByteArray bytes = text.toUtf8();
  // 8-bit mode over the bytes as they are: no conversion, and a NUL cannot cut the text.
  QRcode* code = QRcode_encodeData(
      bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  // The symbol with a quiet zone of four modules on every side, one pixel per module.
  constexpr int kQuiet = 4;
  const int n = code->width, total = n + 2 * kQuiet;
  QImage symbol(total, total, QImage::Format_Grayscale8);
  symbol.fill(255);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (code->data[y * n + x] & 1) symbol.setPixel(x + kQuiet, y + kQuiet, qRgb(0, 0, 0));
    }
  }
  QRcode_free(code);
  // One factor for both axes, not rounded to a whole number; nearest neighbour, no smoothing.
  QImage out(side, side, QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const double scale = sizePx / total;
  p.scale(scale, scale);
  p.drawImage(0, 0, symbol);
  p.end();
  return out;
}

}  // namespace QRCode
