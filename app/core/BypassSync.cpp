/*
 * Translates the profile synchronisation records between JSON bytes and typed values. Reading goes
 * from the outside in: objectOf() parses the bytes, bookFromJson() walks the profiles, and each
 * profile reads its fields. An empty optional from an inner reader makes the outer one fail too.
 * Writing follows the same nesting.
 */
#include "app/core/BypassSync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

// The smallest qint64 doubles as the mark that toInteger() failed. For 1.5 the mark comes back but
// the double is 1.5, so the result is none; for a real -9223372036854775808 the double matches and
// the value is returned.
std::optional<qint64> int64FromJson(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  qint64 i = v.toInteger(std::numeric_limits<qint64>::min());
  if (i != std::numeric_limits<qint64>::min() || v.toDouble() == -9223372036854775808.0) return i;
  return std::nullopt;
}

namespace {

// Present and not null.
bool given(const QJsonValue& v) { return !v.isUndefined() && !v.isNull(); }

// An empty object gives an empty book, while a missing one is a failure. One bad profile drops the
// whole book, so a caller cannot take a partial book for the complete one.
std::optional<BypassSyncBook> bookFromJson(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  BypassSyncBook out;
  const QJsonObject o = v.toObject();
  for (auto it = o.begin(); it != o.end(); ++it) {
    auto p = BypassSyncProfile::fromJson(it.value());
    if (!p) return std::nullopt;
    out.insert(it.key(), *p);
  }
  return out;
}

QJsonObject bookToJson(const BypassSyncBook& book) {
  QJsonObject o;
  for (auto it = book.begin(); it != book.end(); ++it) o.insert(it.key(), it->toJson());
  return o;
}

// A top-level array is valid JSON but is refused here, since the readers look members up by key.
std::optional<QJsonObject> objectOf(const QByteArray& json) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

}  // namespace

std::optional<BypassSyncField> BypassSyncField::fromJson(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  auto values = stringListFromJson(v.toObject().value("values"));
  auto at = int64FromJson(v.toObject().value("at"));
  if (!values || !at) return std::nullopt;
  return BypassSyncField{*values, *at};
}

// The time goes in as a 64-bit integer, so 1700000000000 reads back unchanged through
// int64FromJson().
QJsonObject BypassSyncField::toJson() const {
  return {{"values", QJsonArray::fromStringList(values)}, {"at", at}};
}

std::optional<BypassSyncProfile> BypassSyncProfile::fromJson(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  const QJsonObject o = v.toObject();
  BypassSyncProfile out;
  // Runs the same steps for both keys, with a pointer to the member each one fills. Null is
  // treated like a missing key.
  for (auto [key, field] : {std::pair{"domains", &out.domains}, std::pair{"apps", &out.apps}}) {
    if (!given(o.value(key))) continue;
    *field = BypassSyncField::fromJson(o.value(key));
    // Tells a malformed field from an absent one, which also leaves the optional empty.
    if (!*field) return std::nullopt;
  }
  if (given(o.value("deleted_at"))) {
    out.deletedAt = int64FromJson(o.value("deleted_at"));
    if (!out.deletedAt) return std::nullopt;
  }
  // None of the three members is required, so {} reads as an empty record.
  return out;
}

QJsonObject BypassSyncProfile::toJson() const {
  QJsonObject o;
  if (domains) o.insert("domains", domains->toJson());
  if (apps) o.insert("apps", apps->toJson());
  if (deletedAt) o.insert("deleted_at", *deletedAt);
  return o;
}

QByteArray BypassSyncBody::toJson() const {
  return QJsonDocument(QJsonObject{{"profiles", bookToJson(profiles)}})
      .toJson(QJsonDocument::Compact);
}

std::optional<BypassSyncBody> BypassSyncBody::fromJson(const QByteArray& json) {
  auto o = objectOf(json);
  if (!o) return std::nullopt;
  auto book = bookFromJson(o->value("profiles"));
  if (!book) return std::nullopt;
  return BypassSyncBody{*book};
}

std::optional<BypassSyncAnswer> BypassSyncAnswer::fromJson(const QByteArray& json) {
  auto o = objectOf(json);
  if (!o) return std::nullopt;
  auto book = bookFromJson(o->value("profiles"));
  if (!book) return std::nullopt;
  BypassSyncAnswer out{*book, {}, {}, {}, {}};
  if (QJsonValue b = o->value("base"); given(b)) {
    if (!b.isArray()) return std::nullopt;
    // Set before the loop so that an empty array stays a present, empty list, distinct from no
    // "base" at all.
    out.base.emplace();
    for (const QJsonValue& e : b.toArray()) {
      auto list = BypassBaseList::fromJson(e);
      if (!list) return std::nullopt;
      out.base->append(*list);
    }
  }
  if (QJsonValue c = o->value("country"); given(c)) {
    if (!c.isString()) return std::nullopt;
    out.country = c.toString();
  }
  if (QJsonValue e = o->value("canEditBase"); given(e)) {
    if (!e.isBool()) return std::nullopt;
    out.canEditBase = e.toBool();
  }
  if (QJsonValue s = o->value("suggested"); given(s)) {
    if (!s.isObject()) return std::nullopt;
    out.suggested.emplace();
    const QJsonObject so = s.toObject();
    for (auto it = so.begin(); it != so.end(); ++it) {
      if (!it->isObject()) return std::nullopt;
      // Each outer key has its own map of lists: {"a":{"b":["x"]}} puts ["x"] under "b" inside
      // "a".
      QMap<QString, QStringList> inner;
      const QJsonObject io = it->toObject();
      for (auto jt = io.begin(); jt != io.end(); ++jt) {
        auto list = stringListFromJson(jt.value());
        if (!list) return std::nullopt;
        inner.insert(jt.key(), *list);
      }
      out.suggested->insert(it.key(), inner);
    }
  }
  return out;
}

QByteArray BypassSyncAnswer::toJson() const {
  QJsonObject o{{"profiles", bookToJson(profiles)}};
  // Tests the optional, not its content, so an empty list is written as [] and survives a round
  // trip.
  if (base) {
    QJsonArray a;
    for (const BypassBaseList& b : *base) a.append(b.toJson());
    o.insert("base", a);
  }
  if (country) o.insert("country", *country);
  // The optional is tested here, so a value of false is still written.
  if (canEditBase) o.insert("canEditBase", *canEditBase);
  if (suggested) {
    QJsonObject so;
    for (auto it = suggested->begin(); it != suggested->end(); ++it) {
      QJsonObject io;
      for (auto jt = it->begin(); jt != it->end(); ++jt)
        io.insert(jt.key(), QJsonArray::fromStringList(*jt));
      so.insert(it.key(), io);
    }
    o.insert("suggested", so);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
