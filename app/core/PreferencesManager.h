// Owner of the stored configuration: one shared, observable TunnelConfig.
//
// Every assignment announces the new record (configWillChange, before it is stored), stores it
// and saves at once, also when nothing changed. The JSON record goes to the preferences under
// "tunnelConfig" with the three secret fields emptied; the secrets go to the SecretStore.
// Main thread only; no lock.
//
// A secret that could not be read at start keeps an error state: while in it, an empty value
// does not delete the stored item (it may still hold the user's credentials). Nor does it for a
// secret that was never read because the preferences were missing or unreadable. A secret that
// could not be written stays in the preferences record rather than being lost.
//
// A record that could not be stored is not kept in memory either: config() goes back to what
// is stored (announced like any change), saved(false, reason) tells the window where the edit
// was made, and the Logs window gets a line. So what the windows show is what the next start
// loads.
#pragma once

#include <QObject>
#include <array>
#include <optional>

#include "app/core/TunnelConfig.h"

class Preferences;
class SecretStore;

class PreferencesManager : public QObject {
  Q_OBJECT
 public:
  static inline const QString kConfigKey = QStringLiteral("tunnelConfig");

  enum class Secret { keyHex = 0, token = 1, deviceKeyHex = 2 };

  // Loads the record (see load()). The stores must outlive the manager.
  PreferencesManager(Preferences& prefs, SecretStore& secrets, QObject* parent = nullptr);

  // The one instance, over Preferences::standard() and makeDefaultSecretStore(); loads on first
  // use.
  static PreferencesManager& shared();

  const TunnelConfig& config() const { return config_; }
  // Announces, stores, saves.
  void setConfig(const TunnelConfig& config);

  // True while the secret store failed to read this secret and nothing has replaced it since.
  bool secretUnreadable(Secret s) const { return slot(s).unreadable; }

  // The secret store's account names of the three items.
  static QString accountName(Secret s);

  // What the user must be told about loading, in the application's language: the stored
  // settings were damaged and reset (or taken from the last whole copy), and where the damaged
  // file was kept. Empty when loading found nothing wrong.
  QString loadNotice() const;
  // The reason the last save failed, in the application's language; empty after a success.
  QString saveError() const { return saveError_; }

 signals:
  // Emitted before config() holds the new record: subscribers use the record they are handed.
  void configWillChange(const TunnelConfig& next);
  // After every save: whether the record was stored, and if not, why (for the user).
  void saved(bool ok, const QString& reason);

 private:
  struct SecretSlot {
    std::optional<QString> stored;  // what the store is known to hold ("" = no item)
    bool unreadable = false;
    bool keepInPreferences = false;  // the store refused it: keep it in the record instead
  };

  void load();
  void save();
  // Writes or removes one secret as the value requires.
  void storeSecret(Secret s, const QString& value);
  static QString& field(TunnelConfig& c, Secret s);
  SecretSlot& slot(Secret s) { return slots_[static_cast<size_t>(s)]; }
  const SecretSlot& slot(Secret s) const { return slots_[static_cast<size_t>(s)]; }

  Preferences& prefs_;
  SecretStore& secrets_;
  TunnelConfig config_;
  TunnelConfig stored_;  // what the next start would load
  QString saveError_;
  bool recordUnreadable_ = false;  // the stored record did not read: the built-in one is used
  std::array<SecretSlot, 3> slots_;
};
