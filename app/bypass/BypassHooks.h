// What the settings window and the bypass features need of the running tunnel, as one
// observable seam the application's start-up keeps in step with the tunnel manager (tests set
// it by hand): whether the tunnel is connected, whether the running client is a SOCKS-mode
// child, and the client's loopback API port. The reconnect after a bypass change goes through
// AccessHooks::reconnectIfRunning. Main thread only.
#pragma once

#include <QObject>
#include <optional>

class TunnelStatus : public QObject {
  Q_OBJECT
 public:
  static TunnelStatus& shared();

  bool connected() const { return connected_; }
  bool socksActive() const { return socksActive_; }
  std::optional<int> statsPort() const { return statsPort_; }
  // The system has no proxy setting that took the SOCKS proxy: it is set by hand.
  bool systemProxyByHand() const { return systemProxyByHand_; }
  // Where the system has the setting but it could not be written: why, in the user's words
  // (the tool's own where they name no cause the application words itself); else empty.
  QString systemProxyUnwritten() const;

  void setConnected(bool on);
  void setSocksActive(bool on);
  void setStatsPort(std::optional<int> port);
  void setSystemProxyByHand(bool on, const QString& unwritten = {});

 signals:
  void changed();

 private:
  bool connected_ = false;
  bool socksActive_ = false;
  bool systemProxyByHand_ = false;
  QString unwritten_;  // the tool's words
  std::optional<int> statsPort_;
};

namespace BypassHooks {
inline std::optional<int> statsPort() { return TunnelStatus::shared().statsPort(); }
inline bool tunnelConnected() { return TunnelStatus::shared().connected(); }
}  // namespace BypassHooks
