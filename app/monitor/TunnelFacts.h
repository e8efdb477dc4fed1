// What the monitor's views read of the running tunnel, and the one thing they change (the
// in-memory log). The tunnel supervisor publishes into it through the setters; the monitor
// never reaches into the supervisor itself, so its models and views are tested without one.
#pragma once

#include <QObject>
#include <QStringList>
#include <optional>

class TunnelFacts : public QObject {
  Q_OBJECT
 public:
  enum class State { disconnected, connecting, connected, failed };

  explicit TunnelFacts(QObject* parent = nullptr) : QObject(parent) {}
  // The instance the application wires to its tunnel manager.
  static TunnelFacts& shared();

  State state() const { return state_; }
  // "disconnected", "connecting", "connected" or "failed" (a failure's text is not included).
  QString stateWord() const;
  // The running client's loopback API port, from "stats: listening on %s".
  std::optional<int> statsPort() const { return statsPort_; }
  QString assignedCIDR() const { return assignedCIDR_; }
  QString gateway() const { return gateway_; }
  std::optional<QString> exitIP() const { return exitIP_; }
  bool socksActive() const { return socksActive_; }
  QStringList logLines() const { return logLines_; }

  void setState(State s);
  void setStatsPort(std::optional<int> port);
  void setAssignedCIDR(const QString& cidr);
  void setGateway(const QString& gw);
  void setExitIP(const std::optional<QString>& ip);
  void setSocksActive(bool active);
  void setLogLines(const QStringList& lines);
  // Empties the list and asks its owner to do the same (logClearRequested).
  void clearLogLines();

 signals:
  void stateChanged();
  void pathChanged();  // address, gateway, exit address or SOCKS flag
  void logLinesChanged();
  void logClearRequested();

 private:
  State state_ = State::disconnected;
  std::optional<int> statsPort_;
  QString assignedCIDR_;
  QString gateway_;
  std::optional<QString> exitIP_;
  bool socksActive_ = false;
  QStringList logLines_;
};
