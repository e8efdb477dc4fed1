// What the account windows share: the connection values of a request to the typed server, and
// the writing of a sign-in into the stored configuration, one saved assignment per field.
#pragma once

#include <QString>
#include <functional>

#include "app/core/TunnelConfig.h"
#include "app/service/AuthService.h"

namespace AccountStore {

// A copy of the stored configuration.
TunnelConfig config();
// One read-modify-write of the stored configuration, saved at once.
void update(const std::function<void(TunnelConfig&)>& change);

// The typed server with the stored TLS switch, API port and certificate setting; with the
// stored REALITY values when asked for and the stored transport is exactly "reality".
AuthService::Target target(const QString& typedServer, bool withReality);

// Writes the configuration answer field by field (thirteen saves). resetObfsManual: whether the
// service's obfuscation also drops a manual choice (sign-in and pairing do; registration not).
void applyVPNConfig(const AuthService::VPNConfig& answer, const QString& server,
                    bool resetObfsManual);

// Stores a finished sign-in: the session fields, then the address and the configuration
// answer. email is written to lastEmail only when given.
struct SignIn {
  QString token;  // "" for a device-key session
  bool keyFirst = false;
  std::optional<QString> email;
  QString server;
  bool resetObfsManual = true;
};
void storeSignIn(const SignIn& s, const AuthService::VPNConfig& answer);

}  // namespace AccountStore
