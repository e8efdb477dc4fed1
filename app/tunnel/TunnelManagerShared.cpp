// The application's one manager, with the service's configuration fetch.
#include "app/tunnel/TunnelServiceFetch.h"

TunnelManager& TunnelManager::shared() {
  static TunnelManager* m = [] {
    Deps d = defaultDeps();
    d.fetchConfig = serviceConfigFetcher();
    return new TunnelManager(std::move(d));
  }();
  return *m;
}
