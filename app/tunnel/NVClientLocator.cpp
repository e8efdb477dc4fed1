/*
 * Builds an ordered list of candidate paths, returns the first that exists and is not a folder,
 * and separately vets a path that root is to run. The class keeps no state, so each call looks at
 * the file system afresh. The two halves are independent: findBinary does not vet what it finds,
 * so a path meant for root has to pass through canonicalForRoot as well, and the path returned
 * there, not the one passed in, is the one to run.
 */
#include "app/tunnel/NVClientLocator.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <climits>
#include <cstdlib>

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
  // An empty folder is left out, because QDir("") stands for the current directory and the search
  // would then depend on where the application was started.
  if (!places.executableDir.isEmpty()) out << QDir(places.executableDir).filePath(kProgram);
  if (!places.resourcesDir.isEmpty()) out << QDir(places.resourcesDir).filePath(kProgram);
  out << places.root + "/usr/local/bin/nv-client" << places.root + "/opt/homebrew/bin/nv-client";
  // With an empty home these would turn into /bin/nv-client and /.local/bin/nv-client.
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

std::optional<QString> NVClientLocator::canonicalForRoot(const QString& path, QString* refusal) {
  auto refuse = [&](const QString& why) -> std::optional<QString> {
    if (refusal) *refusal = why;
    return std::nullopt;
  };
  char resolved[PATH_MAX];
  if (!::realpath(QFile::encodeName(path).constData(), resolved))
    return refuse(QStringLiteral("%1 cannot be read").arg(path));
  const QString canonical = QFile::decodeName(resolved);
  // Every folder from the top down and the file itself: whoever can write one of them can put
  // another program at this path while the administrator prompt is open, or any time later.
  QString prefix;
  const QStringList parts = canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Step -1 is "/" itself. For /usr/bin/nv-client the loop checks /, /usr, /usr/bin and then the
  // file at i = 2, the only step held to be a regular file. A canonical path of "/" has no parts,
  // so step -1 is also the last and is refused as not a regular file.
  for (qsizetype i = -1; i < parts.size(); ++i) {
    const QString at = i < 0 ? QStringLiteral("/") : prefix + QLatin1Char('/') + parts[i];
    if (i >= 0) prefix = at;
    const bool last = i == parts.size() - 1;
    struct stat st {};
    // lstat does not follow links. The canonical path held none when it was resolved, so a link
    // met here was put in since, and the type test below refuses it.
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0)
      return refuse(QStringLiteral("%1 cannot be read").arg(at));
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
      return refuse(last ? QStringLiteral("%1 is not a regular file").arg(at)
                         : QStringLiteral("%1 is not a folder").arg(at));
    if (st.st_uid != 0) return refuse(QStringLiteral("%1 is not owned by root").arg(at));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return refuse(QStringLiteral("%1 is writable by group or others").arg(at));
  }
  return canonical;
}
