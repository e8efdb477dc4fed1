#include "app/core/PreferencesManager.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include "app/core/AppLog.h"
#include "app/core/Preferences.h"
#include "app/core/SecretStore.h"
#include "app/testing/FullDisk.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/SampleConfig.h"
#include "app/testing/TempHome.h"

namespace {

// A secret store whose reads and writes can be made to fail.
class FakeSecretStore : public SecretStore {
 public:
  SecretRead read(const QString& account) override {
    if (failRead) return {SecretRead::Status::Failed, {}, "locked"};
    if (!items.contains(account)) return {SecretRead::Status::NotFound, {}, {}};
    return {SecretRead::Status::Found, items.value(account), {}};
  }
  bool write(const QString& account, const QString& value) override {
    ++writes;
    if (failWrite) return false;
    items.insert(account, value);
    return true;
  }
  bool remove(const QString& account) override {
    ++removes;
    items.remove(account);
    return true;
  }
  QMap<QString, QString> items;
  bool failRead = false, failWrite = false;
  int writes = 0, removes = 0;
};

class PreferencesManagerTest : public ::testing::Test {
 protected:
  QString prefsPath() const { return home.file("prefs.json"); }
  Preferences& prefs() {
    if (!prefs_) prefs_ = std::make_unique<Preferences>(prefsPath());
    return *prefs_;
  }
  void store(const QByteArray& json) { prefs().setData(PreferencesManager::kConfigKey, json); }
  QJsonObject stored() {
    return QJsonDocument::fromJson(*prefs().data(PreferencesManager::kConfigKey)).object();
  }
  // A new process: fresh preferences read from disk, same secret store.
  std::unique_ptr<PreferencesManager> restart() {
    prefs_.reset();
    return std::make_unique<PreferencesManager>(prefs(), secrets);
  }

  TempHome home;
  FakeSecretStore secrets;
  std::unique_ptr<Preferences> prefs_;
};

TEST_F(PreferencesManagerTest, NothingStoredGivesBuiltInAndWritesNothing) {
  PreferencesManager m(prefs(), secrets);
  EXPECT_TRUE(m.config().keyFirst);
  EXPECT_TRUE(m.config().keyFirstMigrated);
  EXPECT_EQ(fileMode(prefsPath()), -1);
  EXPECT_EQ(secrets.writes + secrets.removes, 0);
}

TEST_F(PreferencesManagerTest, UnreadableStoredValueIsKeptUntilTheNextSave) {
  store("{not json");
  PreferencesManager m(prefs(), secrets);
  EXPECT_TRUE(m.config().keyFirstMigrated);
  EXPECT_EQ(*prefs().data(PreferencesManager::kConfigKey), "{not json");
  m.setConfig(m.config());
  EXPECT_TRUE(stored().contains("server"));
}

TEST_F(PreferencesManagerTest, TopLevelArrayIsReplacedAtOnceBySavedObject) {
  store("[1,2]");
  PreferencesManager m(prefs(), secrets);
  EXPECT_TRUE(m.config().keyFirstMigrated);
  EXPECT_EQ(stored().value("keyFirstMigrated"), true);
  EXPECT_EQ(stored().value("transport"), "reality");
}

TEST_F(PreferencesManagerTest, UnreadablePreferencesDocumentIsSetAside) {
  {
    QFile f(prefsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x01garbage");
  }
  PreferencesManager m(prefs(), secrets);
  EXPECT_TRUE(m.config().keyFirstMigrated);
  EXPECT_EQ(readAll(prefsPath() + ".unreadable"), "\x01garbage");
}

TEST_F(PreferencesManagerTest, KeyFirstSwitchIsMadeOnce) {
  store(R"({"keyFirst":false,"mode":"socks"})");
  auto m = restart();
  EXPECT_TRUE(m->config().keyFirst);
  EXPECT_TRUE(m->config().keyFirstMigrated);
  EXPECT_EQ(stored().value("keyFirst"), true);  // saved at once
  EXPECT_EQ(stored().value("mode"), "socks");

  TunnelConfig c = m->config();
  c.keyFirst = false;
  m->setConfig(c);
  m = restart();
  EXPECT_FALSE(m->config().keyFirst);
  m = restart();
  EXPECT_FALSE(m->config().keyFirst);
}

TEST_F(PreferencesManagerTest, SecretsMoveOutOfThePreferences) {
  store(R"({"token":"T0K","keyHex":"abcd","keyFirstMigrated":true})");
  auto m = restart();
  EXPECT_EQ(m->config().token, "T0K");
  EXPECT_EQ(m->config().keyHex, "abcd");
  EXPECT_EQ(secrets.items.value("token"), "T0K");
  EXPECT_EQ(secrets.items.value("keyHex"), "abcd");
  EXPECT_EQ(stored().value("token"), "");
  EXPECT_EQ(stored().value("keyHex"), "");
  EXPECT_EQ(stored().value("deviceKeyHex"), "");

  m = restart();  // read back from the store
  EXPECT_EQ(m->config().token, "T0K");
  EXPECT_EQ(m->config().deviceKeyHex, "");
}

TEST_F(PreferencesManagerTest, EmptySecretRemovesItsItemAndUnchangedOnesAreNotRewritten) {
  secrets.items = {{"token", "T"}, {"keyHex", "K"}};
  store(R"({"keyFirstMigrated":true})");
  auto m = restart();
  TunnelConfig c = m->config();
  c.token.clear();
  m->setConfig(c);
  EXPECT_FALSE(secrets.items.contains("token"));
  EXPECT_EQ(secrets.items.value("keyHex"), "K");
  EXPECT_EQ(secrets.writes, 0);
}

TEST_F(PreferencesManagerTest, AssignmentAnnouncesBeforeStoringAndAlwaysSaves) {
  PreferencesManager m(prefs(), secrets);
  QString seenInside;
  QString handed;
  QObject::connect(&m, &PreferencesManager::configWillChange, [&](const TunnelConfig& next) {
    seenInside = m.config().mode;
    handed = next.mode;
  });
  QSignalSpy saves(&prefs(), &Preferences::valueChanged);
  TunnelConfig c = m.config();
  c.mode = "socks";
  m.setConfig(c);
  EXPECT_EQ(seenInside, "tun");
  EXPECT_EQ(handed, "socks");
  EXPECT_EQ(m.config().mode, "socks");
  m.setConfig(m.config());  // unchanged: still announced and saved
  EXPECT_EQ(saves.count(), 2);
  EXPECT_EQ(stored().value("mode"), "socks");
}

TEST_F(PreferencesManagerTest, NullAndUnknownKeysAreDroppedAtSave) {
  store(R"({"blockTrackers":null,"authProxyPort":"","legacy":1,"keyFirstMigrated":true})");
  auto m = restart();
  EXPECT_FALSE(m->config().blockTrackers.has_value());
  m->setConfig(m->config());
  EXPECT_FALSE(stored().contains("blockTrackers"));
  EXPECT_FALSE(stored().contains("legacy"));
  EXPECT_EQ(stored().value("authProxyPort"), "");
}

TEST_F(PreferencesManagerTest, RoundTripThroughStorage) {
  PreferencesManager m(prefs(), secrets);
  TunnelConfig c = fullySetConfig();
  m.setConfig(c);
  EXPECT_EQ(stored().value("deviceKeyHex"), "");
  EXPECT_EQ(secrets.items.value("deviceKeyHex"), c.deviceKeyHex);
  auto again = restart();
  EXPECT_EQ(again->config().toJson(), c.toJson());
  EXPECT_TRUE(again->config().authProxyPort.has_value());
  EXPECT_TRUE(again->config().bypassDomains.has_value());
  EXPECT_TRUE(again->config().bypassProfileDeleted.has_value());

  c.blockTrackers.reset();
  c.bypassDomains.reset();
  again->setConfig(c);
  again = restart();
  EXPECT_FALSE(again->config().blockTrackers.has_value());
  EXPECT_FALSE(again->config().bypassDomains.has_value());
}

// A failed read of the secret store is not "no item": the secret stays stored.
TEST_F(PreferencesManagerTest, FailedSecretReadDoesNotDeleteTheStoredSecret) {
  secrets.items = {{"token", "T"}};
  store(R"({"keyFirstMigrated":true})");
  secrets.failRead = true;
  auto m = restart();
  EXPECT_EQ(m->config().token, "");
  EXPECT_TRUE(m->secretUnreadable(PreferencesManager::Secret::token));
  TunnelConfig c = m->config();
  c.mode = "socks";
  m->setConfig(c);
  EXPECT_EQ(secrets.items.value("token"), "T");
  EXPECT_EQ(secrets.removes, 0);

  // A new value replaces it and ends the error state; clearing then removes it.
  c.token = "NEW";
  m->setConfig(c);
  EXPECT_EQ(secrets.items.value("token"), "NEW");
  EXPECT_FALSE(m->secretUnreadable(PreferencesManager::Secret::token));
  c.token.clear();
  m->setConfig(c);
  EXPECT_FALSE(secrets.items.contains("token"));
}

// A damaged or missing preferences file leaves the secrets unread: the record starts from the
// built-in configuration with empty secret fields. Those empty fields are not the user's choice,
// so the first save (Sign In stores the e-mail before it asks the service, even when the
// sign-in then fails) must leave the stored items alone, and the next start finds them again.
TEST_F(PreferencesManagerTest, DamagedPreferencesCostNoSecrets) {
  FileSecretStore files(home.file("secrets.json"));
  ASSERT_TRUE(files.write("token", "T"));
  ASSERT_TRUE(files.write("keyHex", QString(64, 'a')));
  ASSERT_TRUE(files.write("deviceKeyHex", QString(128, 'b')));
  for (const QByteArray& damage : {QByteArray("\x01garbage"), QByteArray()}) {
    SCOPED_TRACE(damage.toStdString());
    prefs_.reset();
    QFile::remove(prefsPath());
    if (!damage.isEmpty()) {
      QFile f(prefsPath());
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(damage);
    }
    auto m = std::make_unique<PreferencesManager>(prefs(), files);
    EXPECT_EQ(m->config().token, "");
    TunnelConfig c = m->config();
    c.lastEmail = "user@example.com";  // what a press of Sign In stores first
    m->setConfig(c);
    m->setConfig(m->config());
    EXPECT_EQ(files.read("token").value, "T");
    EXPECT_EQ(files.read("keyHex").value, QString(64, 'a'));
    EXPECT_EQ(files.read("deviceKeyHex").value, QString(128, 'b'));

    // The preferences are readable again: the secrets come back.
    m.reset();
    prefs_.reset();
    m = std::make_unique<PreferencesManager>(prefs(), files);
    EXPECT_EQ(m->config().token, "T");
    EXPECT_EQ(m->config().lastEmail, "user@example.com");
    // Once read, clearing a secret is the user's choice and removes it.
    c = m->config();
    c.token.clear();
    m->setConfig(c);
    EXPECT_EQ(files.read("token").status, SecretRead::Status::NotFound);
    ASSERT_TRUE(files.write("token", "T"));
  }
}

// A secret the store refuses is kept in the preferences rather than lost.
TEST_F(PreferencesManagerTest, FailedSecretWriteKeepsTheSecretInThePreferences) {
  store(R"({"token":"T","keyFirstMigrated":true})");
  secrets.failWrite = true;
  auto m = restart();
  EXPECT_EQ(m->config().token, "T");
  EXPECT_EQ(stored().value("token"), "T");
  secrets.failWrite = false;
  m = restart();
  EXPECT_EQ(secrets.items.value("token"), "T");
  EXPECT_EQ(stored().value("token"), "");
}

TEST_F(PreferencesManagerTest, PreferencesAndSecretFilesAreOwnerOnly) {
  FileSecretStore files(home.file("secrets.json"));
  store(R"({"token":"T"})");
  prefs_.reset();
  PreferencesManager m(prefs(), files);
  EXPECT_EQ(fileMode(prefsPath()), 0600);
  EXPECT_EQ(fileMode(files.path()), 0600);
  EXPECT_FALSE(readAll(prefsPath()).contains("\"T\""));
  EXPECT_TRUE(readAll(files.path()).contains("\"T\""));
}

// A settings file cut short outside the program: the user is told that the settings could not
// be read and where the damaged file was kept. With the last whole copy the account is back
// (its server and e-mail from the copy, its token and keys from the secret file); without one
// the settings are the built-in ones, the secrets stay unused, and nothing deletes them.
TEST_F(PreferencesManagerTest, ACutSettingsFileIsToldAndTheAccountComesBackFromTheCopy) {
  const struct {
    const char* what;
    bool copyKept;
    const char* notice;  // what the notice says besides the kept file's name
    bool signedIn;
  } cases[] = {
      {"with the last whole copy", true, "the last saved copy is in use", true},
      {"without a copy", false, "could not be read and were reset to defaults", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome where;
    const QString path = where.file("preferences.json");
    FileSecretStore files(where.file("secrets.json"));
    {
      Preferences p(path);
      PreferencesManager m(p, files);
      TunnelConfig t = m.config();
      t.server = "vpn.example:8446";
      t.lastEmail = "user@example.com";
      t.token = "T";
      t.keyHex = QString(64, 'a');
      t.blockTrackers = false;
      m.setConfig(t);
    }
    writeFileForTest(path, readAll(path).left(200));
    if (!c.copyKept) QFile::remove(path + ".bak");
    AppLog shown;
    AppLog::setShownLog(&shown);
    Preferences p(path);
    PreferencesManager m(p, files);
    AppLog::setShownLog(nullptr);
    const QString notice = m.loadNotice();
    EXPECT_TRUE(notice.contains(c.notice)) << notice.toStdString();
    EXPECT_TRUE(notice.contains(path + ".unreadable")) << notice.toStdString();
    EXPECT_EQ(shown.logLines().filter(path + ".unreadable").size(), 1)
        << shown.logLines().join('\n').toStdString();
    EXPECT_EQ(m.config().token, c.signedIn ? "T" : "");
    EXPECT_EQ(m.config().keyHex, c.signedIn ? QString(64, 'a') : QString());
    EXPECT_EQ(m.config().server, c.signedIn ? "vpn.example:8446" : TunnelConfig::builtIn().server);
    EXPECT_EQ(m.config().lastEmail, c.signedIn ? "user@example.com" : "");
    EXPECT_EQ(m.config().blockTrackersEnabled(), !c.signedIn);
    // A save of the reset settings leaves the secrets for a later recovery.
    m.setConfig(m.config());
    EXPECT_EQ(files.read("token").value, "T");
    EXPECT_EQ(files.read("keyHex").value, QString(64, 'a'));
  }
}

// Nothing to tell after a start that read its settings, or a first start.
TEST_F(PreferencesManagerTest, AReadableOrMissingFileGivesNoNotice) {
  EXPECT_EQ(PreferencesManager(prefs(), secrets).loadNotice(), "");
  store(R"({"server":"a"})");
  EXPECT_EQ(restart()->loadNotice(), "");
  store("{not json");
  EXPECT_TRUE(restart()->loadNotice().contains("reset to defaults"));
}

// On a full disk a setting that could not be stored goes back to what is stored, for every
// reader (the window's box, the next start), with the reason for the window and a line for the
// Logs window; once there is room again the same edit is stored.
TEST(PreferencesManagerFullDisk, ASettingThatCannotBeStoredGoesBackAndSaysWhy) {
  FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  TempHome home;
  FakeSecretStore secrets;
  auto prefs = std::make_unique<Preferences>(disk.file("preferences.json"));
  PreferencesManager m(*prefs, secrets);
  TunnelConfig c = m.config();
  c.server = "vpn.example:8446";
  c.token = "T";
  m.setConfig(c);
  const QByteArray stored = readAll(disk.file("preferences.json"));

  disk.fill();
  AppLog shown;
  AppLog::setShownLog(&shown);
  QSignalSpy announced(&m, &PreferencesManager::configWillChange);
  QSignalSpy saved(&m, &PreferencesManager::saved);
  c = m.config();
  c.blockTrackers = false;
  c.token = "T2";  // the secret store has room (another store): that part is kept
  m.setConfig(c);
  AppLog::setShownLog(nullptr);
  EXPECT_TRUE(m.config().blockTrackersEnabled()) << "the box goes back";
  EXPECT_EQ(m.config().token, "T2");
  EXPECT_EQ(m.config().server, "vpn.example:8446");
  ASSERT_EQ(announced.count(), 2) << "the edit, then what is stored";
  EXPECT_TRUE(announced.at(1).at(0).value<TunnelConfig>().blockTrackersEnabled());
  ASSERT_EQ(saved.count(), 1);
  EXPECT_FALSE(saved.at(0).at(0).toBool());
  EXPECT_EQ(saved.at(0).at(1).toString(), "the disk is full");
  EXPECT_EQ(m.saveError(), "the disk is full");
  EXPECT_EQ(readAll(disk.file("preferences.json")), stored);
  EXPECT_EQ(shown.logLines().filter("settings not saved").size(), 1)
      << shown.logLines().join('\n').toStdString();
  prefs = std::make_unique<Preferences>(disk.file("preferences.json"));
  EXPECT_TRUE(PreferencesManager(*prefs, secrets).config().blockTrackersEnabled());

  disk.makeRoom();
  PreferencesManager again(*prefs, secrets);
  QSignalSpy savedAgain(&again, &PreferencesManager::saved);
  c = again.config();
  c.blockTrackers = false;
  again.setConfig(c);
  EXPECT_FALSE(again.config().blockTrackersEnabled());
  ASSERT_EQ(savedAgain.count(), 1);
  EXPECT_TRUE(savedAgain.at(0).at(0).toBool());
  EXPECT_EQ(again.saveError(), "");
}

TEST(FileSecretStore, UnreadableFileFailsReadsAndRefusesWrites) {
  TempHome home;
  FileSecretStore s(home.file("secrets.json"));
  EXPECT_EQ(s.read("token").status, SecretRead::Status::NotFound);
  ASSERT_TRUE(s.write("token", "T"));
  EXPECT_EQ(s.read("token").value, "T");
  ASSERT_TRUE(s.remove("token"));
  EXPECT_EQ(s.read("token").status, SecretRead::Status::NotFound);
  {
    QFile f(s.path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{broken");
  }
  EXPECT_EQ(s.read("token").status, SecretRead::Status::Failed);
  EXPECT_FALSE(s.write("token", "X"));
  EXPECT_EQ(readAll(s.path()), "{broken");
}

}  // namespace
