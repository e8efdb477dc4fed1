/*
 * Converts a pending revocation to and from JSON, checking types but not hex or Base64 content.
 */
#include "app/core/PendingSelfRevoke.h"

std::optional<PendingSelfRevoke> PendingSelfRevoke::fromJson(const QJsonObject& o) {
  QJsonValue pub = o.value("pubKey"), sig = o.value("sig");
  // A missing key reads as Undefined, so it fails here too.
  if (!pub.isString() || !sig.isString()) return std::nullopt;
  return PendingSelfRevoke{pub.toString(), sig.toString()};
}

QJsonObject PendingSelfRevoke::toJson() const { return {{"pubKey", pubKey}, {"sig", sig}}; }
