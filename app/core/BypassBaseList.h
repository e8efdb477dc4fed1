// A country's ready-made bypass list, as the service sends it and the configuration keeps it.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <optional>

struct BypassBaseList {
  QString country;
  QString name;
  QStringList domains;
  std::optional<QStringList> apps;  // carried, never used on this device

  bool operator==(const BypassBaseList& o) const = default;

  // The profile this list belongs to: the active profile when it carries the list's name or
  // country, else the first of names carrying the name, then the country (case ignored),
  // else the list's own name.
  QString target(const QStringList& names, const std::optional<QString>& active) const;

  // Required: "country", "name" (strings), "domains" (array of strings); "apps" optional.
  // A missing required key or a wrong type fails; other keys are ignored.
  static std::optional<BypassBaseList> fromJson(const QJsonValue& v);
  // "apps" is left out when absent.
  QJsonObject toJson() const;
};

// The strict reading of a JSON array of strings; none on any other value.
std::optional<QStringList> stringListFromJson(const QJsonValue& v);
