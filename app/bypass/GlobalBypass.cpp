/*
 * Answers which country's shared list applies and what stands on it from a configuration passed
 * in, and changes one site through the service. column() picks the country and notes whether the
 * user may edit; set() takes that result and uses the same flag twice, to choose the request and
 * then which part of the stored configuration to update. Nothing is stored before the service
 * accepts.
 */
#include "app/bypass/GlobalBypass.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include "app/core/AppLog.h"
#include "app/core/PreferencesManager.h"
#include "app/service/AccessAPIService.h"

namespace GlobalBypass {

namespace {

// The result points into c's own lists: it holds only while c lives and its lists are unchanged.
const BypassBaseList* baseOf(const TunnelConfig& c, const QString& country) {
  if (!c.bypassBaseLists) return nullptr;
  for (const BypassBaseList& b : *c.bypassBaseLists)
    if (b.country == country) return &b;
  return nullptr;
}

// The answer's "suggested" when it has the shape country → kind → list of texts.
QMap<QString, TunnelConfig::ProfileMap> suggestedOf(const QJsonValue& answer) {
  QMap<QString, TunnelConfig::ProfileMap> out;
  const QJsonValue v = answer.toObject().value(QStringLiteral("suggested"));
  // One wrong shape at any level discards the whole answer, so a partly read set is never
  // returned.
  if (!v.isObject()) return {};
  const QJsonObject countries = v.toObject();
  for (auto c = countries.begin(); c != countries.end(); ++c) {
    if (!c->isObject()) return {};
    const QJsonObject kinds = c->toObject();
    TunnelConfig::ProfileMap byKind;
    for (auto k = kinds.begin(); k != kinds.end(); ++k) {
      if (!k->isArray()) return {};
      QStringList items;
      for (const QJsonValue& item : k->toArray()) {
        if (!item.isString()) return {};
        items << item.toString();
      }
      byKind.insert(k.key(), items);
    }
    out.insert(c.key(), byKind);
  }
  return out;
}

}  // namespace

std::optional<Column> column(const TunnelConfig& c) {
  std::optional<QString> code;
  // The active profile's own country goes before the general one. A code that is present but empty
  // does not fall back: it ends in no column.
  if (c.activeBypassProfile) code = c.bypassCountryOf(*c.activeBypassProfile);
  if (!code) code = c.bypassCountry;
  if (!code || code->isEmpty()) return std::nullopt;
  const BypassBaseList* base = baseOf(c, *code);
  // The region's name in the application's language; the service names its lists in English.
  const QString name = BypassOffer::isRegionCode(*code) || !base ? BypassOffer::countryName(*code)
                                                                  : base->name;
  return Column{*code, name, c.bypassCanEditBase.value_or(false)};
}

QSet<QString> onList(const TunnelConfig& c, const QString& country) {
  const BypassBaseList* base = baseOf(c, country);
  return base ? QSet<QString>(base->domains.begin(), base->domains.end()) : QSet<QString>{};
}

bool suggested(const TunnelConfig& c, const QString& country, const QString& site) {
  if (!c.bypassSuggested) return false;
  return c.bypassSuggested->value(country).value(QStringLiteral("site")).contains(site);
}

// The column and site are taken by value so that they outlive the caller's variables while the
// coroutine waits.
QCoro::Task<bool> set(Column column, QString site, bool on, PreferencesManager* prefs) {
  PreferencesManager& pm = prefs ? *prefs : PreferencesManager::shared();
  QPointer<PreferencesManager> guard(&pm);
  const TunnelConfig c = pm.config();
  if (!c.hasSession()) co_return false;
  QJsonObject body{{QStringLiteral("country"), column.country}};
  QString path;
  if (column.canEdit) {
    path = QStringLiteral("/access/bypass-base");
    body.insert(on ? QStringLiteral("add") : QStringLiteral("remove"), QJsonArray{site});
  } else {
    path = QStringLiteral("/access/bypass-suggest");
    body.insert(QStringLiteral("kind"), QStringLiteral("site"));
    body.insert(QStringLiteral("item"), site);
    body.insert(QStringLiteral("on"), on);
  }
  AccessResult<QJsonValue> r = co_await AccessAPIService::request(
      c.effectiveAuthURL(), path, "POST", c.token.trimmed(), body, c.tlsSkipVerify);
  if (!r) {
    AppLog::appendToLogFile(QStringLiteral("bypass for everyone %1: %2")
                                .arg(site, r.error().errorDescription()));
    co_return false;
  }
  // The preferences may have been destroyed during the wait; the change is then accepted by the
  // service but not mirrored here.
  if (!guard) co_return false;
  TunnelConfig n = pm.config();
  if (column.canEdit) {
    QList<BypassBaseList> lists = n.bypassBaseLists.value_or(QList<BypassBaseList>{});
    auto it = std::find_if(lists.begin(), lists.end(),
                           [&](const BypassBaseList& b) { return b.country == column.country; });
    if (it != lists.end()) {
      // Removing first keeps the site single: adding a to [a, b] gives [b, a], and adding it twice
      // changes nothing more.
      it->domains.removeAll(site);
      if (on) it->domains << site;
    } else if (on) {
      BypassBaseList fresh;
      fresh.country = column.country;
      fresh.name = column.countryName;
      fresh.domains = {site};
      lists << fresh;
    }
    // Removing from a country that has no list writes nothing, so lists that were unset stay unset
    // instead of becoming an empty set.
    if (it != lists.end() || on) n.bypassBaseLists = lists;
  } else {
    // The answer replaces the stored suggestions for all countries, not just this one.
    n.bypassSuggested = suggestedOf(r.value());
  }
  pm.setConfig(n);
  co_return true;
}

}  // namespace GlobalBypass
