// The application's whole persisted configuration: a plain value record of 45 fields.
//
// Each field's JSON key is its name. Reading is tolerant field by field (a missing, null or
// mistyped value leaves that field at its default); optional fields distinguish absent from
// empty. The three secret fields are kept out of the stored JSON by PreferencesManager.
// Members that derive values live in TunnelConfigDerived.cpp, the network bookkeeping in
// TunnelConfigNetworks.cpp.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

#include "app/core/BypassBaseList.h"
#include "app/core/BypassOffer.h"
#include "app/core/BypassProfileFile.h"
#include "app/core/BypassSync.h"
#include "app/core/NetworkOption.h"

struct TunnelConfig {
  using ProfileMap = QMap<QString, QStringList>;
  using TimeMap = QMap<QString, qint64>;  // Unix milliseconds

  QString server;  // default: the build's server host + ":8446"
  QString keyHex;  // secret
  QString token;   // secret
  QString lastEmail;
  QString deviceKeyHex;  // secret
  std::optional<QString> authProxyPort;
  QString networkId;
  QString extraNetworkIdsJSON = QStringLiteral("[]");
  QString networksJSON = QStringLiteral("[]");
  QString transport = QStringLiteral("reality");
  QString wsPath = QStringLiteral("/vpn");
  QString obfs = QStringLiteral("none");
  bool obfsManual = false;
  QString realityPublicKey;  // default: build setting
  QString realityShortID = QStringLiteral("7c15e08d4fa6b9c1");
  QString realityServerName;  // default: build setting
  QString realityFingerprint = QStringLiteral("chrome");
  bool tlsEnabled = true;
  bool tlsSkipVerify = false;
  QString socksAddr = QStringLiteral("127.0.0.1:1080");
  QString mode = QStringLiteral("tun");
  QString coordURL;
  bool allowManagedRoutes = false;
  bool killSwitch = false;
  bool rotateConns = false;
  bool keyFirst = true;
  bool keySession = false;
  bool keyFirstMigrated = false;
  std::optional<bool> blockTrackers;
  std::optional<QStringList> bypassDomains;
  std::optional<ProfileMap> bypassProfiles;
  std::optional<QString> activeBypassProfile;
  std::optional<TimeMap> bypassProfileTimes;
  std::optional<TimeMap> bypassProfileDeleted;
  std::optional<QList<BypassBaseList>> bypassBaseLists;
  std::optional<QString> bypassCountry;
  std::optional<TimeMap> bypassOfferDismissed;
  std::optional<bool> bypassAdviceAgreed;
  std::optional<bool> bypassCanEditBase;
  std::optional<QMap<QString, ProfileMap>> bypassSuggested;
  std::optional<bool> bypassCheckAgreed;
  QString discoveryURL;
  QString reportURL;
  bool isAdmin = false;
  QString fleetConsoleURL;

  // A record holding the defaults.
  TunnelConfig();
  // The configuration used when nothing readable is stored: the defaults with
  // keyFirstMigrated true.
  static TunnelConfig builtIn();

  // --- JSON (TunnelConfigJson.cpp) ---
  // None only when the bytes are not valid JSON; a valid non-object gives the defaults.
  static std::optional<TunnelConfig> fromJson(const QByteArray& json);
  // One compact object; optional fields only when present.
  QByteArray toJson() const;

  // --- Derived values (TunnelConfigDerived.cpp) ---
  bool hasSession() const;
  bool hasAccount() const;
  QString effectiveAuthURL() const;
  QString effectiveAuthProxyPort() const;
  QString effectiveWSPath() const;
  QString effectiveReportURL() const;
  bool blockTrackersEnabled() const;
  QStringList bypassDomainsList() const;
  // Stores list unchanged (absent when empty) and, when it changes the active profile's
  // entry, replaces that entry and stamps the profile with nowMs.
  void setBypassDomainsList(const QStringList& list, qint64 nowMs = currentUnixMs());
  QString sessionMenuLabel() const;
  // Records a profile's change time and clears its deletion mark.
  void stampBypassProfile(const QString& name, qint64 atMs);

  static QString bypassHost(const QString& entry);
  // bypassHost(entry) when that is a host name a bypass list can route by: two or more labels
  // of letters, digits and inner hyphens (a name in another script in its ASCII form), not an
  // address; "" otherwise. Every list handed to the client holds only such names, whatever
  // reached the stored lists (typed, imported, synced, ready-made or advised).
  static QString bypassHostName(const QString& entry);
  // A host name as the user reads it: a name kept in its ASCII form (labels "xn--…") in its
  // own script; any other text unchanged.
  static QString bypassHostForDisplay(const QString& host);
  static QString joinAddress(const QString& address, const QString& tunnelPort,
                             const QString& authProxyPort);
  static QString kindDescription(const std::optional<QString>& kind);
  // Wall-clock now in Unix milliseconds, the fraction dropped.
  static qint64 currentUnixMs();

  // --- Bypass profiles and country offers (TunnelConfigBypass.cpp) ---
  // Times are Unix milliseconds; nowMs stands in for the wall clock in tests.
  BypassSyncBook bypassSyncBook() const;
  // Replaces the whole local book with the service's; true when the effective bypass list
  // changed.
  bool applyBypassSync(const BypassSyncBook& profiles);
  // Display order: case ignored, digit runs by value, in the system locale.
  QStringList bypassProfileNames() const;
  bool saveBypassProfile(const QString& name, qint64 nowMs = currentUnixMs());
  void deleteBypassProfile(const QString& name, qint64 nowMs = currentUnixMs());
  QByteArray exportBypassProfiles() const;
  // The number of profiles taken, or why nothing was changed.
  std::variant<int, BypassProfileFile::Failure> importBypassProfiles(
      const QByteArray& bytes, qint64 nowMs = currentUnixMs());
  // The profile that belongs to a country code, if any.
  std::optional<QString> bypassProfile(const QString& country) const;
  // The country a profile belongs to, if any.
  std::optional<QString> bypassCountryOf(const QString& profile) const;
  std::optional<BypassOffer> bypassOffer(qint64 nowMs = currentUnixMs()) const;
  void addBypassBase(const BypassBaseList& base, qint64 nowMs = currentUnixMs());
  // The menu title for a base list; none when it would add nothing.
  std::optional<QString> bypassBaseItem(const BypassBaseList& base) const;

  // --- Networks (TunnelConfigNetworks.cpp) ---
  QList<NetworkOption> networks() const;
  void setNetworks(const QList<NetworkOption>& list);
  QStringList extraNetworkIds() const;
  void setExtraNetworkIds(const QStringList& ids);
  void rememberJoinedNetwork(const QString& id, const QString& name, const QString& kind);
  void leaveNetwork(const QString& id);
  void selectDefault();
  void setExtraEnabled(const QString& id, bool on);
  QList<NetworkOption> joinedOverlays() const;
  QList<NetworkOption> internetCapableOverlays() const;
  QString extraNetworksFlag() const;
  QString primaryKind() const;
};

Q_DECLARE_METATYPE(TunnelConfig)
