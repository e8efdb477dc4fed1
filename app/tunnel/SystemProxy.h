// Makes the client's SOCKS listener the system SOCKS proxy of every enabled network service,
// and takes back exactly that: never a proxy the user set up. The tools run through a CommandRunner
// ("networksetup" is the stand-in's on Linux); lines go to the log sink on the main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace nv::platform {
class CommandRunner;
}

class SystemProxy {
 public:
  // True when some service took the proxy.
  static bool enable(const QString& port);
  static void disable();
  // The same on a utility thread; background switches run one at a time, in call order. done
  // (if given) runs on the main thread once the switch has ended, whatever came of it.
  static void enableInBackground(const QString& port, std::function<void()> done = {});
  static void disableInBackground();
  static void waitForIdle();

  // Seams for tests and for the manager that owns the log (the sink runs on the main thread).
  static void setRunner(nv::platform::CommandRunner* runner);  // null: the default runner
  static void setLogSink(std::function<void(const QString&)> sink);
  // Where the services switched on are recorded (0600), so that a later run switches off what
  // an earlier one left on, and nothing else. Empty: not recorded.
  static void setRecordPath(const QString& path);
  // Told (on the main thread) whether the proxy has to be set by hand: true when switching on
  // found no system proxy setting that took it, false once it took or was switched off. With
  // true, `unwritten` holds the tool's words where the system has the setting but it could not
  // be written (a full home); it is empty where the system has no such setting.
  static void setByHandSink(std::function<void(bool byHand, const QString& unwritten)> sink);

  static QStringList enabledServices();
  // The enabled services in the output of "networksetup -listnetworkserviceorder".
  static QStringList parseServiceOrder(const QString& output);

 private:
  static QStringList activeNetworkServices();
  // The service's SOCKS proxy is on and names 127.0.0.1 and port.
  static bool pointsAtListener(const QString& service, const QString& port);
  // A failure's words (the tool's last line, or how it failed) go to `why`.
  static bool run(const QStringList& toolAndArgs, QString* why = nullptr);
  static void log(const QString& line);
  static void tellByHand(bool byHand, const QString& unwritten = {});
};
