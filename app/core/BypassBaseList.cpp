/*
 * Converts a country's bypass list to and from JSON and picks the profile it applies to. Reading
 * is all or nothing: one wrong member yields no list. The string-array reader also serves the
 * profile file and the synchronisation records.
 */
#include "app/core/BypassBaseList.h"

#include <QJsonArray>

std::optional<QStringList> stringListFromJson(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) return std::nullopt;
    out.append(e.toString());
  }
  return out;
}

std::optional<BypassBaseList> BypassBaseList::fromJson(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  QJsonObject o = v.toObject();
  QJsonValue country = o.value("country"), name = o.value("name"), apps = o.value("apps");
  auto domains = stringListFromJson(o.value("domains"));
  if (!country.isString() || !name.isString() || !domains) return std::nullopt;
  BypassBaseList out{country.toString(), name.toString(), *domains, std::nullopt};
  // Null counts as absent; an empty array is kept as an empty list.
  if (!apps.isUndefined() && !apps.isNull()) {
    out.apps = stringListFromJson(apps);
    if (!out.apps) return std::nullopt;
  }
  return out;
}

QJsonObject BypassBaseList::toJson() const {
  QJsonObject o{
      {"country", country}, {"name", name}, {"domains", QJsonArray::fromStringList(domains)}};
  if (apps) o.insert("apps", QJsonArray::fromStringList(*apps));
  return o;
}

QString BypassBaseList::target(const QStringList& names,
                               const std::optional<QString>& active) const {
  auto same = [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
  };
  // An active profile that is not in names, compared with case, is passed over.
  if (active && names.contains(*active) && (same(*active, name) || same(*active, country)))
    return *active;
  // Two passes let a name match win over an earlier country match: for name "Germany", country
  // "DE" and names ["de", "Germany"], the result is "Germany".
  for (const QString& n : names)
    if (same(n, name)) return n;
  for (const QString& n : names)
    if (same(n, country)) return n;
  return name;
}
