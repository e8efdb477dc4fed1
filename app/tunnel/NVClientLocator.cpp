#include "app/tunnel/NVClientLocator.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
constexpr char kProgram[] = "nv-client";
}

NVClientLocator::Places NVClientLocator::defaultPlaces() {
  Places p;
  p.executableDir = QCoreApplication::applicationDirPath();
  if (!p.executableDir.isEmpty())
    p.resourcesDir = QDir(p.executableDir).filePath("../share/NorvaneTunnel");
  p.home = QDir::homePath();
  return p;
}

QStringList NVClientLocator::candidates(const Places& places) {
  QStringList out;
  if (!places.executableDir.isEmpty()) out << QDir(places.executableDir).filePath(kProgram);
  if (!places.resourcesDir.isEmpty()) out << QDir(places.resourcesDir).filePath(kProgram);
  out << places.root + "/usr/local/bin/nv-client" << places.root + "/opt/homebrew/bin/nv-client";
  if (!places.home.isEmpty())
    out << places.home + "/bin/nv-client" << places.home + "/.local/bin/nv-client";
  return out;
}

std::optional<QString> NVClientLocator::findBinary() { return findBinary(defaultPlaces()); }

std::optional<QString> NVClientLocator::findBinary(const Places& places) {
  for (const QString& path : candidates(places)) {
    // A folder of that name is not the program.
    QFileInfo info(path);
    if (info.exists() && !info.isDir()) return QDir::cleanPath(path);
  }
  return std::nullopt;
}

std::optional<QString> NVClientLocator::unsafeForRoot(const QString& path) {
  struct stat st {};
  // stat() follows links, so the check applies to the file that would actually run.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0)
    return QStringLiteral("%1 cannot be read").arg(path);
  if (!S_ISREG(st.st_mode)) return QStringLiteral("%1 is not a regular file").arg(path);
  if (st.st_uid != 0) return QStringLiteral("%1 is not owned by root").arg(path);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return QStringLiteral("%1 is writable by group or others").arg(path);
  // Whoever can write the folder can put another program in the file's place later.
  QString dir = QFileInfo(QFileInfo(path).canonicalFilePath()).absolutePath();
  struct stat dst {};
  if (::stat(QFile::encodeName(dir).constData(), &dst) != 0 || dst.st_uid != 0 ||
      (dst.st_mode & (S_IWGRP | S_IWOTH)))
    return QStringLiteral("%1 is in a folder that others than root can change").arg(path);
  return std::nullopt;
}
