// A text as a QR code image (ISO/IEC 18004, error correction level M, the text's UTF-8 bytes),
// scaled uniformly to a square of the asked size. Draw it without smoothing to keep the
// module edges sharp.
#pragma once

#include <QImage>
#include <QString>
#include <optional>

namespace QRCode {

// None when no QR symbol can hold the text (or sizePx is below 1).
std::optional<QImage> image(const QString& text, double sizePx);

}  // namespace QRCode
