/*
 * Fills in the defaults that depend on build settings; builtIn starts from the same record and
 * changes only the migration flag.
 */
#include "app/core/TunnelConfig.h"

#include "app/core/BuildSettings.h"

TunnelConfig::TunnelConfig()
    : server(QString::fromUtf8(BuildSettings::kDefaultServerHost) + QStringLiteral(":8446")),
      realityPublicKey(QString::fromUtf8(BuildSettings::kRealityPublicKey)),
      realityServerName(QString::fromUtf8(BuildSettings::kRealityServerName)) {}

TunnelConfig TunnelConfig::builtIn() {
  TunnelConfig c;
  c.keyFirstMigrated = true;
  return c;
}
