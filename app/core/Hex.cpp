/*
 * Converts bytes to hex text and back; the reader stops at the first fault and fills the caller's
 * error record if one was given.
 */
#include "app/core/Hex.h"

namespace {

int nibble(QChar c) {
  char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

}  // namespace

QString hexEncoded(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

std::optional<QByteArray> hexDecoded(const QString& text, AppError* error) {
  auto fail = [error](const char* what) -> std::optional<QByteArray> {
    if (error) *error = {QStringLiteral("DeviceKey"), 2, QString::fromLatin1(what)};
    return std::nullopt;
  };
  // Must come before the loop, which reads text[i + 1] unchecked.
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  QByteArray out;
  out.reserve(text.size() / 2);
  for (qsizetype i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex");
    // "4f" gives hi 4 and lo 15, so 64 + 15 = 79.
    out.append(static_cast<char>(hi << 4 | lo));
  }
  return out;
}
