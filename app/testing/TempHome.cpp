/*
 * Swaps NV_APP_HOME for the life of a TempHome and offers small file helpers to tests. The
 * variable belongs to the whole process, so nested objects must end in reverse order of creation.
 */
#include "app/testing/TempHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

TempHome::TempHome()
    : previous_(qgetenv("NV_APP_HOME")), hadPrevious_(qEnvironmentVariableIsSet("NV_APP_HOME")) {
  qputenv("NV_APP_HOME", dir_.path().toLocal8Bit());
}

TempHome::~TempHome() {
  // The flag decides, not an empty previous_: a variable set to nothing is not the same as an
  // unset one.
  if (hadPrevious_) {
    qputenv("NV_APP_HOME", previous_);
  } else {
    qunsetenv("NV_APP_HOME");
  }
}

int fileMode(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void writeFileForTest(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    ADD_FAILURE() << "cannot write " << path.toStdString();
    return;
  }
  f.write(data);
}
