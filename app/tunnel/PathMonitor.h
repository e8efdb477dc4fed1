// Watches whether the network path is usable (the role NWPathMonitor plays on the Mac).
// The first report follows start(); later ones follow changes. Reports arrive on the thread
// that owns the monitor.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class PathMonitor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start() = 0;

 signals:
  void pathUpdated(bool satisfied);
};

using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;

// QNetworkInformation when a backend loads, else the kernel's routing notices (a default route
// present counts as a usable path).
std::unique_ptr<PathMonitor> makeSystemPathMonitor();
