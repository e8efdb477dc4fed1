// The application's one manager, with the service's configuration fetch.
#include "app/bootstrap/Bootstrap.h"
#include "app/tunnel/TunnelServiceFetch.h"

TunnelManager& TunnelManager::shared() {
  static TunnelManager* m = [] {
    Deps d = defaultDeps();
    d.fetchConfig = serviceConfigFetcher();
    // After repeated failures the manager also tries the bootstrap manifest's servers.
    d.cachedServers = [](const QString& transport) { return Bootstrap::cachedServers(transport); };
    auto* made = new TunnelManager(std::move(d));
    // The Logs window shows this manager's lines; other parts' failures join them there.
    AppLog::setShownLog(&made->appLog());
    return made;
  }();
  return *m;
}
