/*
 * Tests a settings store through real files. Most cases write through one Preferences object, then
 * look at memory, at the bytes on disk, or at a second object built on the same path, which stands
 * for the next start of the program. Damage is done between the two objects, and the second is
 * asked straight after construction what it recovered. The last case turns to the choice of secret
 * store, steered by an environment variable.
 */
#include "app/core/Preferences.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <cerrno>
#include <QJsonObject>

#include "app/core/AtomicFile.h"
#include "app/core/SecretStore.h"
#include "app/testing/FullDisk.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

TEST(Preferences, TypedValuesSurviveARestartInAnOwnerOnlyFile) {
  TempHome home;
  const QString path = home.file("sub/prefs.json");
  {
    // The scope ends this object before the path is opened again, so the values checked below can
    // only have come from the file.
    Preferences p(path);
    EXPECT_TRUE(p.setValue("flag", false));
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; stored through a
    // double it would come back as 9007199254740992.
    EXPECT_TRUE(p.setValue("big", QJsonValue(qint64(9007199254740993LL))));
    // Text that looks like a number must stay text: read as a number, "01" would lose its leading
    // zero.
    EXPECT_TRUE(p.setValue("text", "01"));
    EXPECT_TRUE(p.setValue("list", QJsonArray{1, "a"}));
    EXPECT_TRUE(p.setData("blob", R"({"k":"v"})"));
    EXPECT_TRUE(p.setValue("gone", 1));
    EXPECT_TRUE(p.remove("gone"));
  }
  EXPECT_EQ(fileMode(path), 0600);
  Preferences p(path);
  EXPECT_TRUE(p.value("flag").isBool());
  EXPECT_EQ(p.value("big").toInteger(), 9007199254740993LL);
  EXPECT_EQ(p.string("text"), "01");
  EXPECT_EQ(p.value("list").toArray().size(), 2);
  EXPECT_EQ(p.data("blob"), QByteArray(R"({"k":"v"})"));
  EXPECT_TRUE(p.value("gone").isUndefined());
  // The key exists but holds a bool: string() answers nothing for a value of another type instead
  // of converting it.
  EXPECT_FALSE(p.string("flag").has_value());
  EXPECT_FALSE(p.data("missing").has_value());
}

// A value that could not be written is not kept in memory either: everyone reading the store
// (L() reads the language from it) sees what the next start will read.
TEST(Preferences, AFailedWriteIsReportedAndMemoryKeepsWhatIsStored) {
  TempHome home;
  Preferences p(home.file("no-such-dir-is-a-file/prefs.json"));
  EXPECT_TRUE(p.setValue("kept", 1));
  // A plain file takes the folder's name, so no path below it can be opened or created. Unlike a
  // permission bit, this also stops root.
  ASSERT_TRUE(QDir(home.file("no-such-dir-is-a-file")).removeRecursively());
  writeFileForTest(home.file("no-such-dir-is-a-file"), "x");
  // Three ways to fail: a new key must vanish again, a changed key must fall back to its old
  // value, and a removed key must still be there.
  EXPECT_FALSE(p.setValue("a", 1));
  EXPECT_TRUE(p.value("a").isUndefined());
  EXPECT_FALSE(p.setValue("kept", 2));
  EXPECT_EQ(p.value("kept").toInt(), 1);
  EXPECT_FALSE(p.remove("kept"));
  EXPECT_EQ(p.value("kept").toInt(), 1);
  EXPECT_NE(p.lastWriteError(), 0);
}

// On a full disk the write fails with the disk's own reason, and nothing half-written is left.
TEST(Preferences, AFullDiskKeepsTheStoredDocumentWhole) {
  FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  Preferences p(disk.file("prefs.json"));
  ASSERT_TRUE(p.setValue("blockTrackers", true));
  const QByteArray before = readAll(disk.file("prefs.json"));
  disk.fill();
  EXPECT_FALSE(p.setValue("blockTrackers", false));
  EXPECT_EQ(p.lastWriteError(), ENOSPC);
  EXPECT_EQ(writeFailureText(p.lastWriteError()), "the disk is full");
  EXPECT_TRUE(p.value("blockTrackers").toBool());
  EXPECT_EQ(readAll(disk.file("prefs.json")), before);
  // Hidden entries are listed as well, so a leftover temporary file whose name starts with a dot
  // is counted too.
  EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden).filter(".tmp.").size(), 0);
  disk.makeRoom();
  // The same object writes again once there is room, with no reload, and a write that succeeds
  // clears the earlier error.
  EXPECT_TRUE(p.setValue("blockTrackers", false));
  EXPECT_EQ(p.lastWriteError(), 0);
  EXPECT_FALSE(Preferences(disk.file("prefs.json")).value("blockTrackers").toBool());
}

// A document damaged outside the program (cut short) is set aside under its own name for the
// user, and the last whole copy the store kept takes its place; without a whole copy the store
// starts empty and says so. A document the user removed is a fresh start, not a damaged one.
TEST(Preferences, ADamagedDocumentIsSetAsideAndTheLastWholeCopyTakesOver) {
  enum class Damage { cut, cutAndCopyCut, cutWithoutCopy, removed };
  const struct {
    const char* what;
    Damage damage;
    Preferences::Recovery recovery;
    bool valueBack;
  } cases[] = {
      {"cut to 200 bytes", Damage::cut, Preferences::Recovery::restoredFromCopy, true},
      {"cut, and the copy too", Damage::cutAndCopyCut, Preferences::Recovery::reset, false},
      {"cut, written before copies were kept", Damage::cutWithoutCopy,
       Preferences::Recovery::reset, false},
      {"removed", Damage::removed, Preferences::Recovery::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const QString path = home.file("preferences.json");
    {
      Preferences p(path);
      ASSERT_TRUE(p.setValue("appLanguage", "ru"));
      // The value alone is 29 + 400 = 429 bytes, so the document is sure to be longer than the 200
      // bytes kept by the cut below.
      ASSERT_TRUE(p.setData("tunnelConfig", QByteArray(R"({"server":"vpn.example:8446"})") +
                                                QByteArray(400, ' ')));
    }
    const QByteArray whole = readAll(path);
    // The copy matches the newest document, not the one before the last write, so restoring it
    // loses no setting.
    EXPECT_EQ(readAll(path + ".bak"), whole);
    EXPECT_EQ(fileMode(path + ".bak"), 0600);
    const QByteArray cut = whole.left(200);
    switch (c.damage) {
      case Damage::cut:
        writeFileForTest(path, cut);
        break;
      case Damage::cutAndCopyCut:
        writeFileForTest(path, cut);
        writeFileForTest(path + ".bak", cut);
        break;
      case Damage::cutWithoutCopy:
        writeFileForTest(path, cut);
        QFile::remove(path + ".bak");
        break;
      case Damage::removed:
        QFile::remove(path);
        break;
    }
    Preferences p(path);
    EXPECT_EQ(p.recovery(), c.recovery);
    EXPECT_EQ(p.string("appLanguage").has_value(), c.valueBack);
    // The copy still lies beside the missing document but must not be used, or settings the user
    // deleted would return. Opening the store must not create the file either.
    if (c.damage == Damage::removed) {
      EXPECT_TRUE(p.asidePath().isEmpty());
      EXPECT_FALSE(QFile::exists(path));
      continue;
    }
    EXPECT_EQ(p.asidePath(), path + ".unreadable");
    EXPECT_EQ(readAll(path + ".unreadable"), cut) << "the damaged file is kept as it was";
    if (c.valueBack) {
      EXPECT_EQ(readAll(path), whole) << "the whole copy is the document again";
      // The restored document reads as a normal one, so the next start has nothing to report.
      EXPECT_EQ(Preferences(path).recovery(), Preferences::Recovery::none);
    }
  }
}

TEST(SecretStoreChoice, FileWhenAsked) {
  TempHome home;
  qputenv("NV_APP_SECRET_STORE", "file");
  auto store = makeDefaultSecretStore();
  // The cast tells which kind of store was made; the path check then shows that it lives under the
  // temporary home.
  auto* file = dynamic_cast<FileSecretStore*>(store.get());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->path().startsWith(home.path()));
}

}  // namespace
