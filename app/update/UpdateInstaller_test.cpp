// The installer with the real ditto and codesign stand-ins on real folders; the download is
// served from memory. Every refused update leaves the installed folder as it was.
#include "app/update/UpdateInstaller.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/update/UpdateTestSupport.h"

namespace {

using Failure = UpdateInstaller::Failure;

// toHex gives lower-case digits, so the test that wants the same checksum in upper case has to
// convert it itself.
QString sha(const QByteArray& b) {
  return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// Every file under a folder with its content, to compare before and after.
QMap<QString, QByteArray> snapshot(const QString& folder) {
  // Keys are paths relative to the folder and values are the contents, so comparing two snapshots
  // shows an added, a removed or a changed file.
  QMap<QString, QByteArray> out;
  QDir root(folder);
  // Hidden lets the walk see dot files and enter dot folders. Only files are recorded: an empty
  // folder left behind would not show here, which is why the tests also look at besides().
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QString p = it.next();
    out.insert(root.relativeFilePath(p), readAll(p));
  }
  return out;
}

// A temporary folder with build 101 installed in it, plus the archive and HTTP status that its own
// env() will serve. An archive has to be in place, through offer() or by hand, before install() is
// called.
struct Installed {
  QTemporaryDir dir;
  QString bundle;
  QByteArray archive;
  int status = 200;
  Installed() {
    StandInApp old;
    // One below the build of a default StandInApp, so a successful swap can be seen in the
    // installed Info.plist.
    old.build = 101;
    bundle = makeStandInApp(dir.path(), "NorvaneTunnel.app", old);
  }
  UpdateInstaller::Env env() {
    UpdateInstaller::Env e = testEnv(bundle);
    // The lambda holds this and reads archive and status when the request is made, so a test may
    // change both after env(), but the Installed must outlive the Env.
    e.http = [this](HttpRequest, HttpOptions opts) -> QCoro::Task<HttpResult> {
      // The body is written whatever the status. In the 404 case a good archive with a matching
      // checksum arrives, and the status alone has to refuse it.
      if (opts.bodySink) opts.bodySink->write(archive);
      co_return HttpResponse{status, {}, {}};
    };
    return e;
  }
  // An update folder built by edit, signed unless told otherwise, zipped as the archive.
  void offer(const StandInApp& app, bool sign = true, const QString& name = "NorvaneTunnel.app") {
    // This folder is deleted when offer() returns. Only the zipped bytes in archive live on.
    QTemporaryDir src;
    QString b = makeStandInApp(src.path(), name, app);
    if (sign) {
      // A failed ASSERT leaves offer() only, not the calling test, which then goes on with the
      // archive it had before.
      ASSERT_TRUE(signApp(b));
    }
    archive = zipFolder(src.path());
  }
  UpdateInstaller::Result install(std::optional<QString> checksum = std::nullopt,
                                  qint64 code = 102) {
    // The default checksum is computed from archive as it is now, so even a spoiled archive such
    // as "garbage" passes the checksum and reaches the later checks.
    UpdateChecker::Available a{"1.0.2", code, QUrl("https://u.example/a.zip"),
                               checksum.value_or(sha(archive)), 0};
    // Three cases: no argument gives the right checksum, an empty one removes it from the update,
    // and other text such as 64 times f is passed on as it is.
    if (checksum && checksum->isEmpty()) a.sha256.reset();
    return QCoro::waitFor(UpdateInstaller::install(a, env()));
  }
  // Only the installed folder is left beside it: the work folder went on every way out.
  QStringList besides() const {
    // Hidden is listed too, so a work folder whose name starts with a dot could not go unnoticed.
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }
};

TEST(UpdateInstaller, InstallsASignedUpdateInPlace) {
  Installed in;
  in.offer(StandInApp{});
  auto r = in.install();
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  EXPECT_TRUE(readAll(in.bundle + "/Contents/Info.plist").contains("<string>102</string>"));
  EXPECT_EQ(in.besides(), QStringList{"NorvaneTunnel.app"});
  // A checksum differing only in letter case is the same checksum.
  Installed upper;
  upper.offer(StandInApp{});
  EXPECT_TRUE(upper.install(sha(upper.archive).toUpper()).ok());
}

// The signature does not cover modes: a signed archive packed with 0777 and 0666 still
// installs nothing another account could replace or change.
TEST(UpdateInstaller, InstallsNothingOthersCanWrite) {
  Installed in;
  QTemporaryDir src;
  const QString b = makeStandInApp(src.path(), "NorvaneTunnel.app", StandInApp{});
  ASSERT_TRUE(signApp(b));
  // The extra bits are ORed into each mode: 0755 becomes 0777 for folders and programs, 0644
  // becomes 0666 for other files.
  in.archive = zipFolder(src.path(), 0022);
  auto r = in.install();
  ASSERT_TRUE(r.ok()) << r.error().description().toStdString();
  QStringList seen;
  QDirIterator it(in.bundle, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                  QDirIterator::Subdirectories);
  // The iterator gives only what lies below the bundle, so the walk starts with the bundle folder
  // itself. An empty path ends it.
  for (QString p = in.bundle; !p.isEmpty(); p = it.hasNext() ? it.next() : QString()) {
    const QFileInfo fi(p);
    // QFileInfo reads a link's permissions from its target, so they would say nothing about the
    // link.
    if (fi.isSymLink()) continue;
    seen << QDir(in.bundle).relativeFilePath(p);
    EXPECT_FALSE(fi.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))
        << p.toStdString();
  }
  // Proves that the walk got down to the program. Without it an empty walk would pass the loop
  // unnoticed.
  EXPECT_TRUE(seen.contains("Contents/MacOS/NorvaneTunnel")) << seen.join(' ').toStdString();
  // Taking away the write bits must not cost the program its execute bit.
  EXPECT_TRUE(QFileInfo(in.bundle + "/Contents/MacOS/NorvaneTunnel").isExecutable());
}

TEST(UpdateInstaller, RefusedUpdatesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> setup;
    std::optional<QString> checksum;  // "" = the manifest has none
    qint64 code;
    Failure::Kind kind;
    QString description;  // the start of it
  };
  // Each case spoils one thing and leaves the rest valid, so the expected kind can come only from
  // the check it is meant for. The edited bundles are signed after the edit, for example, so a
  // wrong build is not reported as a broken signature.
  const Case cases[] = {
      {"no checksum", [](Installed& in) { in.offer({}); }, QString(), 102, Failure::download,
       "Download failed: the manifest has no sha256"},
      {"404",
       [](Installed& in) {
         in.offer({});
         in.status = 404;
       },
       std::nullopt, 102, Failure::download, "Download failed: HTTP 404"},
      {"damaged", [](Installed& in) { in.offer({}); }, QString(64, 'f'), 102, Failure::checksum,
       "The download is damaged (sha256 "},
      {"not a zip", [](Installed& in) { in.archive = "garbage"; }, std::nullopt, 102,
       Failure::unpack, "Could not unpack the update: ditto: "},
      {"another folder name", [](Installed& in) { in.offer({}, true, "Other.app"); }, std::nullopt,
       102, Failure::wrongBundle,
       "The download is not this app's update: no app bundle in the archive"},
      {"another identifier", [](Installed& in) { in.offer({.id = "com.evil"}); }, std::nullopt, 102,
       Failure::wrongBundle,
       "The download is not this app's update: bundle id com.evil, expected com.norvane.tunnel"},
      {"another build", [](Installed& in) { in.offer({.build = 101}); }, std::nullopt, 102,
       Failure::wrongBundle,
       "The download is not this app's update: build 101, the manifest "
       "promised 102"},
      {"no executable", [](Installed& in) { in.offer({.withExecutable = false}); }, std::nullopt,
       102, Failure::wrongBundle,
       "The download is not this app's update: the app's executable is missing"},
      {"unsigned", [](Installed& in) { in.offer({}, false); }, std::nullopt, 102,
       Failure::signature, "The update's code signature is broken: "},
      {"signed by someone else",
       [](Installed& in) {
         QTemporaryDir src;
         QString b = makeStandInApp(src.path(), "NorvaneTunnel.app", {});
         writeFileForTest(src.path() + "/other.seed", QByteArray(64, '7'));
         // The signature itself is well made, only with another seed, so the refusal has to come
         // from who signed it. The seed file lies in src and is therefore packed beside the app.
         ASSERT_TRUE(signApp(b, src.path() + "/other.seed"));
         in.archive = zipFolder(src.path());
       },
       std::nullopt, 102, Failure::signature, "The update's code signature is broken: "},
      {"an entry escaping the work folder",
       [](Installed& in) {
         QTemporaryDir src;
         ASSERT_TRUE(signApp(makeStandInApp(src.path(), "NorvaneTunnel.app", {})));
         // With an empty link argument zipWithEntry writes a plain file. The loop below looks for
         // its name beside the installed bundle.
         in.archive = zipWithEntry(src.path(), "../../planted", {});
       },
       std::nullopt, 102, Failure::unpack,
       "Could not unpack the update: ditto: refusing an entry outside the destination"},
      {"a link out of the work folder",
       [](Installed& in) {
         QTemporaryDir src;
         ASSERT_TRUE(signApp(makeStandInApp(src.path(), "NorvaneTunnel.app", {})));
         // From inside NorvaneTunnel.app, the first .. reaches the unpack destination, the second
         // its parent and the third one level further, so the target is clearly outside.
         in.archive = zipWithEntry(src.path(), "NorvaneTunnel.app/x", "../../..");
       },
       std::nullopt, 102, Failure::unpack,
       "Could not unpack the update: ditto: refusing a link that points outside"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Installed in;
    // Taken before setup, which may build its folders elsewhere and changes only the archive and
    // status held in memory.
    const auto before = snapshot(in.dir.path());
    tc.setup(in);
    auto r = in.install(tc.checksum, tc.code);
    // Has to be an ASSERT: the lines below read r.error(), which has a meaning only for a failure.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tc.kind);
    // After the archive itself was refused the user is offered Close only, never the download
    // of that same archive.
    const bool archiveRefused = tc.kind == Failure::checksum || tc.kind == Failure::wrongBundle ||
                                tc.kind == Failure::signature;
    EXPECT_EQ(r.error().offersManualDownload(), !archiveRefused);
    // Only the start is compared, since some texts go on with a computed checksum or with the
    // tool's own output.
    EXPECT_TRUE(r.error().description().startsWith(tc.description))
        << r.error().description().toStdString();
    EXPECT_EQ(snapshot(in.dir.path()), before);
    EXPECT_EQ(in.besides(), QStringList{"NorvaneTunnel.app"});
    EXPECT_FALSE(QFile::exists(in.dir.path() + "/planted"));
  }
}

TEST(UpdateInstaller, ToolFailuresAndChecksumText) {
  Installed in;
  QTemporaryDir d;
  // The script fails without printing a word, so the reason cannot come from its output and has to
  // name the exit code.
  writeFileForTest(d.path() + "/quiet", "#!/bin/sh\nexit 1\n");
  // setPermissions replaces the whole set. The owner needs execute to start the script and read
  // for the shell to load it.
  QFile::setPermissions(d.path() + "/quiet", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  auto env = in.env();
  auto quiet = QCoro::waitFor(UpdateInstaller::run(env, d.path() + "/quiet", {}, Failure::unpack));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->reason, "exit 1");
  // A program that cannot be started must come back as a failure of the kind passed in, not as a
  // success or an endless wait.
  auto missing = QCoro::waitFor(UpdateInstaller::run(env, d.path() + "/none", {}, Failure::unpack));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, Failure::unpack);

  // The fields are expected first, then got, while the text names the computed one first. Both are
  // cut to 12 characters and keep their letter case: ABCDEF0123456789 is shown as ABCDEF012345.
  Failure f{Failure::checksum, {}, "ABCDEF0123456789", "0123456789abcdef"};
  EXPECT_EQ(f.description(),
            "The download is damaged (sha256 0123456789ab, expected ABCDEF012345). Nothing was "
            "changed.");
  // A file that cannot be opened gives an error with a reason, not the checksum of empty content.
  EXPECT_EQ(UpdateInstaller::sha256Hex(d.path() + "/none").error().reason,
            "cannot read the download");
}

}  // namespace
