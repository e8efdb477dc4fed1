#include "app/tunnel/SystemProxy.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThreadPool>

#include "platform/runner.h"

namespace {
// enable() and disable() may run on pool threads at the same time as each other.
QMutex gMutex;
QStringList gEnabled;
nv::platform::CommandRunner* gRunner = nullptr;
std::function<void(const QString&)> gSink;
std::function<void(bool)> gByHandSink;

// One queue for every switch, so an "off" of a teardown always follows the "on" of the tunnel
// that opened before it.
// The pool is destroyed before the state above and waits for a switch still running, so the
// process never ends under a running switch.
QThreadPool& queue() {
  static QThreadPool pool;
  static const bool once = [] {
    pool.setMaxThreadCount(1);
    return true;
  }();
  (void)once;
  return pool;
}

nv::platform::CommandRunner& runner() { return gRunner ? *gRunner : nv::platform::DefaultRunner(); }
}  // namespace

void SystemProxy::setRunner(nv::platform::CommandRunner* r) {
  QMutexLocker lock(&gMutex);
  gRunner = r;
}

void SystemProxy::setLogSink(std::function<void(const QString&)> sink) {
  QMutexLocker lock(&gMutex);
  gSink = std::move(sink);
}

void SystemProxy::setByHandSink(std::function<void(bool)> sink) {
  QMutexLocker lock(&gMutex);
  gByHandSink = std::move(sink);
}

QStringList SystemProxy::enabledServices() {
  QMutexLocker lock(&gMutex);
  return gEnabled;
}

QStringList SystemProxy::parseServiceOrder(const QString& output) {
  QStringList out;
  auto trim = [](QString s) {
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '\t')) s.remove(0, 1);
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '\t')) s.chop(1);
    return s;
  };
  for (const QString& raw : output.split('\n')) {
    QString line = trim(raw);
    if (!line.startsWith('(')) continue;
    qsizetype at = line.indexOf(QStringLiteral(") "));
    if (at < 0) continue;
    QString name = trim(line.mid(at + 2));
    if (name.isEmpty() || name.startsWith('*')) continue;
    out << name;
  }
  return out;
}

QStringList SystemProxy::activeNetworkServices() {
  nv::platform::Command cmd;
  cmd.name = "/usr/sbin/networksetup";
  cmd.args = {"-listnetworkserviceorder"};
  cmd.output = nv::platform::OutputMode::kStdout;
  auto res = runner().Run(cmd);
  QString text = QString::fromUtf8(QByteArray::fromStdString(res.output));
  if (text.contains(QChar::ReplacementCharacter)) text.clear();
  return parseServiceOrder(text);
}

bool SystemProxy::run(const QStringList& toolAndArgs) {
  nv::platform::Command cmd;
  QString tool = toolAndArgs.value(0);
  cmd.name = (tool.startsWith('/') ? tool : "/usr/sbin/" + tool).toStdString();
  for (qsizetype i = 1; i < toolAndArgs.size(); ++i)
    cmd.args.push_back(toolAndArgs[i].toStdString());
  return !runner().Run(cmd).err;
}

void SystemProxy::log(const QString& line) {
  std::function<void(const QString&)> sink;
  {
    QMutexLocker lock(&gMutex);
    sink = gSink;
  }
  if (!sink) return;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [sink, line] { sink(line); }, Qt::QueuedConnection);
}

void SystemProxy::tellByHand(bool byHand) {
  std::function<void(bool)> sink;
  {
    QMutexLocker lock(&gMutex);
    sink = gByHandSink;
  }
  if (!sink) return;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [sink, byHand] { sink(byHand); }, Qt::QueuedConnection);
}

void SystemProxy::enable(const QString& port) {
  QStringList pieces = port.split(':', Qt::SkipEmptyParts);
  QString p = pieces.isEmpty() ? QStringLiteral("1080") : pieces.last();
  QStringList services = activeNetworkServices();
  if (services.isEmpty()) return;
  // A service whose switch fails is not using the proxy (the tool says so where the system
  // has no proxy setting), and the log must not say it is.
  QStringList on;
  for (const QString& s : services) {
    run({"networksetup", "-setsocksfirewallproxy", s, "127.0.0.1", p});
    if (run({"networksetup", "-setsocksfirewallproxystate", s, "on"})) on << s;
  }
  {
    QMutexLocker lock(&gMutex);
    gEnabled = services;
  }
  tellByHand(on.isEmpty());
  if (on.isEmpty()) {
    log("System SOCKS proxy not set: this system has no proxy setting to take it. "
        "Set the SOCKS5 proxy 127.0.0.1:" +
        p + " by hand in each application.");
    return;
  }
  log("System SOCKS proxy ON (127.0.0.1:" + p + ") for: " + on.join(", "));
}

void SystemProxy::disable() {
  QStringList services;
  {
    QMutexLocker lock(&gMutex);
    services = gEnabled;
  }
  if (services.isEmpty()) services = activeNetworkServices();
  for (const QString& s : services) run({"networksetup", "-setsocksfirewallproxystate", s, "off"});
  {
    QMutexLocker lock(&gMutex);
    gEnabled.clear();
  }
  tellByHand(false);
  log("System SOCKS proxy OFF");
}

void SystemProxy::enableInBackground(const QString& port) {
  queue().start([port] { enable(port); });
}

void SystemProxy::disableInBackground() {
  queue().start([] { disable(); });
}

void SystemProxy::waitForIdle() { queue().waitForDone(); }
