// Running the client: a child process in SOCKS mode (its output through one pipe), or in TUN
// mode a root daemon that the administrator script installs and that is followed through its
// log file and a status query.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/core/AtomicFile.h"
#include "app/core/L.h"
#include "app/core/PrivateDir.h"
#include "app/tunnel/DaemonLog.h"
#include "app/tunnel/NVClientLocator.h"
#include "app/tunnel/TunnelManager.h"
#include "platform/runner.h"

namespace {
const QString kLabelPrefix = QStringLiteral("ip.kelmar.norvanetunnel.tun.");
constexpr int kLogTailMs = 300;
constexpr int kLivenessMs = 2000;
// Set on a child when this application sends it the signal to end.
constexpr const char* kStoppedByUs = "nvStoppedByApp";
constexpr const char* kChildPid = "nvChildPid";
}  // namespace

void TunnelManager::startProcess(const TunnelConfig& cfg, const QString& binary) {
  set(socksActive_, cfg.mode == "socks", &TunnelManager::socksActiveChanged);
  runConnected_ = false;
  runElevated_ = cfg.mode == "tun";
  runEnding_ = false;
  daemonPid_.reset();
  lastClientLine_.clear();
  if (cfg.mode == "tun") return startElevatedProcess(cfg, binary);
  setState(TunnelState::connecting());
  log(AppLog::kStart + cfg.server + " [" + cfg.transport + "/" + cfg.obfs + "]");

  Launch launch = buildArgs(cfg);
  auto* p = new QProcess(this);
  p->setProgram(binary);
  p->setArguments(launch.args);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (auto it = launch.env.begin(); it != launch.env.end(); ++it) env.insert(it.key(), it.value());
  p->setProcessEnvironment(env);
  p->setProcessChannelMode(QProcess::MergedChannels);
  p->setStandardInputFile(QProcess::nullDevice());
  QPointer<TunnelManager> self(this);
  QObject::connect(p, &QProcess::readyRead, this, [self, p] {
    if (self) self->handleOutputChunk(p->readAll());
  });
  QObject::connect(p, &QProcess::started, this, [self, p] {
    if (!self) return;
    const qint64 pid = p->processId();
    p->setProperty(kChildPid, pid);
    self->recordedChild_ = pid;
    self->recordChild(pid);
  });
  QObject::connect(p, &QProcess::finished, this, [self, p](int code, QProcess::ExitStatus st) {
    p->deleteLater();
    if (!self) return;
    const qint64 pid = p->property(kChildPid).toLongLong();
    if (pid > 0 && pid == self->recordedChild_) {
      self->recordedChild_ = 0;
      self->forgetChild();
    }
    self->handleOutputChunk(p->readAll());
    // A line the child did not end is still a line.
    if (!self->pendingOutput_.isEmpty()) self->handleOutputChunk("\n");
    // For a child ended by a signal the status is the signal's number. A client this
    // application stopped did not end by itself: its status would read as a failure.
    (void)st;
    self->log(p->property(kStoppedByUs).toBool()
                  ? QStringLiteral("nv-client stopped")
                  : QStringLiteral("Process exited (status %1)").arg(code));
    if (self->process_ != p) {
      // An earlier run that was already replaced or stopped: it only ends the mark that was set
      // for its own end.
      self->restartingSession_ = false;
      return;
    }
    self->process_ = nullptr;
    self->set(self->statsPort_, std::optional<int>(), &TunnelManager::statsPortChanged);
    self->handleProcessExit();
  });
  QObject::connect(p, &QProcess::errorOccurred, this, [self, p](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart || !self) return;
    p->deleteLater();
    if (self->process_ == p) self->process_ = nullptr;
    self->fail(p->errorString());
  });
  process_ = p;
  pendingOutput_.clear();
  p->start();
}

void TunnelManager::handleOutputChunk(const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  pendingOutput_ += bytes;
  qsizetype end = pendingOutput_.lastIndexOf('\n');
  if (end < 0) return;
  QByteArray whole = pendingOutput_.left(end);
  pendingOutput_.remove(0, end + 1);
  QString text = QString::fromUtf8(whole);
  if (text.contains(QChar::ReplacementCharacter)) return;
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) handleLogLine(line);
}

void TunnelManager::stopProcess(QProcess* p, bool interruptFirst) {
  if (!p || p->state() == QProcess::NotRunning) return;
  p->setProperty(kStoppedByUs, true);
  if (interruptFirst && p->processId() > 0) ::kill(static_cast<pid_t>(p->processId()), SIGINT);
  p->terminate();
}

QString TunnelManager::installedListPath(const QString& label) const {
  return QDir(deps_.launchDaemonsDir).filePath(label + ".plist");
}

void TunnelManager::startElevatedProcess(const TunnelConfig& cfg, const QString& binary) {
  // The daemon runs as root: the list names the program by a path that only root can change,
  // never by a link or in a folder that the user or another account could repoint while the
  // administrator prompt is open.
  QString why;
  const auto program = NVClientLocator::canonicalForRoot(binary, &why);
  if (!program) return fail(L("nv-client cannot be started with administrator rights: %@", why));
  // The list holds the tunnel key and names what root runs: it is written only into a folder
  // that is this user's alone.
  const auto folder = privateListDir(&why);
  if (!folder) return fail("Could not write launchd plist: " + why);
  setState(TunnelState::connecting());
  log(AppLog::kStart + cfg.server + " [" + cfg.transport + "/" + cfg.obfs +
      "] (TUN — admin password required)");
  const QString label = kLabelPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  // The session's log lives beside the list, in a folder that is this user's alone: no other
  // account can put a file there for this application to believe.
  const QString logPath = QDir(*folder).filePath(label + ".log");
  {
    QFile::remove(logPath);
    QFile f(logPath);
    if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  }
  // The log of an earlier start that ended by itself is not read any more.
  if (elevatedLogPath_) QFile::remove(*elevatedLogPath_);
  elevatedLogPath_ = logPath;
  elevatedLogOffset_ = 0;

  Launch launch = buildArgs(cfg);
  const QString tempList = QDir(*folder).filePath(label + ".plist");
  const QString installed = installedListPath(label);
  QByteArray plist =
      daemonPropertyList(label, QStringList{*program} + launch.args, launch.env, logPath);
  if (!writeFileAtomically(tempList, plist, 0600))
    return fail("Could not write launchd plist: " +
                QStringLiteral("cannot write %1").arg(tempList));

  const QString script =
      startupScript(tempList, installed, deps_.launchDaemonsDir,
                    QCryptographicHash::hash(plist, QCryptographicHash::Sha256).toHex());
  QStringList argv = deps_.resolveProgram("/usr/bin/osascript", {"-e", appleScriptFor(script)});
  auto* p = new QProcess(this);
  p->setProgram(argv.takeFirst());
  p->setArguments(argv);
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setProcessChannelMode(QProcess::SeparateChannels);
  QPointer<TunnelManager> self(this);
  QObject::connect(p, &QProcess::finished, this,
                   [self, p, tempList, label, folder = *folder](int code,
                                                                QProcess::ExitStatus st) {
                     p->deleteLater();
                     QString err = QString::fromUtf8(p->readAllStandardError());
                     err = err.contains(QChar::ReplacementCharacter) ? QString() : err.trimmed();
                     QFile::remove(tempList);
                     if (!self || self->process_ != p) return;  // stopped during the prompt
                     self->process_ = nullptr;
                     if (st != QProcess::NormalExit || code != 0) {
                       if (!err.isEmpty()) self->log(err);
                       self->fail(adminAuthMessage(err));
                       return;
                     }
                     self->elevatedLabel_ = label;
                     // The script booted every earlier daemon out: their logs go now.
                     daemonlog::removeEarlier(folder, kLabelPrefix, label);
                     self->startElevatedLogTail();
                   });
  QObject::connect(p, &QProcess::errorOccurred, this,
                   [self, p, tempList](QProcess::ProcessError e) {
                     if (e != QProcess::FailedToStart) return;
                     p->deleteLater();
                     QFile::remove(tempList);
                     if (!self) return;
                     if (self->process_ == p) self->process_ = nullptr;
                     self->fail(p->errorString());
                   });
  process_ = p;
  p->start();
}

std::optional<QString> TunnelManager::privateListDir(QString* why) {
  QString dir = deps_.privateDir;
  if (dir.isEmpty()) {
    // No runtime folder of the user's own: a folder of this run's, which no one can have made
    // before us, instead of a fixed name in the shared temporary folder.
    if (!ownPrivateDir_ || PrivateDir::whyNotPrivate(*ownPrivateDir_))
      ownPrivateDir_ = PrivateDir::makeTemporary(deps_.tempDir, QStringLiteral("NorvaneTunnel-"));
    if (!ownPrivateDir_) {
      *why = QStringLiteral("cannot make a private folder in %1").arg(deps_.tempDir);
      return std::nullopt;
    }
    dir = *ownPrivateDir_;
  }
  if (auto bad = PrivateDir::whyNotPrivate(dir)) {
    *why = *bad;
    return std::nullopt;
  }
  return dir;
}

void TunnelManager::stopElevatedTimers() {
  if (elevatedLogTimer_) deps_.scheduler->cancel(elevatedLogTimer_);
  if (elevatedLivenessTimer_) deps_.scheduler->cancel(elevatedLivenessTimer_);
  elevatedLogTimer_ = elevatedLivenessTimer_ = 0;
}

void TunnelManager::startElevatedLogTail() {
  stopElevatedTimers();
  QPointer<TunnelManager> self(this);
  elevatedLogTimer_ = deps_.scheduler->every(kLogTailMs, [self] {
    if (self) self->pollElevatedLog();
  });
  elevatedLivenessTimer_ = deps_.scheduler->every(kLivenessMs, [self] {
    if (self) self->checkElevatedProcessAlive();
  });
}

namespace daemonlog {

std::optional<QByteArray> readOwn(const QString& path, quint64 offset) {
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
  QByteArray out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

void removeEarlier(const QString& folder, const QString& prefix, const QString& label) {
  QDir dir(folder);
  for (const QString& name : dir.entryList({prefix + "*.log"}, QDir::Files | QDir::System))
    if (name != label + ".log") dir.remove(name);
}

}  // namespace daemonlog

void TunnelManager::pollElevatedLog() {
  if (!elevatedLogPath_) return;
  auto read = daemonlog::readOwn(*elevatedLogPath_, elevatedLogOffset_);
  if (!read) return;
  QByteArray bytes = *read;
  // Only whole lines are taken; a line still being written is read on a later tick.
  qsizetype end = bytes.lastIndexOf('\n');
  if (end < 0) return;
  bytes.truncate(end + 1);
  elevatedLogOffset_ += static_cast<quint64>(bytes.size());
  QString text = QString::fromUtf8(bytes);
  if (text.contains(QChar::ReplacementCharacter)) return;
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
    handleLogLine(line);
    if (!elevatedLogPath_) break;  // the line ended the session
  }
}

void TunnelManager::checkElevatedProcessAlive() {
  if (!elevatedLabel_) return;
  // launchctl's own answer that the daemon is not running ends the session. A query that fails
  // says nothing by itself (no reason to tear down root's tunnel and ask for the password
  // again), but the daemon's process that launchctl named before, or the daemon's own word that
  // it is shutting down, still tell its end: a daemon booted out from elsewhere leaves no record
  // to ask about.
  QString why;
  std::optional<qint64> pid;
  DaemonStatus status = daemonStatus(*elevatedLabel_, &why, &pid);
  if (status == DaemonStatus::running && pid) daemonPid_ = pid;
  if (status == DaemonStatus::unknown && daemonEndedUnseen()) {
    log("The tunnel daemon has ended (its status: " + why + ")");
    status = DaemonStatus::gone;
  }
  if (status == DaemonStatus::unknown && !daemonStatusUnknown_)
    log("Cannot read the tunnel daemon's status (" + why + ") — following its log");
  daemonStatusUnknown_ = status == DaemonStatus::unknown;
  if (status != DaemonStatus::gone) return;
  stopElevatedTimers();
  elevatedLabel_.reset();
  daemonPid_.reset();
  // The daemon's last lines (why it ended) come before its end is handled.
  {
    quint64 before;
    do {
      before = elevatedLogOffset_;
      pollElevatedLog();
    } while (elevatedLogOffset_ != before);
  }
  // Gone already: no administrator prompt to boot it out (the next start's script removes its
  // list with every other earlier daemon of the prefix).
  if (!process_) handleProcessExit();
}

bool TunnelManager::daemonEndedUnseen() const {
  if (daemonPid_) return !deps_.processExists(*daemonPid_);
  return runEnding_;
}

std::optional<uint> TunnelManager::daemonOwner(const QString& printOutput) {
  static const QRegularExpression line(QStringLiteral("^\\towner uid = (\\d{1,10})$"),
                                       QRegularExpression::MultilineOption);
  const auto m = line.match(printOutput);
  bool ok = false;
  const qulonglong uid = m.hasMatch() ? m.captured(1).toULongLong(&ok) : 0;
  if (!ok || uid > 0xfffffffeULL) return std::nullopt;
  return static_cast<uint>(uid);
}

TunnelManager::DaemonStatus TunnelManager::daemonStatus(const QString& label, QString* why,
                                                        std::optional<qint64>* pid,
                                                        std::optional<uint>* owner) {
  nv::platform::Command cmd;
  cmd.name = "/bin/launchctl";
  cmd.args = {"print", ("system/" + label).toStdString()};
  cmd.output = nv::platform::OutputMode::kStdout;
  auto res = deps_.runner->Run(cmd);
  if (res.err) {
    if (why) *why = QString::fromStdString(res.err.Message());
    return DaemonStatus::unknown;
  }
  if (owner) *owner = daemonOwner(QString::fromStdString(res.output));
  if (res.output.find("state = running") != std::string::npos) {
    static const QRegularExpression pidLine(QStringLiteral("\\n\\s*pid = (\\d{1,10})\\n"));
    const auto m = pidLine.match(QString::fromStdString(res.output));
    if (pid && m.hasMatch()) *pid = m.captured(1).toLongLong();
    return DaemonStatus::running;
  }
  if (res.output.find("state = ") != std::string::npos) return DaemonStatus::gone;
  if (why) *why = QStringLiteral("no state in launchctl's answer");
  return DaemonStatus::unknown;
}

void TunnelManager::teardownElevatedDaemon(const QString& label) {
  // A daemon that launchd says has ended is not worth an administrator prompt: its list stays
  // until the next start's script boots out every earlier daemon of the prefix. Any other answer
  // (running, or a query that failed) gets the boot-out: the daemon this app started never
  // outlives a disconnect.
  daemonStatusUnknown_ = false;
  if (daemonStatus(label) == DaemonStatus::gone) return;
  QStringList argv = deps_.resolveProgram(
      "/usr/bin/osascript", {"-e", appleScriptFor(bootoutScript(label, installedListPath(label)))});
  const QString program = argv.takeFirst();
  QProcess::startDetached(program, argv);
}

bool TunnelManager::daemonIsRunning(const QString& label) {
  return daemonStatus(label) == DaemonStatus::running;
}
