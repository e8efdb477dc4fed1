// The records of the bypass-profile synchronisation with the account: the device's book of
// profiles as sent, and the service's merged answer.
//
// Reading is strict: a missing required member or a value of the wrong type fails the whole
// read; unknown keys are ignored; optional members are left out when absent.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QStringList>
#include <optional>

#include "app/core/BypassBaseList.h"

struct BypassSyncField {
  QStringList values;
  qint64 at = 0;  // Unix milliseconds

  bool operator==(const BypassSyncField&) const = default;
  static std::optional<BypassSyncField> fromJson(const QJsonValue& v);
  QJsonObject toJson() const;
};

struct BypassSyncProfile {
  std::optional<BypassSyncField> domains;
  std::optional<BypassSyncField> apps;  // kept by the service; never sent from here
  std::optional<qint64> deletedAt;      // "deleted_at"

  bool operator==(const BypassSyncProfile&) const = default;
  static std::optional<BypassSyncProfile> fromJson(const QJsonValue& v);
  QJsonObject toJson() const;
};

using BypassSyncBook = QMap<QString, BypassSyncProfile>;

struct BypassSyncBody {
  BypassSyncBook profiles;

  bool operator==(const BypassSyncBody&) const = default;
  QByteArray toJson() const;
  static std::optional<BypassSyncBody> fromJson(const QByteArray& json);
};

struct BypassSyncAnswer {
  BypassSyncBook profiles;
  std::optional<QList<BypassBaseList>> base;
  std::optional<QString> country;
  std::optional<bool> canEditBase;
  std::optional<QMap<QString, QMap<QString, QStringList>>> suggested;

  bool operator==(const BypassSyncAnswer&) const = default;
  static std::optional<BypassSyncAnswer> fromJson(const QByteArray& json);
  QByteArray toJson() const;
};

// A JSON integer that fits a signed 64-bit value exactly; none for fractions, texts and the
// like. QJsonValue keeps large integers as 64-bit, so millisecond times survive.
std::optional<qint64> int64FromJson(const QJsonValue& v);
