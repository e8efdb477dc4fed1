/*
 * Keeps the latest published facts about the tunnel and tells listeners when they change. Setters
 * store before they emit, so a slot that reads back gets the new value, and they emit even when
 * the value is the same. The stats port has no signal, so its readers have to ask for it.
 */
#include "app/monitor/TunnelFacts.h"

TunnelFacts& TunnelFacts::shared() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static TunnelFacts* facts = new TunnelFacts;
  return *facts;
}

QString TunnelFacts::stateWord() const {
  switch (state_) {
    case State::disconnected:
      return QStringLiteral("disconnected");
    case State::connecting:
      return QStringLiteral("connecting");
    case State::connected:
      return QStringLiteral("connected");
    case State::failed:
      return QStringLiteral("failed");
  }
  // Reached only by a value outside the enumerators.
  return QStringLiteral("disconnected");
}

void TunnelFacts::setState(State s) {
  state_ = s;
  emit stateChanged();
}

void TunnelFacts::setStatsPort(std::optional<int> port) { statsPort_ = port; }

void TunnelFacts::setAssignedCIDR(const QString& cidr) {
  assignedCIDR_ = cidr;
  emit pathChanged();
}

void TunnelFacts::setGateway(const QString& gw) {
  gateway_ = gw;
  emit pathChanged();
}

void TunnelFacts::setExitIP(const std::optional<QString>& ip) {
  exitIP_ = ip;
  emit pathChanged();
}

void TunnelFacts::setSocksActive(bool active) {
  socksActive_ = active;
  emit pathChanged();
}

void TunnelFacts::setLogLines(const QStringList& lines) {
  logLines_ = lines;
  emit logLinesChanged();
}

void TunnelFacts::clearLogLines() {
  logLines_.clear();
  emit logLinesChanged();
  emit logClearRequested();
}
