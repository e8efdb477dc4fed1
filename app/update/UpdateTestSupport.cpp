/*
 * Builds small application folders on disk, signs them and packs them into zips held in memory. A
 * test makes the folder first, signs it once its content is final, then zips it, because a change
 * after signing would no longer match the signature. Both zip functions go through ZipWriter,
 * which collects libarchive's output in a byte array. The installer environment made here sends
 * the tools to the emulator program and leaves the test process running.
 */
#include "app/update/UpdateTestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "app/testing/TempHome.h"

QString makeStandInApp(const QString& parent, const QString& name, const StandInApp& app) {
  const QString bundle = parent + u'/' + name;
  QDir().mkpath(bundle + "/Contents/MacOS");
  // The values go in as they are, without XML escaping, so an id or executable name must not hold
  // characters such as < or &.
  writeFileForTest(bundle + "/Contents/Info.plist",
                   QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<plist version=\"1.0\"><dict>\n"
                                  "<key>CFBundleIdentifier</key><string>%1</string>\n"
                                  "<key>CFBundleVersion</key><string>%2</string>\n"
                                  "<key>CFBundleExecutable</key><string>%3</string>\n"
                                  "</dict></plist>\n")
                       .arg(app.id)
                       .arg(app.build)
                       .arg(app.executable)
                       .toUtf8());
  // Without the executable the Info.plist still names it, which gives a bundle that is complete
  // but for its program.
  if (app.withExecutable) {
    const QString exe = bundle + "/Contents/MacOS/" + app.executable;
    writeFileForTest(
        exe,
        QStringLiteral("#!/bin/sh\necho %1 >> \"$NV_TEST_ANSWER_FILE\"\n").arg(app.build).toUtf8());
    // Adds the execute bits to the present ones, so the file stays readable. ZipWriter later goes
    // by them when it picks 0755 over 0644.
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner |
                                   QFileDevice::ExeGroup | QFileDevice::ExeOther);
  }
  return bundle;
}

bool signApp(const QString& bundle, const QString& seedFile) {
  QProcess p;
  p.start(NV_MACEMU_PATH, {"codesign", "--sign", seedFile, bundle});
  // A program that did not start or ran over 60 seconds fails the first test. The exit code is
  // read only after a normal exit, as it means nothing after a crash.
  return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

namespace {

// For one use: construct, add entries, call finish() once. libarchive keeps the address of this
// object for its callback, so it must not be copied or moved in between.
struct ZipWriter {
  archive* a = archive_write_new();
  QByteArray out;
  ZipWriter() {
    archive_write_set_format_zip(a);
    // A last block of 1 byte means no padding, so the array ends where the zip ends.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open2(a, this, nullptr, &ZipWriter::write, nullptr, nullptr);
  }
  // libarchive calls this with each piece of output. The returned count tells it that all n bytes
  // were taken; a negative value would mean an error.
  static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
    static_cast<ZipWriter*>(self)->out.append(static_cast<const char*>(buf), qsizetype(n));
    return la_ssize_t(n);
  }
  void add(const QByteArray& name, mode_t type, int perm, const QByteArray& data,
           const QByteArray& link = {}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.constData());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    if (type == AE_IFLNK) archive_entry_set_symlink(e, link.constData());
    // The size has to be known before the header is written, and the data that follows must have
    // exactly that length.
    if (type == AE_IFREG) archive_entry_set_size(e, data.size());
    archive_write_header(a, e);
    if (type == AE_IFREG) archive_write_data(a, data.constData(), size_t(data.size()));
    // Writing the header does not take over the entry, so it is freed here.
    archive_entry_free(e);
  }
  void addFolder(const QString& folder, int extraPerm = 0) {
    QDir root(folder);
    // System is needed to list links whose target does not exist.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFileInfo fi(it.next());
      const QByteArray name = root.relativeFilePath(fi.filePath()).toUtf8();
      const mode_t mode = (fi.isDir() || fi.isExecutable() ? 0755 : 0644) | extraPerm;
      // Asked before isDir(), which follows links: a link to a folder would otherwise be packed as
      // a folder.
      if (fi.isSymLink()) {
        add(name, AE_IFLNK, 0777, {}, QFile::encodeName(fi.symLinkTarget()));
      } else if (fi.isDir()) {
        // The slash at the end marks a folder entry in a zip.
        add(name + '/', AE_IFDIR, mode, {});
      } else {
        QFile f(fi.filePath());
        f.open(QIODevice::ReadOnly);
        add(name, AE_IFREG, mode, f.readAll());
      }
    }
  }
  QByteArray finish() {
    // Closing writes the zip's directory through the callback, so out is complete only after this
    // line.
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }
};

}  // namespace

QByteArray zipFolder(const QString& folder, int extraPerm) {
  ZipWriter w;
  w.addFolder(folder, extraPerm);
  return w.finish();
}

QByteArray zipWithEntry(const QString& folder, const QByteArray& name, const QByteArray& link) {
  ZipWriter w;
  w.addFolder(folder);
  if (link.isEmpty()) {
    w.add(name, AE_IFREG, 0644, "planted");
  } else {
    // The target is stored as given and need not exist, which lets a test point it anywhere.
    w.add(name, AE_IFLNK, 0777, {}, link);
  }
  return w.finish();
}

UpdateInstaller::Env testEnv(const QString& bundlePath) {
  // This sets the variable for the whole test process, and it stays set after the test.
  qputenv("NV_MACEMU", NV_MACEMU_PATH);
  UpdateInstaller::Env env = UpdateInstaller::defaultEnv();
  env.bundlePath = bundlePath;
  env.bundleID = QStringLiteral("com.norvane.tunnel");
  // Does nothing, so a relaunch cannot end the test program. http stays as defaultEnv() made it; a
  // test that serves its own download replaces it.
  env.terminate = [] {};
  return env;
}
