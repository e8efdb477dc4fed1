// Reading the service's JSON answers: a value of the wrong type counts as absent.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <optional>

// The body as a JSON object; anything else (not JSON, a list, a truncated text) is {}.
inline QJsonObject jsonObjectOrEmpty(const QByteArray& body) {
  QJsonDocument doc = QJsonDocument::fromJson(body);
  return doc.isObject() ? doc.object() : QJsonObject();
}

inline bool isTrue(const QJsonObject& o, const char* key) {
  QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() && v.toBool();
}

inline std::optional<QString> optText(const QJsonObject& o, const char* key) {
  QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

inline QString textOr(const QJsonObject& o, const char* key, const QString& fallback = {}) {
  return optText(o, key).value_or(fallback);
}
