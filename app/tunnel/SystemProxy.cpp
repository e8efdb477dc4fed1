#include "app/tunnel/SystemProxy.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QThreadPool>
#include <optional>
#include <utility>

#include "app/core/AtomicFile.h"
#include "platform/runner.h"

namespace {
// enable() and disable() may run on pool threads at the same time as each other.
QMutex gMutex;
QStringList gEnabled;
nv::platform::CommandRunner* gRunner = nullptr;
std::function<void(const QString&)> gSink;
QString gRecordPath;
std::function<void(bool, const QString&)> gByHandSink;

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

QString recordPath() {
  QMutexLocker lock(&gMutex);
  return gRecordPath;
}

// What this application switched on, kept across its runs: {"port": P, "services": [...]}.
void writeRecord(const QString& port, const QStringList& services) {
  const QString path = recordPath();
  if (path.isEmpty()) return;
  QJsonObject o{{"port", port}, {"services", QJsonArray::fromStringList(services)}};
  writeFileAtomically(path, QJsonDocument(o).toJson(QJsonDocument::Compact), 0600);
}

std::optional<std::pair<QString, QStringList>> readRecord() {
  const QString path = recordPath();
  if (path.isEmpty()) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonObject o = QJsonDocument::fromJson(f.read(64 * 1024)).object();
  QStringList services;
  for (const QJsonValue& v : o.value("services").toArray())
    if (v.isString()) services << v.toString();
  const QString port = o.value("port").toString();
  if (port.isEmpty() || services.isEmpty()) return std::nullopt;
  return std::make_pair(port, services);
}
}  // namespace

void SystemProxy::setRunner(nv::platform::CommandRunner* r) {
  QMutexLocker lock(&gMutex);
  gRunner = r;
}

void SystemProxy::setRecordPath(const QString& path) {
  QMutexLocker lock(&gMutex);
  gRecordPath = path;
}

bool SystemProxy::pointsAtListener(const QString& service, const QString& port) {
  nv::platform::Command cmd;
  cmd.name = "/usr/sbin/networksetup";
  cmd.args = {"-getsocksfirewallproxy", service.toStdString()};
  cmd.output = nv::platform::OutputMode::kStdout;
  auto res = runner().Run(cmd);
  if (res.err) return false;
  const QStringList lines = QString::fromUtf8(QByteArray::fromStdString(res.output)).split('\n');
  return lines.contains(QStringLiteral("Enabled: Yes")) &&
         lines.contains(QStringLiteral("Server: 127.0.0.1")) &&
         lines.contains(QStringLiteral("Port: ") + port);
}

void SystemProxy::setLogSink(std::function<void(const QString&)> sink) {
  QMutexLocker lock(&gMutex);
  gSink = std::move(sink);
}

void SystemProxy::setByHandSink(std::function<void(bool, const QString&)> sink) {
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

bool SystemProxy::run(const QStringList& toolAndArgs, QString* why) {
  nv::platform::Command cmd;
  QString tool = toolAndArgs.value(0);
  cmd.name = (tool.startsWith('/') ? tool : "/usr/sbin/" + tool).toStdString();
  for (qsizetype i = 1; i < toolAndArgs.size(); ++i)
    cmd.args.push_back(toolAndArgs[i].toStdString());
  if (why) cmd.output = nv::platform::OutputMode::kCombined;
  auto res = runner().Run(cmd);
  if (!res.err) return true;
  if (why) {
    // The tool's own last words, kept to one printable line of the log.
    QString text = QString::fromUtf8(QByteArray::fromStdString(res.output));
    QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QString last = lines.isEmpty() ? QString::fromStdString(res.err.Message()) : lines.last();
    for (QChar& c : last)
      if (!c.isPrint()) c = QLatin1Char(' ');
    *why = last.trimmed().left(200);
  }
  return false;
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

void SystemProxy::tellByHand(bool byHand, const QString& unwritten) {
  std::function<void(bool, const QString&)> sink;
  {
    QMutexLocker lock(&gMutex);
    sink = gByHandSink;
  }
  if (!sink) return;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [sink, byHand, unwritten] { sink(byHand, unwritten); }, Qt::QueuedConnection);
}

bool SystemProxy::enable(const QString& port) {
  QStringList pieces = port.split(':', Qt::SkipEmptyParts);
  QString p = pieces.isEmpty() ? QStringLiteral("1080") : pieces.last();
  QStringList services = activeNetworkServices();
  // A service whose switch fails is not using the proxy (the tool says so where the system
  // has no proxy setting), and the log must not say it is; no service at all is the same.
  QStringList on;
  QString why;
  for (const QString& s : services) {
    run({"networksetup", "-setsocksfirewallproxy", s, "127.0.0.1", p});
    if (run({"networksetup", "-setsocksfirewallproxystate", s, "on"}, &why)) on << s;
  }
  if (!services.isEmpty()) {
    {
      QMutexLocker lock(&gMutex);
      gEnabled = services;
    }
    writeRecord(p, services);
  }
  // The tool says whether the system has no setting to take the proxy or could not write it
  // (a full disk, a settings service that failed): the log and the by-hand notice say which.
  const bool noSetting = services.isEmpty() || why.contains(QLatin1String("no proxy setting"));
  tellByHand(on.isEmpty(), on.isEmpty() && !noSetting ? why : QString());
  if (on.isEmpty()) {
    log("System SOCKS proxy not set: " +
        (noSetting ? QStringLiteral("this system has no proxy setting to take it")
                   : "the proxy setting could not be written (" + why + ")") +
        ". Set the SOCKS5 proxy 127.0.0.1:" + p + " by hand in each application.");
    return false;
  }
  log("System SOCKS proxy ON (127.0.0.1:" + p + ") for: " + on.join(", "));
  return true;
}

void SystemProxy::disable() {
  QStringList services;
  {
    QMutexLocker lock(&gMutex);
    services = gEnabled;
  }
  // After a restart only what an earlier run switched on, and only where the setting still
  // points at that listener: a proxy the user set up is theirs to keep.
  if (services.isEmpty()) {
    if (auto record = readRecord()) {
      for (const QString& s : record->second)
        if (pointsAtListener(s, record->first)) services << s;
    }
  }
  for (const QString& s : services) run({"networksetup", "-setsocksfirewallproxystate", s, "off"});
  {
    QMutexLocker lock(&gMutex);
    gEnabled.clear();
  }
  if (const QString path = recordPath(); !path.isEmpty()) QFile::remove(path);
  tellByHand(false);
  log("System SOCKS proxy OFF");
}

void SystemProxy::enableInBackground(const QString& port, std::function<void()> done) {
  queue().start([port, done = std::move(done)] {
    enable(port);
    if (!done) return;
    // After the log line and the by-hand report, which were queued first.
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, done, Qt::QueuedConnection);
  });
}

void SystemProxy::disableInBackground() {
  queue().start([] { disable(); });
}

void SystemProxy::waitForIdle() { queue().waitForDone(); }
