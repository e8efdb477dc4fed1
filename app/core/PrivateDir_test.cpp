// A private folder is judged by what is there (lstat), not by what its name promises.
#include "app/core/PrivateDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

namespace {

// Each case puts something different at the same path and puts it to whyNotPrivate, made and
// runtimeDir in turn.
TEST(PrivateDir, OnlyAFolderOfThisUserAloneIsPrivate) {
  QTemporaryDir tmp;
  const QString dir = tmp.filePath("d");
  struct Case {
    const char* name;
    std::function<void()> make;
    bool isPrivate;
    // Giving a folder to another account takes root, so that case is skipped for other users.
    bool needsRoot = false;
  };
  auto mkdir = [&](mode_t mode) {
    return [&, mode] {
      ASSERT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0700), 0);
      // The umask trims the mode given to mkdir, so chmod sets it exactly: under umask 077 a
      // folder asked for as 0755 would come out 0700 and look private.
      ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), mode), 0);
    };
  };
  const Case cases[] = {
      {"own, 0700", mkdir(0700), true},
      {"own, open to others", mkdir(0755), false},
      {"own, open to the group", mkdir(0710), false},
      {"another account's", [&] {
         mkdir(0700)();
         ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 54321, 54321), 0);
       }, false, true},
      {"a link to a private folder", [&] {
         QDir().mkpath(tmp.filePath("real"));
         // The target itself would pass the check, so only the link can be the reason for refusal.
         QFile::setPermissions(tmp.filePath("real"), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner);
         ASSERT_TRUE(QFile::link(tmp.filePath("real"), dir));
       }, false},
      {"a file", [&] { QFile f(dir); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }, false},
      {"missing", [] {}, false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    // A file or link goes first, so that the recursive removal meets only a real folder and does
    // not follow a link into its target.
    QFile::remove(dir);
    QDir(dir).removeRecursively();
    c.make();
    EXPECT_EQ(!PrivateDir::whyNotPrivate(dir), c.isPrivate) << c.name;
    // An existing folder is taken as it is, never repaired into a private one.
    EXPECT_EQ(PrivateDir::made(dir).has_value(), c.isPrivate || QString(c.name) == "missing")
        << c.name;
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    // Asked afresh instead of using isPrivate, because made has just created the folder in the
    // "missing" case.
    EXPECT_EQ(PrivateDir::runtimeDir().has_value(), !PrivateDir::whyNotPrivate(dir)) << c.name;
    qputenv("XDG_RUNTIME_DIR", old);
  }
  EXPECT_TRUE(PrivateDir::whyNotPrivate("relative").has_value());

  const auto a = PrivateDir::makeTemporary(tmp.path(), "x-"), b = PrivateDir::makeTemporary(tmp.path(), "x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(PrivateDir::whyNotPrivate(*a));
  // mkdtemp does not create a missing parent.
  EXPECT_FALSE(PrivateDir::makeTemporary(tmp.filePath("missing"), "x-"));
}

}  // namespace
