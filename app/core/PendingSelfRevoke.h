// A self-revocation waiting to be delivered: the public key being revoked and its signature.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

struct PendingSelfRevoke {
  QString pubKey;  // 64 lower-case hex characters
  QString sig;     // standard Base64 of the Ed25519 signature

  bool operator==(const PendingSelfRevoke&) const = default;

  // Keys "pubKey" and "sig", both strings; none otherwise.
  static std::optional<PendingSelfRevoke> fromJson(const QJsonObject& o);
  QJsonObject toJson() const;
};
