#include "app/core/PreferencesManager.h"

#include "app/core/AppLog.h"
#include "app/core/AtomicFile.h"
#include "app/core/L.h"
#include "app/core/Preferences.h"
#include "app/core/SecretStore.h"

#include <cstring>

namespace {
constexpr PreferencesManager::Secret kSecrets[] = {PreferencesManager::Secret::keyHex,
                                                   PreferencesManager::Secret::token,
                                                   PreferencesManager::Secret::deviceKeyHex};
}  // namespace

PreferencesManager::PreferencesManager(Preferences& prefs, SecretStore& secrets, QObject* parent)
    : QObject(parent),
      prefs_(prefs),
      secrets_(secrets),
      config_(TunnelConfig::builtIn()),
      stored_(config_) {
  load();
  switch (prefs_.recovery()) {
    case Preferences::Recovery::none:
      if (recordUnreadable_)
        AppLog::note(AppLog::kWarning +
                     QStringLiteral("settings could not be read and were reset to defaults"));
      break;
    case Preferences::Recovery::restoredFromCopy:
      AppLog::note(AppLog::kWarning +
                   QStringLiteral("settings could not be read; the last saved copy was used; "
                                  "the damaged file was kept as %1")
                       .arg(prefs_.asidePath()));
      break;
    case Preferences::Recovery::reset:
      AppLog::note(AppLog::kWarning +
                   QStringLiteral("settings could not be read and were reset to defaults; the "
                                  "damaged file was kept as %1")
                       .arg(prefs_.asidePath()));
      break;
  }
}

QString PreferencesManager::loadNotice() const {
  const QString aside = prefs_.asidePath();
  switch (prefs_.recovery()) {
    case Preferences::Recovery::none:
      return recordUnreadable_ ? L("Your settings could not be read and were reset to defaults.")
                               : QString();
    case Preferences::Recovery::restoredFromCopy:
      return aside.isEmpty()
                 ? L("Your settings file was damaged; the last saved copy is in use.")
                 : L("Your settings file was damaged; the last saved copy is in use. The "
                     "damaged file was kept as %@.",
                     aside);
    case Preferences::Recovery::reset:
      return aside.isEmpty()
                 ? L("Your settings could not be read and were reset to defaults.")
                 : L("Your settings could not be read and were reset to defaults. The damaged "
                     "file was kept as %@.",
                     aside);
  }
  return {};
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
  if (!read) {
    // Unreadable: the built-in configuration; the stored value stays.
    recordUnreadable_ = true;
    return;
  }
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
  stored_ = record;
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
  if (prefs_.setData(kConfigKey, copy.toJson())) {
    stored_ = config_;
    saveError_.clear();
    emit saved(true, QString());
    return;
  }
  // What the next start would load: the record last stored, with the secrets the store now
  // holds (a secret written to the store is there whether or not the record followed).
  TunnelConfig kept = stored_;
  for (Secret s : kSecrets)
    if (slot(s).stored && !slot(s).keepInPreferences) field(kept, s) = *slot(s).stored;
  const int error = prefs_.lastWriteError();
  saveError_ = writeFailureText(error);
  AppLog::note(AppLog::kFailure + QStringLiteral("settings not saved: %1")
                                      .arg(QString::fromLocal8Bit(::strerror(error))));
  emit configWillChange(kept);
  config_ = kept;
  emit saved(false, saveError_);
}
