/*
 * Reads and writes network options as JSON, strictly: a value of the wrong type yields no result,
 * and unknown members are ignored.
 */
#include "app/core/NetworkOption.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

std::optional<NetworkOption> NetworkOption::fromJson(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  QJsonObject o = v.toObject();
  QJsonValue id = o.value("id"), name = o.value("name"), kind = o.value("kind");
  if (!id.isString() || !name.isString()) return std::nullopt;
  NetworkOption out(id.toString(), name.toString());
  // A missing or null kind leaves the field unset; a number or other non-string rejects the
  // option.
  if (kind.isString()) {
    out.kind = kind.toString();
  } else if (!kind.isUndefined() && !kind.isNull()) {
    return std::nullopt;
  }
  return out;
}

QJsonObject NetworkOption::toJson() const {
  QJsonObject o{{"id", id}, {"name", name}};
  // Left out when unset, so that reading it back gives an unset kind again.
  if (kind) o.insert("kind", *kind);
  return o;
}

std::optional<QList<NetworkOption>> NetworkOption::listFromJson(const QByteArray& json) {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QList<NetworkOption> out;
  for (const QJsonValue& v : doc.array()) {
    auto opt = fromJson(v);
    // One bad element rejects the whole list; an empty array gives an empty list.
    if (!opt) return std::nullopt;
    out.append(*opt);
  }
  return out;
}

QByteArray NetworkOption::listToJson(const QList<NetworkOption>& list) {
  QJsonArray a;
  for (const NetworkOption& o : list) a.append(o.toJson());
  return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

size_t qHash(const NetworkOption& o, size_t seed) noexcept {
  // has_value() tells an unset kind from an empty one, which value_or turns into the same text.
  return qHashMulti(seed, o.id, o.name, o.kind.has_value(), o.kind.value_or(QString()));
}
