/*
 * Writes and reads exported profiles as one JSON object that holds a version and a profile list.
 * decode() stops at the first shape error and returns its reason, never a partly read file. A
 * version other than the current one is not a shape error, so it comes back inside the decoded
 * result.
 */
#include "app/core/BypassProfileFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/BypassBaseList.h"
#include "app/core/L.h"

namespace {
constexpr char kVersionKey[] = "norvane_bypass_profiles";
}

QString BypassProfileFile::Unsupported::description() const {
  return L("Profiles file version %d is not supported", version);
}

// Both failure types offer description(), so one generic lambda serves them.
QString describe(const BypassProfileFile::Failure& f) {
  return std::visit([](const auto& e) { return e.description(); }, f);
}

QByteArray BypassProfileFile::encode() const {
  QJsonArray list;
  for (const Profile& p : profiles) {
    QJsonObject o{{"name", p.name}, {"domains", QJsonArray::fromStringList(p.domains)}};
    // Apps read by decode() are written back here, an empty list included.
    if (p.apps) o.insert("apps", QJsonArray::fromStringList(*p.apps));
    list.append(o);
  }
  // QJsonObject keeps its keys sorted and never escapes "/".
  return QJsonDocument(QJsonObject{{kVersionKey, version}, {"profiles", list}})
      .toJson(QJsonDocument::Indented);
}

std::variant<BypassProfileFile, BypassProfileFile::Malformed> BypassProfileFile::decode(
    const QByteArray& json) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError) return Malformed{err.errorString()};
  if (!doc.isObject()) return Malformed{QStringLiteral("not a JSON object")};
  const QJsonObject o = doc.object();
  QJsonValue v = o.value(kVersionKey);
  // toInt() gives 0 for a number that is not a whole int, so 1.5 is compared with 0 and fails,
  // while 2 equals itself and is returned as version 2.
  if (!v.isDouble() || v.toDouble() != double(v.toInt()))
    return Malformed{QStringLiteral("missing or non-integer \"%1\"").arg(kVersionKey)};
  if (!o.value("profiles").isArray()) return Malformed{QStringLiteral("missing \"profiles\"")};
  BypassProfileFile out;
  out.version = v.toInt();
  for (const QJsonValue& e : o.value("profiles").toArray()) {
    // An entry that is not an object turns into an empty one here; the check below rejects it.
    QJsonObject p = e.toObject();
    auto domains = stringListFromJson(p.value("domains"));
    if (!e.isObject() || !p.value("name").isString() || !domains)
      return Malformed{QStringLiteral("a profile without a name or domains")};
    Profile prof{p.value("name").toString(), *domains, std::nullopt};
    if (QJsonValue apps = p.value("apps"); !apps.isUndefined() && !apps.isNull()) {
      prof.apps = stringListFromJson(apps);
      if (!prof.apps) return Malformed{QStringLiteral("\"apps\" is not a list of texts")};
    }
    out.profiles.append(prof);
  }
  return out;
}
