// Stand-in application folders for the update tests: a tiny executable that reports its
// build, an Info.plist, the vendor test key's signature, and a zip of it all.
#pragma once

#include <QByteArray>
#include <QString>

#include "app/update/UpdateInstaller.h"

struct StandInApp {
  QString id = QStringLiteral("com.norvane.tunnel");
  qint64 build = 102;
  QString executable = QStringLiteral("NorvaneTunnel");
  bool withExecutable = true;
};

// <parent>/<name> holding Contents/Info.plist and Contents/MacOS/<executable>, a script that
// appends its build to the file named by $NV_TEST_ANSWER_FILE. Returns the folder.
QString makeStandInApp(const QString& parent, const QString& name, const StandInApp& app);
// `codesign --sign` with a seed file (the vendor test key by default); true on success.
bool signApp(const QString& bundle, const QString& seedFile = NV_TEST_SIGNING_SEED);
// The zip of folder's content: entries are the folder's children and below, with modes 0755
// (folders, programs) and 0644, plus the bits of extraPerm (0022: what a careless packer gives).
QByteArray zipFolder(const QString& folder, int extraPerm = 0);
// One extra raw entry in a zip (a name or link target the archive tool would not write).
QByteArray zipWithEntry(const QString& folder, const QByteArray& name, const QByteArray& link);
// The installer's environment for a folder, the tools going to the built nv-macemu.
UpdateInstaller::Env testEnv(const QString& bundlePath);
