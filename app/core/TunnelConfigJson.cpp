// JSON reading and writing of TunnelConfig: one visitor over the 45 fields drives both.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <cmath>

#include "app/core/TunnelConfig.h"

namespace {

// Calls v(key, field) for every stored field, in the record's order.
template <class Config, class V>
void forEachField(Config& c, V&& v) {
  // Config is deduced as const when writing and as mutable when reading, so one list serves both
  // directions and they cannot drift apart. The key strings are the stored format: after renaming
  // one, existing records would read that field as if it had never been set.
  v("server", c.server);
  v("keyHex", c.keyHex);
  v("token", c.token);
  v("lastEmail", c.lastEmail);
  v("deviceKeyHex", c.deviceKeyHex);
  v("authProxyPort", c.authProxyPort);
  v("networkId", c.networkId);
  v("extraNetworkIdsJSON", c.extraNetworkIdsJSON);
  v("networksJSON", c.networksJSON);
  v("transport", c.transport);
  v("wsPath", c.wsPath);
  v("obfs", c.obfs);
  v("obfsManual", c.obfsManual);
  v("realityPublicKey", c.realityPublicKey);
  v("realityShortID", c.realityShortID);
  v("realityServerName", c.realityServerName);
  v("realityFingerprint", c.realityFingerprint);
  v("tlsEnabled", c.tlsEnabled);
  v("tlsSkipVerify", c.tlsSkipVerify);
  v("socksAddr", c.socksAddr);
  v("mode", c.mode);
  v("coordURL", c.coordURL);
  v("allowManagedRoutes", c.allowManagedRoutes);
  v("killSwitch", c.killSwitch);
  v("rotateConns", c.rotateConns);
  v("keyFirst", c.keyFirst);
  v("keySession", c.keySession);
  v("keyFirstMigrated", c.keyFirstMigrated);
  v("blockTrackers", c.blockTrackers);
  v("bypassDomains", c.bypassDomains);
  v("bypassProfiles", c.bypassProfiles);
  v("activeBypassProfile", c.activeBypassProfile);
  v("bypassProfileTimes", c.bypassProfileTimes);
  v("bypassProfileDeleted", c.bypassProfileDeleted);
  v("bypassBaseLists", c.bypassBaseLists);
  v("bypassCountry", c.bypassCountry);
  v("bypassOfferDismissed", c.bypassOfferDismissed);
  v("bypassAdviceAgreed", c.bypassAdviceAgreed);
  v("bypassCanEditBase", c.bypassCanEditBase);
  v("bypassSuggested", c.bypassSuggested);
  v("bypassCheckAgreed", c.bypassCheckAgreed);
  v("discoveryURL", c.discoveryURL);
  v("reportURL", c.reportURL);
  v("isAdmin", c.isAdmin);
  v("fleetConsoleURL", c.fleetConsoleURL);
}

// --- Reading: each overload returns the value when v has the field's type, else none. ---

std::optional<QString> decode(const QJsonValue& v, QString*) {
  // The unnamed pointer carries only a type, by which the compiler picks the overload; callers
  // pass null and it is never read.
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<bool> decode(const QJsonValue& v, bool*) {
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

// Accepts whole numbers only: 1e3 reads as 1000, while 1.5 gives none.
std::optional<qint64> decode(const QJsonValue& v, qint64*) {
  if (!v.isDouble()) return std::nullopt;
  // Integers are read directly, because going through a double would lose digits above 2^53.
  if (v.toVariant().typeId() == QMetaType::LongLong) return v.toInteger();
  // A number written with a fraction or exponent counts only when it is a whole number that a
  // signed 64-bit integer holds.
  double d = v.toDouble();
  // The bounds are -2^63, which is included, and 2^63, which is not. The largest 64-bit value has
  // no exact double, so the upper test must use >=. Outside this range the cast below would be
  // undefined.
  if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<qint64>(d);
}

std::optional<QStringList> decode(const QJsonValue& v, QStringList*) {
  return stringListFromJson(v);
}

std::optional<BypassBaseList> decode(const QJsonValue& v, BypassBaseList*) {
  return BypassBaseList::fromJson(v);
}

template <class T>
std::optional<QList<T>> decode(const QJsonValue& v, QList<T>*) {
  if (!v.isArray()) return std::nullopt;
  QList<T> out;
  for (const QJsonValue& e : v.toArray()) {
    auto item = decode(e, static_cast<T*>(nullptr));
    // One bad element rejects the whole list; a shortened list would look like a valid but
    // different value.
    if (!item) return std::nullopt;
    out.append(*item);
  }
  return out;
}

template <class T>
std::optional<QMap<QString, T>> decode(const QJsonValue& v, QMap<QString, T>*) {
  if (!v.isObject()) return std::nullopt;
  QMap<QString, T> out;
  const QJsonObject o = v.toObject();
  for (auto it = o.begin(); it != o.end(); ++it) {
    auto item = decode(it.value(), static_cast<T*>(nullptr));
    // As with lists, one bad value rejects the map: profiles holding one list and one number read
    // as no profiles at all.
    if (!item) return std::nullopt;
    out.insert(it.key(), *item);
  }
  return out;
}

// Fills one field per call. A key that is absent yields an undefined value, which fails the type
// checks like a wrong type does. A plain field then keeps its default, while an optional one is
// set to none. It holds only a reference, so the object must outlive it.
struct Reader {
  const QJsonObject& obj;
  template <class T>
  void operator()(const char* key, T& field) const {
    if (auto v = decode(obj.value(QLatin1String(key)), static_cast<T*>(nullptr))) field = *v;
  }
  template <class T>
  void operator()(const char* key, std::optional<T>& field) const {
    field = decode(obj.value(QLatin1String(key)), static_cast<T*>(nullptr));
  }
};

// --- Writing ---

QJsonValue encode(const QString& v) { return v; }
// The scalar overloads must stay above the templates: bool and qint64 have no namespace to be
// looked up in, so the templates find only what is declared before them.
QJsonValue encode(bool v) { return v; }
QJsonValue encode(qint64 v) { return QJsonValue(v); }
QJsonValue encode(const BypassBaseList& v) { return v.toJson(); }

template <class T>
QJsonValue encode(const QList<T>& list) {
  QJsonArray a;
  // Calls itself for nested types: a map of profiles goes through the map, the list and then the
  // string overload.
  for (const T& e : list) a.append(encode(e));
  return a;
}

template <class T>
QJsonValue encode(const QMap<QString, T>& map) {
  QJsonObject o;
  for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), encode(it.value()));
  return o;
}

// Plain fields are written always, optional ones only when set, so that absence survives a round
// trip. A map that is present but empty is written as an empty object.
struct Writer {
  QJsonObject& obj;
  template <class T>
  void operator()(const char* key, const T& field) const {
    obj.insert(QLatin1String(key), encode(field));
  }
  template <class T>
  void operator()(const char* key, const std::optional<T>& field) const {
    if (field) obj.insert(QLatin1String(key), encode(*field));
  }
};

}  // namespace

// Fails only for text that is not JSON. Valid JSON of another shape gives the default record, and
// a field of the wrong type affects that field alone.
std::optional<TunnelConfig> TunnelConfig::fromJson(const QByteArray& json) {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  TunnelConfig c;
  if (err.error != QJsonParseError::NoError) {
    // QJsonDocument holds only objects and arrays; a lone scalar is still valid JSON, which
    // reads as the default record rather than failing.
    QJsonDocument wrapped = QJsonDocument::fromJson("[" + json + "]", &err);
    // The size test rejects what becomes valid only through the brackets: "3" turns into one
    // element and passes, while "1,2" turns into two and empty input into none.
    if (err.error != QJsonParseError::NoError || wrapped.array().size() != 1) return std::nullopt;
    return c;
  }
  if (!doc.isObject()) return c;
  const QJsonObject obj = doc.object();
  forEachField(c, Reader{obj});
  return c;
}

// Writes known fields only, so keys that fromJson did not recognise are gone after a read and a
// write. QJsonObject sorts its keys, which makes the text depend on the values and not on the
// visitor's order.
QByteArray TunnelConfig::toJson() const {
  QJsonObject obj;
  forEachField(*this, Writer{obj});
  return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}
