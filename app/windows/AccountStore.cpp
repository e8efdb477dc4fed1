/*
 * Reads and writes the stored connection configuration for the account windows. Every write goes
 * through update, which changes a copy and stores it whole, so each step sees what the one before
 * saved. storeSignIn writes the session fields and the typed server first, then applyVPNConfig,
 * whose answer may replace that server.
 */
#include "app/windows/AccountStore.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "app/core/PreferencesManager.h"

namespace AccountStore {

TunnelConfig config() { return PreferencesManager::shared().config(); }

void update(const std::function<void(TunnelConfig&)>& change) {
  TunnelConfig c = config();
  change(c);
  PreferencesManager::shared().setConfig(c);
}

AuthService::Target target(const QString& typedServer, bool withReality) {
  const TunnelConfig c = config();
  AuthService::Target t;
  t.server = typedServer;
  t.tls = c.tlsEnabled;
  t.authProxyPort = c.effectiveAuthProxyPort();
  t.tlsSkipVerify = c.tlsSkipVerify;
  if (withReality && c.transport == QLatin1String("reality")) {
    t.reality = AuthService::RealityParams{c.realityPublicKey, c.realityShortID,
                                           c.realityServerName, c.realityFingerprint};
  }
  return t;
}

void applyVPNConfig(const AuthService::VPNConfig& a, const QString& server, bool resetObfsManual) {
  // The answer's first server wins, then the typed one; with neither, the stored address stays.
  update([&](TunnelConfig& c) {
    if (!a.servers.isEmpty())
      c.server = a.servers.first();
    else if (!server.isEmpty())
      c.server = server;
  });
  update([&](TunnelConfig& c) { c.keyHex = a.key; });
  update([&](TunnelConfig& c) { c.wsPath = a.wsPath; });
  update([&](TunnelConfig& c) { c.transport = a.transport; });
  update([&](TunnelConfig& c) { c.obfs = a.obfs; });
  if (resetObfsManual) update([](TunnelConfig& c) { c.obfsManual = false; });
  // The answer can switch TLS on, never off.
  if (a.tls) update([](TunnelConfig& c) { c.tlsEnabled = true; });
  update([&](TunnelConfig& c) { c.discoveryURL = a.discoveryURL; });
  update([&](TunnelConfig& c) { c.reportURL = a.reportURL; });
  update([&](TunnelConfig& c) { c.isAdmin = a.isAdmin; });
  update([&](TunnelConfig& c) { c.setNetworks(a.networks); });
  update([&](TunnelConfig& c) { c.fleetConsoleURL = a.fleetConsoleURL; });
  // A chosen network lasts only while the answer lists it: with "gone" stored and only "n1"
  // answered, the choice becomes empty.
  update([&](TunnelConfig& c) {
    if (c.networkId.isEmpty()) return;
    for (const NetworkOption& n : a.networks) {
      if (n.id == c.networkId) return;
    }
    c.networkId.clear();
  });
}

void storeSignIn(const SignIn& s, const AuthService::VPNConfig& answer) {
  // A device-key session stores an empty token, so one from an earlier sign-in does not linger.
  update([&](TunnelConfig& c) { c.token = s.keyFirst ? QString() : s.token; });
  update([&](TunnelConfig& c) { c.keySession = s.keyFirst; });
  // Set but not cleared here: a later token sign-in resets keySession and leaves keyFirst true.
  if (s.keyFirst) update([](TunnelConfig& c) { c.keyFirst = true; });
  if (s.email) update([&](TunnelConfig& c) { c.lastEmail = *s.email; });
  update([&](TunnelConfig& c) { c.server = s.server; });
  applyVPNConfig(answer, s.server, s.resetObfsManual);
}

}  // namespace AccountStore
