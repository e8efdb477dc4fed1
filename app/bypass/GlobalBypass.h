// The country's shared ready-made bypass list as the settings window works with it: which
// country applies, which domains are on its list, and one change for one domain sent to the
// service (an edit for users who may edit the list, a suggestion for everyone else), mirrored
// in the stored configuration once accepted.
#pragma once

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>
#include <optional>

#include "app/core/TunnelConfig.h"

class PreferencesManager;

namespace GlobalBypass {

struct Column {
  QString country;
  QString countryName;  // in the application's language
  bool canEdit = false;
  bool operator==(const Column&) const = default;
};

std::optional<Column> column(const TunnelConfig& config);
QSet<QString> onList(const TunnelConfig& config, const QString& country);
// Whether the user has suggested site for that country (the "site" kind).
bool suggested(const TunnelConfig& config, const QString& country, const QString& site);

// True when the service accepted the change; failures are logged and change nothing. Reads
// the configuration again after the answer, so edits made meanwhile survive.
QCoro::Task<bool> set(Column column, QString site, bool on, PreferencesManager* prefs = nullptr);

}  // namespace GlobalBypass
