// Hex texts of byte buffers, and the error record the key readers report.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// An error in a domain with a code, as the key readers report it; description is user-facing.
struct AppError {
  QString domain;
  int code = 0;
  QString description;
};

// Each byte as two lower-case hex digits, no separator.
QString hexEncoded(const QByteArray& bytes);
// The strict reader: no trimming; an odd length fails with ("DeviceKey", 2, "invalid hex: odd
// length"), a pair that is not hex with ("DeviceKey", 2, "invalid hex"). "" gives no bytes.
std::optional<QByteArray> hexDecoded(const QString& text, AppError* error = nullptr);
