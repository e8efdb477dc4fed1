/*
 * Translates between the tunnel manager's fetch types and those of AuthService. The fetcher copies
 * a request into a service target and starts the fetch; the answer, success or failure, goes
 * through tunnelFetchResult to the caller's callback.
 */
#include "app/tunnel/TunnelServiceFetch.h"

#include <QCoreApplication>

TunnelFetchResult tunnelFetchResult(const ServiceResult<AuthService::VPNConfig>& result) {
  if (result.ok()) {
    const AuthService::VPNConfig& c = result.value();
    TunnelFetchedConfig out;
    out.servers = c.servers;
    out.key = c.key;
    out.wsPath = c.wsPath;
    out.transport = c.transport;
    out.obfs = c.obfs;
    out.tls = c.tls;
    out.discoveryURL = c.discoveryURL;
    out.reportURL = c.reportURL;
    out.isAdmin = c.isAdmin;
    return out;
  }
  const ServiceError& e = result.error();
  TunnelFetchError err;
  err.description = e.description();
  // An error that is no ConfigError leaves the kind at its default, so only the description tells
  // what happened.
  if (const ConfigError* c = e.config()) {
    switch (c->kind) {
      case ConfigError::Kind::unauthorized:
        err.kind = TunnelFetchError::Kind::unauthorized;
        break;
      case ConfigError::Kind::http:
        err.kind = TunnelFetchError::Kind::http;
        // Only an HTTP failure carries a status; for the other kinds the field keeps its default.
        err.status = c->status;
        break;
      default:
        err.kind = TunnelFetchError::Kind::otherConfigError;
    }
  }
  return err;
}

TunnelConfigFetcher serviceConfigFetcher() {
  return [](const TunnelFetchRequest& r, std::function<void(const TunnelFetchResult&)> done) {
    AuthService::Target t;
    t.server = r.server;
    t.tls = r.tlsEnabled;
    t.authProxyPort = r.authProxyPort;
    t.tlsSkipVerify = r.tlsSkipVerify;
    if (r.reality)
      t.reality = AuthService::RealityParams{r.reality->publicKey, r.reality->shortID,
                                             r.reality->serverName, r.reality->fingerprint};
    // The call returns before the answer is there. The application object is the callback's
    // context: once it is destroyed, done is not called.
    QCoro::connect(AuthService::fetchConfig(t, r.token), QCoreApplication::instance(),
                   [done](const ServiceResult<AuthService::VPNConfig>& result) {
                     done(tunnelFetchResult(result));
                   });
  };
}
