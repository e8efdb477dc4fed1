/*
 * Wraps an Ed25519 key pair for creating, importing, exporting and signing. Both factories return
 * an object only once a pair exists, so the other methods need no check for a missing key.
 */
#include "app/core/DeviceKey.h"

std::optional<DeviceKey> DeviceKey::generate() {
  auto kp = nv::devicesign::GenerateKey();
  if (!kp) return std::nullopt;
  return DeviceKey(*kp);
}

std::optional<DeviceKey> DeviceKey::fromPrivateHex(const QString& text, AppError* error) {
  auto bytes = hexDecoded(text, error);
  if (!bytes) return std::nullopt;
  // 128 hex characters decode to these 64 bytes; a bare 32-byte seed is refused.
  if (bytes->size() != 64) {
    if (error) {
      *error = {QStringLiteral("DeviceKey"), 1,
                QStringLiteral("expected 64-byte Ed25519 private key, got %1").arg(bytes->size())};
    }
    return std::nullopt;
  }
  auto kp = nv::devicesign::KeyFromSeed(reinterpret_cast<const uint8_t*>(bytes->constData()));
  // Clears the decoded private key after KeyFromSeed() has read it and before either return below.
  bytes->fill('\0');
  if (!kp) {
    if (error) *error = {QStringLiteral("DeviceKey"), 1, QStringLiteral("invalid Ed25519 key")};
    return std::nullopt;
  }
  return DeviceKey(*kp);
}

QString DeviceKey::exportPrivateHex() const {
  return QString::fromStdString(nv::devicesign::ExportHex(priv_));
}

QByteArray DeviceKey::publicKey() const {
  return QByteArray(reinterpret_cast<const char*>(priv_.pub.data()), priv_.pub.size());
}

std::optional<QByteArray> DeviceKey::signature(const QByteArray& message) const {
  // The explicit length lets a message contain zero bytes.
  auto sig = nv::devicesign::Sign(priv_, std::string_view(message.constData(), message.size()));
  if (!sig) return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(sig->data()), sig->size());
}
