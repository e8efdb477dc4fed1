/*
 * Keeps the start-at-login choice solely in the user's autostart desktop file: setEnabled() writes
 * or removes it, and enabled() reads it afresh on each call, so edits from outside are seen.
 */
#include "app/shell/StartAtLogin.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace StartAtLogin {

QString entryPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/autostart/norvanetunnel.desktop");
}

bool enabled() {
  QFile f(entryPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  // A file that exists can still be off: Hidden=true makes the desktop treat the entry as deleted.
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.trimmed() == "Hidden=true") return false;
  return true;
}

bool setEnabled(bool on, const QString& program, QString* error) {
  const QString path = entryPath();
  if (!on) {
    // An entry already absent counts as success.
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    if (error) *error = QStringLiteral("cannot remove %1").arg(path);
    return false;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  // The path is quoted as the desktop entry rules ask, so a folder with spaces still starts.
  QString exec = program;
  // Backslashes go first, or those added before quotes would be doubled: a"b must give a\"b.
  exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    if (error) *error = f.errorString();
    return false;
  }
  f.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Norvane Tunnel\n"
                         "Exec=\"%1\"\nIcon=norvanetunnel\nTerminal=false\n"
                         "X-GNOME-Autostart-enabled=true\n")
              .arg(exec)
              .toUtf8());
  // commit() also reports earlier write errors; on failure the previous entry stays untouched.
  if (!f.commit()) {
    if (error) *error = f.errorString();
    return false;
  }
  return true;
}

}  // namespace StartAtLogin
