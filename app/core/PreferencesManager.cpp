#include "app/core/PreferencesManager.h"

#include "app/core/Preferences.h"
#include "app/core/SecretStore.h"

namespace {
constexpr PreferencesManager::Secret kSecrets[] = {PreferencesManager::Secret::keyHex,
                                                   PreferencesManager::Secret::token,
                                                   PreferencesManager::Secret::deviceKeyHex};
}  // namespace

PreferencesManager::PreferencesManager(Preferences& prefs, SecretStore& secrets, QObject* parent)
    : QObject(parent), prefs_(prefs), secrets_(secrets), config_(TunnelConfig::builtIn()) {
  load();
}

PreferencesManager& PreferencesManager::shared() {
  static SecretStore* secrets = makeDefaultSecretStore().release();
  static PreferencesManager* instance = new PreferencesManager(Preferences::standard(), *secrets);
  return *instance;
}

QString PreferencesManager::accountName(Secret s) {
  switch (s) {
    case Secret::keyHex:
      return QStringLiteral("keyHex");
    case Secret::token:
      return QStringLiteral("token");
    case Secret::deviceKeyHex:
      return QStringLiteral("deviceKeyHex");
  }
  return {};
}

QString& PreferencesManager::field(TunnelConfig& c, Secret s) {
  switch (s) {
    case Secret::keyHex:
      return c.keyHex;
    case Secret::token:
      return c.token;
    case Secret::deviceKeyHex:
      break;
  }
  return c.deviceKeyHex;
}

void PreferencesManager::setConfig(const TunnelConfig& config) {
  emit configWillChange(config);
  config_ = config;
  save();
}

void PreferencesManager::load() {
  auto data = prefs_.data(kConfigKey);
  if (!data) return;  // nothing stored: the built-in configuration, nothing written
  auto read = TunnelConfig::fromJson(*data);
  if (!read) return;  // unreadable: the built-in configuration; the stored value stays
  TunnelConfig record = *read;
  bool mustSave = false;

  for (Secret s : kSecrets) {
    QString& value = field(record, s);
    if (!value.isEmpty()) {
      // A secret still in the preferences moves to the secret store.
      mustSave = true;
      continue;
    }
    SecretRead r = secrets_.read(accountName(s));
    switch (r.status) {
      case SecretRead::Status::Found:
        value = r.value;
        slot(s).stored = r.value;
        break;
      case SecretRead::Status::NotFound:
        slot(s).stored = QString();
        break;
      case SecretRead::Status::Failed:
        slot(s).unreadable = true;
        qWarning("secret store: could not read %s: %s", qPrintable(accountName(s)),
                 qPrintable(r.error));
        break;
    }
  }

  if (!record.keyFirstMigrated) {
    record.keyFirst = true;
    record.keyFirstMigrated = true;
    mustSave = true;
  }
  config_ = record;
  if (mustSave) save();
}

void PreferencesManager::storeSecret(Secret s, const QString& value) {
  SecretSlot& st = slot(s);
  st.keepInPreferences = false;
  if (!value.isEmpty()) {
    if (st.stored == value) return;  // unchanged: no need to touch the store
    if (secrets_.write(accountName(s), value)) {
      st.stored = value;
      st.unreadable = false;
    } else {
      st.keepInPreferences = true;
      qWarning("secret store: could not write %s", qPrintable(accountName(s)));
    }
    return;
  }
  // An empty value removes the item only when the record was read with it: an item that could
  // not be read, or was never read (the preferences were missing or damaged, so the record is
  // the built-in one), is left alone. Such an empty value is not the user's choice, and an
  // unrelated save must not cost the user their keys.
  if (st.unreadable || !st.stored || st.stored->isEmpty()) return;
  if (secrets_.remove(accountName(s))) {
    st.stored = QString();
  } else {
    // Still held as far as we know: the next save tries again.
    qWarning("secret store: could not remove %s", qPrintable(accountName(s)));
  }
}

void PreferencesManager::save() {
  TunnelConfig copy = config_;
  for (Secret s : kSecrets) {
    storeSecret(s, field(config_, s));
    if (!slot(s).keepInPreferences) field(copy, s).clear();
  }
  prefs_.setData(kConfigKey, copy.toJson());
}
