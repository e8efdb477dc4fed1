// The clients this application started, and only those. A SOCKS-mode child is recorded (its
// process id and how `ps` describes it: start time and name) in the application's own folder
// while it runs; an earlier copy that ended without stopping its child left that record, and
// the next start ends the process only when it is still that same client. Every other nv-client
// of the user (one started by hand in a terminal) is left alone: at most the log says that
// something holds the port the tunnel needs.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QThreadPool>

#include "app/core/AtomicFile.h"
#include "app/tunnel/DaemonLog.h"
#include "app/tunnel/SystemProxy.h"
#include "app/tunnel/TunnelManager.h"
#include "platform/runner.h"

namespace {
const QString kRecordName = QStringLiteral("nv-client.pid");
constexpr qsizetype kMaxRecord = 4096;

// How ps describes the process: its start time and command name, or nothing when it is no
// nv-client (or ps cannot tell). Two answers that are equal name one process: an id that was
// reused belongs to a process started later.
std::optional<QString> clientIdentity(nv::platform::CommandRunner* runner, qint64 pid) {
  if (!runner || pid <= 0) return std::nullopt;
  nv::platform::Command cmd;
  cmd.name = "/bin/ps";
  cmd.args = {"-o", "lstart=", "-o", "comm=", "-p", std::to_string(pid)};
  cmd.output = nv::platform::OutputMode::kStdout;
  auto res = runner->Run(cmd);
  if (res.err) return std::nullopt;
  const QString text = QString::fromStdString(res.output).trimmed();
  if (text.contains('\n')) return std::nullopt;
  // The name is the last word (on macOS the program's whole path).
  const QString name = text.section(' ', -1);
  if (QFileInfo(name).fileName() != QLatin1String("nv-client")) return std::nullopt;
  return text;
}

// Whether the address is one this machine has a listener on (a bind fails with "in use").
bool addressTaken(const QString& hostPort) {
  const qsizetype colon = hostPort.lastIndexOf(':');
  if (colon <= 0) return false;
  bool ok = false;
  const int port = hostPort.mid(colon + 1).toInt(&ok);
  QString host = hostPort.left(colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
  QHostAddress addr;
  if (!ok || port <= 0 || port > 65535 || !addr.setAddress(host)) return false;
  QTcpServer probe;
  if (probe.listen(addr, static_cast<quint16>(port))) return false;
  return probe.serverError() == QAbstractSocket::AddressInUseError;
}
}  // namespace

void TunnelManager::recordChild(qint64 pid) {
  auto path = supportFile(kRecordName);
  if (!path) return;
  const auto identity = clientIdentity(deps_.runner, pid);
  if (!identity) {
    QFile::remove(*path);
    return;
  }
  QJsonObject o{{"pid", pid}, {"ps", *identity}};
  QDir().mkpath(QFileInfo(*path).absolutePath());
  writeFileAtomically(*path, QJsonDocument(o).toJson(QJsonDocument::Compact), 0600);
}

void TunnelManager::forgetChild() {
  if (auto path = supportFile(kRecordName)) QFile::remove(*path);
}

void TunnelManager::cleanupStaleState() {
  nv::platform::CommandRunner* runner = deps_.runner;
  const std::optional<QString> record = supportFile(kRecordName);
  // Only SOCKS mode's client listens there.
  const QString socksAddr = config().mode == QLatin1String("socks") ? config().socksAddr : QString();
  QPointer<TunnelManager> self(this);
  SystemProxy::disableInBackground();
  QThreadPool::globalInstance()->start([self, runner, record, socksAddr] {
    bool endedOwn = false;
    if (record) {
      // Believed only as the user's own file, never through a link.
      const auto bytes = daemonlog::readOwn(*record, 0);
      QFile::remove(*record);
      const QJsonObject o = bytes && bytes->size() <= kMaxRecord
                                ? QJsonDocument::fromJson(*bytes).object()
                                : QJsonObject();
      const qint64 pid = o.value("pid").toInteger();
      const QString was = o.value("ps").toString();
      const auto now = clientIdentity(runner, pid);
      if (!was.isEmpty() && now && *now == was) {
        nv::platform::Command kill;
        kill.name = "/bin/kill";
        kill.args = {"-TERM", std::to_string(pid)};
        endedOwn = runner && !runner->Run(kill).err;
      }
    }
    // The client this app left was the one holding the port; any other holder stays, and the
    // user learns why the tunnel cannot take it.
    if (endedOwn || socksAddr.isEmpty() || !addressTaken(socksAddr)) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, socksAddr] {
          if (!self) return;
          self->log(AppLog::kWarning + socksAddr +
                    ", the address of the tunnel's SOCKS proxy, is held by another program — "
                    "this app ends only an nv-client it started itself, so stop that program or "
                    "choose another SOCKS port in Settings");
        },
        Qt::QueuedConnection);
  });
}
