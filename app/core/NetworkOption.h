// One private network the device belongs to.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

struct NetworkOption {
  QString id;
  QString name;
  std::optional<QString> kind;  // "mesh", "exit", "l2", "tap"; absent differs from ""

  NetworkOption() = default;
  NetworkOption(QString id, QString name, std::optional<QString> kind = std::nullopt)
      : id(std::move(id)), name(std::move(name)), kind(std::move(kind)) {}

  bool operator==(const NetworkOption& o) const = default;

  // "id" and "name" must be strings; "kind" a string, missing or null. None otherwise.
  static std::optional<NetworkOption> fromJson(const QJsonValue& v);
  // "kind" is written only when present.
  QJsonObject toJson() const;

  // A JSON array of options; none when the text is not an array or any element is malformed.
  static std::optional<QList<NetworkOption>> listFromJson(const QByteArray& json);
  static QByteArray listToJson(const QList<NetworkOption>& list);
};

size_t qHash(const NetworkOption& o, size_t seed = 0) noexcept;
