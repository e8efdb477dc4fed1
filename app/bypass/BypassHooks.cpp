#include "app/bypass/BypassHooks.h"

TunnelStatus& TunnelStatus::shared() {
  static TunnelStatus* instance = new TunnelStatus;
  return *instance;
}

void TunnelStatus::setConnected(bool on) {
  if (on == connected_) return;
  connected_ = on;
  emit changed();
}

void TunnelStatus::setSocksActive(bool on) {
  if (on == socksActive_) return;
  socksActive_ = on;
  emit changed();
}

void TunnelStatus::setSystemProxyByHand(bool on) {
  if (on == systemProxyByHand_) return;
  systemProxyByHand_ = on;
  emit changed();
}

void TunnelStatus::setStatsPort(std::optional<int> port) {
  if (port == statsPort_) return;
  statsPort_ = port;
  emit changed();
}
