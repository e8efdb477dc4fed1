#include "app/core/AppLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <thread>
#include <vector>

#include "app/testing/FullDisk.h"
#include "app/testing/QtPrinters.h"
#include "app/testing/TempHome.h"

namespace {

const QDateTime kNow(QDate(2026, 3, 4), QTime(5, 6, 7));

void writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

TEST(AppLog, InMemoryListDropsOldestHundredAtThreeHundredOne) {
  TempHome home;
  AppLog log;
  QSignalSpy changed(&log, &AppLog::logLinesChanged);
  for (int i = 1; i <= 300; ++i) log.addLine(QString::number(i));
  EXPECT_EQ(log.logLines().size(), 300);
  // addLine() (the system proxy switch) does not reach the file.
  EXPECT_FALSE(QFile::exists(*AppLog::logFileURL()));
  log.log("301");
  ASSERT_EQ(log.logLines().size(), 201);
  EXPECT_EQ(log.logLines().first(), "101");
  EXPECT_EQ(log.logLines().last(), "301");
  EXPECT_EQ(changed.count(), 301);
  // The file is not bound by the in-memory limit: it holds what log() wrote.
  EXPECT_TRUE(readAll(*AppLog::logFileURL()).endsWith(" 301\n"));
}

TEST(AppLog, EntriesAreStampedAndTheFirstCreatesTheFile) {
  TempHome home;
  QString path = home.file("logs/deep/app.log");
  AppLog::appendToLogFile("✓ token renewed", path, kNow);
  EXPECT_EQ(readAll(path), "2026-03-04 05:06:07 ✓ token renewed\n");
  AppLog::appendToLogFile("second", path, kNow.addSecs(3600 * 13));
  EXPECT_EQ(readAll(path), "2026-03-04 05:06:07 ✓ token renewed\n2026-03-04 18:06:07 second\n");
  AppLog::appendToLogFile("ignored", std::nullopt, kNow);  // no log folder: nothing happens
}

// The log names the places the user reached: other accounts on the machine read none of it,
// whatever the umask, and a file or folder an earlier version left open is narrowed.
TEST(AppLog, FileAndFoldersAreTheUsersAlone) {
  TempHome home;
  const mode_t mask = ::umask(022);
  const QString path = home.file("state/NorvaneTunnel/app.log");
  AppLog::appendToLogFile("→ example.com", path, kNow);
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(home.file("state/NorvaneTunnel")), 0700);
  EXPECT_EQ(fileMode(home.file("state")), 0700);

  const QString old = home.file("old/app.log");
  ASSERT_TRUE(QDir().mkpath(home.file("old")));
  ::chmod(QFile::encodeName(home.file("old")).constData(), 0755);
  writeFile(old, "2026-03-04 05:06:07 before\n");
  ::chmod(QFile::encodeName(old).constData(), 0644);
  AppLog::appendToLogFile("after", old, kNow);
  EXPECT_EQ(fileMode(old), 0600);
  EXPECT_EQ(fileMode(home.file("old")), 0700);
  EXPECT_TRUE(readAll(old).endsWith(" after\n"));
  ::umask(mask);
}

TEST(AppLog, LogWritesMemoryThenTheDefaultFile) {
  TempHome home;
  AppLog log;
  log.log("→ start");
  EXPECT_EQ(log.logLines(), QStringList{"→ start"});
  QByteArray file = readAll(*AppLog::logFileURL());
  EXPECT_TRUE(file.endsWith(" → start\n")) << file.constData();
  EXPECT_EQ(file.size(), 20 + QByteArray("→ start\n").size());
}

TEST(AppLog, ClearEmptiesTheListOnlyAndLaterLinesComeAlone) {
  TempHome home;
  AppLog log;
  log.log("→ start");
  log.addLine("proxy on");
  QSignalSpy changed(&log, &AppLog::logLinesChanged);
  log.clearLines();
  EXPECT_TRUE(log.logLines().isEmpty());
  EXPECT_EQ(changed.count(), 1);
  log.clearLines();
  EXPECT_EQ(changed.count(), 1) << "nothing to clear, nothing to redraw";
  log.log("again");
  EXPECT_EQ(log.logLines(), QStringList{"again"});
  const QByteArray file = readAll(*AppLog::logFileURL());
  EXPECT_TRUE(file.contains(" → start\n")) << "the file keeps what the window cleared";
}

// The entry below is 20 bytes of stamp and blank plus "x" and a line feed: 22 bytes.
TEST(AppLog, TrimsOnlyAboveTheThreshold) {
  TempHome home;
  QString path = home.file("app.log");
  const qint64 entry = 22;
  QByteArray lines;
  for (int i = 0; lines.size() < AppLog::kMaxFileBytes - entry - 100; ++i) {
    lines += QByteArray::number(i).rightJustified(99, '.') + '\n';
  }
  QByteArray base =
      lines + QByteArray(AppLog::kMaxFileBytes - entry - lines.size() - 1, 'p') + '\n';
  ASSERT_EQ(base.size(), AppLog::kMaxFileBytes - entry);

  writeFile(path, base);
  AppLog::appendToLogFile("x", path, kNow);
  EXPECT_EQ(QFileInfo(path).size(), AppLog::kMaxFileBytes);  // exactly at the limit: kept

  writeFile(path, base + "y");  // one byte more
  AppLog::appendToLogFile("x", path, kNow);
  QByteArray trimmed = readAll(path);
  EXPECT_LT(trimmed.size(), AppLog::kMaxFileBytes / 2 + 200);
  EXPECT_TRUE(trimmed.endsWith("2026-03-04 05:06:07 x\n"));
  QList<QByteArray> before = (base + "y2026-03-04 05:06:07 x\n").split('\n');
  EXPECT_EQ(trimmed.split('\n').size(), before.size() / 2);
}

TEST(AppLog, TrimKeepsTheLaterHalfOfThePieces) {
  TempHome home;
  QString path = home.file("app.log");
  writeFile(path, "1\n2\n3\n4\n");  // five pieces: keep two
  AppLog::trimLogFile(path);
  EXPECT_EQ(readAll(path), "4\n");
  writeFile(path, "1\n2\n3\n4\n5");  // five pieces, no final line feed
  AppLog::trimLogFile(path);
  EXPECT_EQ(readAll(path), "4\n5");
  AppLog::trimLogFile(home.file("missing.log"));
  EXPECT_FALSE(QFile::exists(home.file("missing.log")));
}

// Appends from several threads at once neither interleave within an entry nor get lost.
TEST(AppLog, ConcurrentAppendsStayWhole) {
  TempHome home;
  QString path = home.file("app.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &path] {
      for (int i = 0; i < 200; ++i) {
        AppLog::appendToLogFile(QString("thread %1 entry %2 ").arg(t).arg(i) + QString(200, 'z'),
                                path, kNow);
      }
    });
  }
  for (auto& th : threads) th.join();
  QList<QByteArray> lines = readAll(path).split('\n');
  ASSERT_EQ(lines.size(), 801);
  for (qsizetype i = 0; i < 800; ++i) {
    EXPECT_TRUE(lines[i].startsWith("2026-03-04 05:06:07 thread ")) << i;
    EXPECT_TRUE(lines[i].endsWith(QByteArray(200, 'z'))) << i;
  }
}

}  // namespace

namespace {

// app.log on a full disk: the Logs window says so once (not once per line), no half entry is
// left in the file, and once the file takes entries again a later failure is said again.
TEST(AppLog, AFileThatCannotBeWrittenIsNotedOnceInTheLogsWindow) {
  FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  const QString path = disk.file("logs/app.log");
  AppLog::appendToLogFile("first", path, kNow);
  AppLog shown;
  AppLog::setShownLog(&shown);
  auto notes = [&] { return shown.logLines().filter("app.log cannot be written").size(); };
  // The file's last page still takes a few entries: lines go on until the disk refuses one.
  auto appendUntilRefused = [&](const QString& word) {
    for (int n = 0; n < 400; ++n) {
      const qsizetype before = readAll(path).size();
      AppLog::appendToLogFile(QStringLiteral("%1 %2").arg(word).arg(n), path, kNow);
      if (readAll(path).size() == before) return true;
    }
    return false;
  };
  disk.fill();
  ASSERT_TRUE(appendUntilRefused("full"));
  for (const char* line : {"second", "third", "fourth"}) AppLog::appendToLogFile(line, path, kNow);
  EXPECT_EQ(notes(), 1) << shown.logLines().join('\n').toStdString();
  const QByteArray kept = readAll(path);
  EXPECT_TRUE(kept.endsWith('\n')) << "no half entry";
  EXPECT_FALSE(kept.contains("fourth"));

  disk.makeRoom();
  AppLog::appendToLogFile("fifth", path, kNow);
  EXPECT_TRUE(readAll(path).endsWith(" fifth\n"));
  EXPECT_EQ(notes(), 1);
  disk.fill();
  ASSERT_TRUE(appendUntilRefused("again"));
  AppLog::setShownLog(nullptr);
  EXPECT_EQ(notes(), 2) << "said again after the file took entries in between";
}

// A note made before the Logs window's log exists (the settings are read first) is shown once
// it does.
TEST(AppLog, ANoteMadeBeforeTheLogsWindowExistsIsShownThere) {
  TempHome home;
  AppLog::setShownLog(nullptr);
  AppLog::note("⚠ early note");
  AppLog shown;
  AppLog::setShownLog(&shown);
  AppLog::setShownLog(nullptr);
  EXPECT_EQ(shown.logLines(), QStringList{"⚠ early note"});
  EXPECT_TRUE(readAll(*AppLog::logFileURL()).endsWith(" ⚠ early note\n"));
}

}  // namespace
