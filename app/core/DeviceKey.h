// The device key of a device that joined through an invite: an Ed25519 key whose text form is
// 128 hex characters, the 32-byte seed followed by the 32-byte public key.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "app/core/Hex.h"
#include "common/devicesign.h"

class DeviceKey {
 public:
  // A new random key; none only when the system's random source fails.
  static std::optional<DeviceKey> generate();
  // Strict: hexDecoded() errors pass through; anything but 64 bytes fails with ("DeviceKey", 1,
  // "expected 64-byte Ed25519 private key, got N"). Only the seed is used: a public half that
  // does not match it is not an error.
  static std::optional<DeviceKey> fromPrivateHex(const QString& text, AppError* error = nullptr);

  QString exportPrivateHex() const;
  QByteArray publicKey() const;
  // Ed25519 signature of message; none if signing fails.
  std::optional<QByteArray> signature(const QByteArray& message) const;

 private:
  explicit DeviceKey(const nv::devicesign::KeyPair& k) : priv_(k) {}
  nv::devicesign::KeyPair priv_;
};
