#include "app/core/AppLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include "app/core/AppPaths.h"
#include "app/core/AtomicFile.h"

namespace {

// Appends and trims from the main thread and from background tasks would otherwise interleave
// (a trim could drop an entry appended between its read and its rewrite).
QMutex& fileMutex() {
  static QMutex m;
  return m;
}

}  // namespace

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
  if (!QDir().mkpath(QFileInfo(*path).absolutePath())) return;
  QFile f(*path);
  if (!f.exists() || !f.open(QIODevice::WriteOnly | QIODevice::Append)) {
    writeFileAtomically(*path, entry);
    return;
  }
  if (!f.seek(f.size()) || f.write(entry) != entry.size() || !f.flush()) return;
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
  writeFileAtomically(path, out);
}
