/*
 * Works out the application's folders and, from them, the paths of its key and id files. The
 * config, support and log lookups read the environment override anew on each call, before they
 * fall back to the user's standard locations. Both file paths build on supportDir(), so they
 * follow the same override.
 */
#include "app/core/AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace {

constexpr char kFolder[] = "NorvaneTunnel";

// An empty variable counts as unset. With NV_APP_HOME=/tmp/t, "support" gives /tmp/t/support.
std::optional<QString> homeOverride(const char* sub) {
  QByteArray home = qgetenv("NV_APP_HOME");
  if (home.isEmpty()) return std::nullopt;
  return QDir(QString::fromLocal8Bit(home)).filePath(QString::fromLatin1(sub));
}

QString made(const QString& dir) {
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

QString AppPaths::configDir() {
  if (auto o = homeOverride("config")) return made(*o);
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return made(QDir(base).filePath(kFolder));
}

std::optional<QString> AppPaths::supportDir() {
  if (auto o = homeOverride("support")) return made(*o);
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return std::nullopt;
  return made(QDir(base).filePath(kFolder));
}

// Unlike the other folders, this one is not created here, so a caller must expect that it may not
// exist.
std::optional<QString> AppPaths::logsDir() {
  if (auto o = homeOverride("logs")) return *o;
  // XDG's state folder is where logs that outlive a run belong.
  QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
  if (state.isEmpty()) {
    QString home = QDir::homePath();
    if (home.isEmpty()) return std::nullopt;
    state = QDir(home).filePath(".local/state");
  }
  return QDir(state).filePath(kFolder);
}

QString AppPaths::tempDir() { return made(QDir(QDir::tempPath()).filePath(kFolder)); }

std::optional<QString> AppPaths::identityKeyPath() {
  auto dir = supportDir();
  if (!dir) return std::nullopt;
  return QDir(*dir).filePath("identity.key");
}

// Still yields a path without a support folder: the id then goes to the temporary folder.
QString AppPaths::deviceIdPath() {
  auto dir = supportDir();
  return QDir(dir ? *dir : tempDir()).filePath("device-id");
}
