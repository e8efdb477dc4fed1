/*
 * Keeps one process-wide expiry mark and signals only when it flips; clearing it emits
 * expiredChanged(false) before renewed().
 */
#include "app/service/SessionWatch.h"

SessionWatch& SessionWatch::shared() {
  static SessionWatch* watch = new SessionWatch;  // lives as long as the process
  return *watch;
}

void SessionWatch::setExpired(bool expired) {
  if (expired == expired_) return;
  expired_ = expired;
  emit expiredChanged(expired);
  if (!expired) emit renewed();
}
