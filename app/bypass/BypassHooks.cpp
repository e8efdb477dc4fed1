/*
 * Keeps the tunnel's state in one process-wide object: a setter that changes a stored value emits
 * changed() after storing it, so a listener reads the new state, and a setter given the value
 * already held does nothing.
 */
#include "app/bypass/BypassHooks.h"

#include <cerrno>
#include <cstring>

#include "app/core/AtomicFile.h"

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

void TunnelStatus::setSystemProxyByHand(bool on, const QString& unwritten) {
  // The reason counts as state too: going from one failure text to another with the flag unchanged
  // still emits.
  if (on == systemProxyByHand_ && unwritten == unwritten_) return;
  systemProxyByHand_ = on;
  unwritten_ = unwritten;
  emit changed();
}

QString TunnelStatus::systemProxyUnwritten() const {
  if (unwritten_.isEmpty()) return {};
  // The tool ends its words with the system's text for the error (strerror's, in whatever
  // letter case the tool writes it).
  for (int e : {ENOSPC, EDQUOT, EACCES, EPERM, EROFS})
    if (unwritten_.endsWith(QString::fromLocal8Bit(::strerror(e)), Qt::CaseInsensitive))
      return writeFailureText(e);
  return unwritten_;
}

void TunnelStatus::setStatsPort(std::optional<int> port) {
  if (port == statsPort_) return;
  statsPort_ = port;
  emit changed();
}
