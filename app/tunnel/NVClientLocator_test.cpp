/*
 * Checks the search against made-up trees in temporary folders, and the vetting for root against
 * real files whose owner and mode the test changes. The search tests need no privileges. The
 * vetting test needs root and a folder whose parents already pass the check, and skips itself
 * otherwise. It first proves that the untouched tree is accepted, then restores that tree before
 * each case and spoils one thing, so a refusal can be put down to that one change.
 */
#include "app/tunnel/NVClientLocator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/testing/QtPrinters.h"

namespace {

// Creates the parent folders too. The mode is set explicitly after writing, so the umask of the
// test run has no effect on it. A failed ASSERT here returns from this helper only; the calling
// test goes on.
void touch(const QString& path, QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ExeOwner | QFile::ReadGroup |
                                                           QFile::ExeGroup | QFile::ReadOther |
                                                           QFile::ExeOther) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write("#!/bin/sh\n");
  f.close();
  ASSERT_TRUE(f.setPermissions(perms));
}

// One throwaway tree per object, removed when the object goes. All four places point inside it,
// the fixed system folders through `root`, so a client really installed on the machine cannot be
// found by mistake.
struct Layout {
  QTemporaryDir tmp;
  NVClientLocator::Places places() const {
    return {tmp.filePath("app"), tmp.filePath("share"), tmp.filePath("home"), tmp.filePath("root")};
  }
  QString at(const QString& rel) const { return tmp.filePath(rel); }
};

TEST(NVClientLocator, CandidatesInSearchOrder) {
  NVClientLocator::Places p{"/opt/app/bin", "/opt/app/share/NorvaneTunnel", "/home/u", ""};
  EXPECT_EQ(NVClientLocator::candidates(p),
            QStringList({"/opt/app/bin/nv-client", "/opt/app/share/NorvaneTunnel/nv-client",
                         "/usr/local/bin/nv-client", "/opt/homebrew/bin/nv-client",
                         "/home/u/bin/nv-client", "/home/u/.local/bin/nv-client"}));
}

TEST(NVClientLocator, FirstExistingCandidateWins) {
  // Each row: the files that exist; the one expected.
  struct Case {
    QStringList present;
    QString expected;
  };
  // Some rows list the files against the search order, so creation order cannot be what decides:
  // in the third, homebrew is made first and /usr/local still wins.
  const Case cases[] = {
      {{"app/nv-client", "share/nv-client", "root/usr/local/bin/nv-client"}, "app/nv-client"},
      {{"share/nv-client", "root/usr/local/bin/nv-client"}, "share/nv-client"},
      {{"root/opt/homebrew/bin/nv-client", "root/usr/local/bin/nv-client"},
       "root/usr/local/bin/nv-client"},
      {{"root/opt/homebrew/bin/nv-client", "home/bin/nv-client"}, "root/opt/homebrew/bin/nv-client"},
      {{"home/.local/bin/nv-client", "home/bin/nv-client"}, "home/bin/nv-client"},
      {{"home/.local/bin/nv-client"}, "home/.local/bin/nv-client"},
  };
  for (const Case& c : cases) {
    // A new tree for each row; files left from an earlier row could otherwise win.
    Layout l;
    for (const QString& f : c.present) touch(l.at(f));
    auto found = NVClientLocator::findBinary(l.places());
    ASSERT_TRUE(found.has_value()) << c.expected.toStdString();
    EXPECT_EQ(*found, l.at(c.expected));
  }
}

TEST(NVClientLocator, OnlyExistenceCountsAndFoldersAreSkipped) {
  Layout l;
  // Nothing has been created yet: this is the case of no client anywhere.
  EXPECT_FALSE(NVClientLocator::findBinary(l.places()).has_value());
  QDir().mkpath(l.at("app/nv-client"));  // a folder of that name
  touch(l.at("home/bin/nv-client"), QFile::ReadOwner);  // not executable: still found
  EXPECT_EQ(NVClientLocator::findBinary(l.places()), l.at("home/bin/nv-client"));
}

// A folder of root's alone to make the scratch folder in, as a package puts the program under
// /usr: the build tree may lie in a folder open to everyone (a checkout under /tmp), and so may
// the temporary folder.
QString rootOnlyBase() {
  // Only the folder itself is tested here, and lstat makes a link fail the folder test. The
  // folders above it are covered by the first canonicalForRoot call of the test, which also
  // decides whether the fallback below is good enough.
  for (const char* base : {"/run", "/var/lib"}) {
    struct stat st {};
    if (::lstat(base, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        !(st.st_mode & (S_IWGRP | S_IWOTH)))
      return QString::fromLatin1(base);
  }
  return QCoreApplication::applicationDirPath();
}

// Root runs the program by its canonical path, and only when neither the file nor any folder
// above it can be changed by others than root.
TEST(NVClientLocator, RootRunsOnlyACanonicalPathThatOnlyRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the test files";
  QTemporaryDir scratch(rootOnlyBase() + "/nv-locator-test-XXXXXX");
  ASSERT_TRUE(scratch.isValid());
  const QString base = scratch.path(), dir = base + "/bin", prog = dir + "/nv-client";
  touch(prog);
  // Brings the two folders and the file back to root's ownership and mode 0755, the state that has
  // to be accepted. It runs before each case because the changes would otherwise pile up.
  auto reset = [&] {
    for (const QString& p : {base, dir, prog}) {
      ASSERT_EQ(::chmod(QFile::encodeName(p), 0755), 0);
      ASSERT_EQ(::chown(QFile::encodeName(p), 0, 0), 0);
    }
  };
  reset();
  QString why;
  // The unspoiled tree must pass first. If a folder further up already failed, every refusal below
  // would come from that folder and prove nothing about the case.
  if (!NVClientLocator::canonicalForRoot(prog, &why))
    GTEST_SKIP() << "the build folder is not root's alone: " << why.toStdString();
  const QString canonical = QFileInfo(prog).canonicalFilePath();

  // A link the user owns (~/bin/nv-client) is not what root runs: its target is.
  QTemporaryDir home;
  const QString link = home.filePath("nv-client");
  ASSERT_TRUE(QFile::link(prog, link));
  EXPECT_EQ(NVClientLocator::canonicalForRoot(link), canonical);
  // A system program must pass as well; where /bin or sh is a link, the answer is the resolved
  // path.
  EXPECT_EQ(NVClientLocator::canonicalForRoot("/bin/sh"), QFileInfo("/bin/sh").canonicalFilePath());

  struct Case {
    const char* name;
    QString path;
    std::function<void()> spoil;
  };
  // These return closures that hold copies of their arguments, since the change must happen later,
  // after reset() in the loop, and not while the table is built.
  auto mode = [](const QString& p, mode_t m) { return [p, m] { ::chmod(QFile::encodeName(p), m); }; };
  auto owner = [](const QString& p) {
    return [p] { ASSERT_EQ(::chown(QFile::encodeName(p), 1000, 1000), 0); };
  };
  // 0775 adds only the group's write bit to 0755, and 0757 only the others' bit, so each half of
  // the mask is tested alone. The higher folder owned by a user is reached through the link, which
  // shows that the folders checked are those of the target. The file in the temporary folder has a
  // good owner and mode itself; a folder above it is what gets it refused. The last two rows leave
  // the tree intact and fail on the path itself.
  const Case cases[] = {
      {"group-writable", prog, mode(prog, 0775)},
      {"world-writable", prog, mode(prog, 0757)},
      {"owned by a user", prog, owner(prog)},
      {"folder writable by others", prog, mode(dir, 0777)},
      {"folder owned by a user", prog, owner(dir)},
      {"a folder higher up writable by group", prog, mode(base, 0775)},
      {"a folder higher up owned by a user", link, owner(base)},
      {"in the shared temporary folder", home.filePath("x"), [&] { touch(home.filePath("x")); }},
      {"missing", home.filePath("missing"), [] {}},
      {"a folder", dir, [] {}},
  };
  for (const Case& c : cases) {
    reset();
    c.spoil();
    EXPECT_EQ(NVClientLocator::canonicalForRoot(c.path, &why), std::nullopt) << c.name;
    EXPECT_FALSE(why.isEmpty()) << c.name;
  }
  reset();
}

}  // namespace
