/*
 * Decides whether a folder belongs to this user alone, and hands out only folders that do.
 * whyNotPrivate holds the whole rule; the other functions take a path from the environment, mkdir
 * or mkdtemp and return it only when that check finds no objection.
 */
#include "app/core/PrivateDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace PrivateDir {

std::optional<QString> whyNotPrivate(const QString& dir) {
  struct stat st {};
  if (dir.isEmpty() || !QDir::isAbsolutePath(dir))
    return QStringLiteral("%1 is not an absolute path").arg(dir);
  // The tests below all read this one result; a missing folder ends here too.
  if (::lstat(QFile::encodeName(dir).constData(), &st) != 0)
    return QStringLiteral("%1 cannot be read").arg(dir);
  if (S_ISLNK(st.st_mode)) return QStringLiteral("%1 is a link").arg(dir);
  if (!S_ISDIR(st.st_mode)) return QStringLiteral("%1 is not a folder").arg(dir);
  if (st.st_uid != ::geteuid()) return QStringLiteral("%1 belongs to another account").arg(dir);
  // Any single bit is enough: 0710 leaves 0010 and is refused, 0700 leaves 0.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return QStringLiteral("%1 is open to group or others").arg(dir);
  return std::nullopt;
}

std::optional<QString> runtimeDir() {
  const QString dir = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
  if (whyNotPrivate(dir)) return std::nullopt;
  return dir;
}

std::optional<QString> made(const QString& dir) {
  // mkdir, not mkpath: the mode is set as the folder comes into being, and a folder that
  // already exists is only taken when the check passes.
  if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  if (whyNotPrivate(dir)) return std::nullopt;
  return dir;
}

std::optional<QString> makeTemporary(const QString& parent, const QString& prefix) {
  // mkdtemp writes the chosen characters over the six X in this buffer, so afterwards it holds the
  // real name.
  QByteArray tmpl = QFile::encodeName(QDir(parent).filePath(prefix + "XXXXXX"));
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  const QString dir = QFile::decodeName(tmpl);
  if (whyNotPrivate(dir)) return std::nullopt;
  return dir;
}

}  // namespace PrivateDir
