// A throw-away application home for one test: NV_APP_HOME points into a fresh temporary
// folder for the object's life and is restored after.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class TempHome {
 public:
  TempHome();
  ~TempHome();
  QString path() const { return dir_.path(); }
  // A file path inside the home (not created).
  QString file(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
  QByteArray previous_;
  bool hadPrevious_;
};

// The permission bits of a file, e.g. 0600; -1 when it does not exist.
int fileMode(const QString& path);
// The whole content of a file; empty when missing.
QByteArray readAll(const QString& path);
// Writes data to path, replacing it (test set-up; fails the test on error).
void writeFileForTest(const QString& path, const QByteArray& data);
