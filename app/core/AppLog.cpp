#include "app/core/AppLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <cerrno>
#include <cstring>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"

namespace {

// Appends and trims from the main thread and from background tasks would otherwise interleave
// (a trim could drop an entry appended between its read and its rewrite).
QMutex& fileMutex() {
  static QMutex m;
  return m;
}

// The log names every place the user went: the folder that holds it and the file are the
// user's alone. Folders that are missing are made 0700, as XDG asks; the log folder itself is
// narrowed to 0700 when an earlier version left it wider.
bool makePrivateFolder(const QString& dir) {
  const QByteArray path = QFile::encodeName(QDir::cleanPath(QDir(dir).absolutePath()));
  for (qsizetype at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const QByteArray part = path.left(at);
    if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(path.constData(), 0700);
  return true;
}

QMutex& shownMutex() {
  static QMutex m;
  return m;
}

QPointer<AppLog>& shownLog() {
  static QPointer<AppLog> log;
  return log;
}

// Notes made before the Logs window's log exists (the settings are read first of all).
QStringList& pendingNotes() {
  static QStringList lines;
  return lines;
}
constexpr qsizetype kMaxPendingNotes = 20;

// Puts line in the Logs window (memory only): direct on the log's own thread, queued from any
// other, kept until there is a log to show it.
void showLine(const QString& line) {
  QPointer<AppLog> shown;
  {
    QMutexLocker l(&shownMutex());
    shown = shownLog();
    if (!shown) {
      if (pendingNotes().size() < kMaxPendingNotes) pendingNotes().append(line);
      return;
    }
  }
  QMetaObject::invokeMethod(shown, [shown, line] {
    if (shown) shown->addLine(line);
  });
}

// Whether the last append to the log file failed (under fileMutex): the failure is noted in
// the Logs window once, and again only after the file took an entry in between.
bool& fileFailing() {
  static bool failing = false;
  return failing;
}

void fileWritten(bool ok, int error) {
  if (ok || fileFailing()) {
    fileFailing() = !ok;
    return;
  }
  fileFailing() = true;
  showLine(AppLog::kWarning +
           QStringLiteral("app.log cannot be written (%1): new lines are kept only in this window")
               .arg(QString::fromLocal8Bit(::strerror(error ? error : EIO))));
}

}  // namespace

void AppLog::setShownLog(AppLog* log) {
  QStringList pending;
  {
    QMutexLocker l(&shownMutex());
    shownLog() = log;
    if (log) pending.swap(pendingNotes());
  }
  for (const QString& line : pending) log->addLine(line);
}

void AppLog::note(const QString& line) {
  showLine(line);
  appendToLogFile(line);
}

void AppLog::log(const QString& line) {
  addLine(line);
  appendToLogFile(line);
}

void AppLog::addLine(const QString& line) {
  lines_.append(line);
  if (lines_.size() > kMaxLines) lines_.remove(0, kDropLines);
  emit logLinesChanged();
}

void AppLog::clearLines() {
  if (lines_.isEmpty()) return;
  lines_.clear();
  emit logLinesChanged();
}

std::optional<QString> AppLog::logFileURL() {
  auto dir = AppPaths::logsDir();
  if (!dir) return std::nullopt;
  return QDir(*dir).filePath("app.log");
}

void AppLog::appendToLogFile(const QString& line) {
  appendToLogFile(line, logFileURL(), QDateTime::currentDateTime());
}

void AppLog::appendToLogFile(const QString& line, const std::optional<QString>& path,
                             const QDateTime& now) {
  if (!path) return;
  // A fixed numeric pattern; the C locale keeps its digits ASCII whatever the user's locale.
  QByteArray entry =
      (QLocale::c().toString(now, QStringLiteral("yyyy-MM-dd HH:mm:ss")) + u' ' + line + u'\n')
          .toUtf8();
  QMutexLocker l(&fileMutex());
  if (!makePrivateFolder(QFileInfo(*path).absolutePath())) return fileWritten(false, errno);
  QFile f(*path);
  if (!f.exists() || !f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
    int error = 0;
    const bool ok = writeFileAtomically(*path, entry, 0600, &error);
    return fileWritten(ok, error);
  }
  // A log left readable by others by an earlier version becomes the user's alone.
  if (f.permissions() &
      (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther))
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  const qint64 start = f.size();
  errno = 0;
  if (!f.seek(start) || f.write(entry) != entry.size() || !f.flush()) {
    const int error = errno ? errno : ENOSPC;
    // Half an entry would run into the next one: the file ends where it did.
    f.resize(start);
    return fileWritten(false, error);
  }
  fileWritten(true, 0);
  qint64 position = f.pos();
  f.close();
  if (position > kMaxFileBytes) trimLogFile(*path);
}

void AppLog::trimLogFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return;
  QByteArray all = f.readAll();
  f.close();
  QList<QByteArray> pieces = all.split('\n');
  qsizetype keep = pieces.size() / 2;
  QByteArray out = pieces.mid(pieces.size() - keep).join('\n');
  writeFileAtomically(path, out, 0600);
}
