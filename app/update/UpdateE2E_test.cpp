// Self-update end to end against nv-fakeservice: the checker finds the newer build, the
// installer downloads, checks and swaps it in, and the relaunch starts the new build, which
// answers with its own build number.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/Preferences.h"
#include "app/testing/FakeService.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"
#include "app/update/AppBundle.h"
#include "app/update/UpdateChecker.h"
#include "app/update/UpdateInstaller.h"
#include "app/update/UpdateTestSupport.h"

namespace {

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.failure().toStdString();
    // Has to come before the first request, which goes to the fake service under its own
    // certificate authority.
    setExtraTrustAnchors({fake.ca()});
    StandInApp old;
    old.build = 101;
    bundle = makeStandInApp(dir.path(), "NorvaneTunnel.app", old);
    // Only needed until the zip has been read into archive; the folder goes when SetUp ends.
    QTemporaryDir src;
    ASSERT_TRUE(signApp(makeStandInApp(src.path(), "NorvaneTunnel.app", StandInApp{})));
    archive = zipFolder(src.path());
  }
  void TearDown() override { setExtraTrustAnchors({}); }

  // The hash is the caller's to choose, so that a test can promise one that does not fit the
  // archive. The archive travels as Base64 because JSON cannot carry raw bytes.
  void publish(const QString& sha256) {
    QUrl url = fake.api();
    url.setPath("/v1/update/archive");
    url.setQuery("name=NorvaneTunnel-102.zip");
    fake.control("update", QJsonObject{
                               {"manifest", QJsonObject{{"versionCode", 102},
                                                        {"versionName", "1.0.2"},
                                                        {"url", url.toString()},
                                                        {"sha256", sha256}}},
                               {"archives", QJsonObject{{"NorvaneTunnel-102.zip",
                                                         QString::fromLatin1(archive.toBase64())}}},
                           });
  }
  // The checker as the application runs it, with this test's preferences and installed build.
  std::optional<UpdateChecker::Available> findUpdate() {
    // Only the preferences and the own build are replaced; requests take the application's real
    // path.
    UpdateChecker::Deps d = UpdateChecker::defaultDeps();
    d.prefs = &prefs;
    d.ownBuild = [this] {
      return AppBundle::buildNumber(AppBundle::infoPlist(bundle)->value("CFBundleVersion"));
    };
    UpdateChecker checker(d);
    // Must exist before remember(), which starts the check itself because no base is stored yet.
    QSignalSpy spy(&checker, &UpdateChecker::availableChanged);
    checker.remember(fake.api().toString() + "/");
    EXPECT_TRUE(spy.wait(60000));
    return checker.available();
  }

  FakeService fake;
  TempHome home;
  Preferences prefs{home.file("prefs.json")};
  QTemporaryDir dir;
  QString bundle;
  QByteArray archive;
};

TEST_F(UpdateE2E, FindsInstallsAndRelaunchesTheNewBuild) {
  publish(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
  auto update = findUpdate();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->versionCode, 102);

  UpdateInstaller::Env env = testEnv(bundle);
  auto result = QCoro::waitFor(UpdateInstaller::install(*update, env));
  ASSERT_TRUE(result.ok()) << result.error().description().toStdString();
  EXPECT_EQ(fake.log("/v1/update/archive").size(), 1);

  // The "running application" is a stand-in process; the relaunch waits for it to end.
  const QString answer = dir.filePath("answer");
  // Set before relaunch(), since a process inherits the environment as it is when it starts.
  qputenv("NV_TEST_ANSWER_FILE", answer.toLocal8Bit());
  QProcess old;
  // Sleeps far longer than the test waits, so it ends through env.terminate and not by itself.
  old.start("/bin/sleep", {"600"});
  ASSERT_TRUE(old.waitForStarted());
  env.pid = old.processId();
  bool terminated = false;
  env.terminate = [&] {
    terminated = true;
    old.kill();
  };
  UpdateInstaller::relaunch(env);
  EXPECT_TRUE(terminated);
  // Also collects the ended child. Until then its pid still exists, and the relaunch script would
  // go on waiting for it.
  old.waitForFinished();
  EXPECT_TRUE(QTest::qWaitFor([&] { return readAll(answer) == "102\n"; }, 60000))
      << readAll(answer).toStdString();
}

TEST_F(UpdateE2E, DamagedDownloadChangesNothing) {
  // As long as a real SHA-256 in hex, but not the archive's: install() has to stop at the
  // comparison, before it unpacks anything.
  publish(QString(64, 'a'));
  auto update = findUpdate();
  ASSERT_TRUE(update);
  const QByteArray before = readAll(bundle + "/Contents/Info.plist");
  auto result = QCoro::waitFor(UpdateInstaller::install(*update, testEnv(bundle)));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().description().startsWith("The download is damaged (sha256 "));
  EXPECT_EQ(readAll(bundle + "/Contents/Info.plist"), before);
  // Hidden entries are listed because the work folder's name starts with a dot; only the
  // application may be left.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"NorvaneTunnel.app"});
}

}  // namespace
