#include "app/tunnel/NVClientLocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/testing/QtPrinters.h"

namespace {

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
    Layout l;
    for (const QString& f : c.present) touch(l.at(f));
    auto found = NVClientLocator::findBinary(l.places());
    ASSERT_TRUE(found.has_value()) << c.expected.toStdString();
    EXPECT_EQ(*found, l.at(c.expected));
  }
}

TEST(NVClientLocator, OnlyExistenceCountsAndFoldersAreSkipped) {
  Layout l;
  EXPECT_FALSE(NVClientLocator::findBinary(l.places()).has_value());
  QDir().mkpath(l.at("app/nv-client"));  // a folder of that name
  touch(l.at("home/bin/nv-client"), QFile::ReadOwner);  // not executable: still found
  EXPECT_EQ(NVClientLocator::findBinary(l.places()), l.at("home/bin/nv-client"));
}

TEST(NVClientLocator, RootMayRunOnlyRootOwnedProtectedPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the test files";
  QTemporaryDir tmp;
  const QString dir = tmp.filePath("bin");
  const QString prog = dir + "/nv-client";
  touch(prog);
  ASSERT_TRUE(QFile(dir).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther));
  EXPECT_EQ(NVClientLocator::unsafeForRoot(prog), std::nullopt);

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"group-writable", [&] { ::chmod(QFile::encodeName(prog), 0775); }},
      {"world-writable", [&] { ::chmod(QFile::encodeName(prog), 0757); }},
      {"owned by a user", [&] { ASSERT_EQ(::chown(QFile::encodeName(prog), 1000, 1000), 0); }},
      {"folder writable by others", [&] { ::chmod(QFile::encodeName(dir), 0777); }},
      {"folder owned by a user", [&] { ASSERT_EQ(::chown(QFile::encodeName(dir), 1000, 0), 0); }},
  };
  for (const Case& c : cases) {
    ::chmod(QFile::encodeName(prog), 0755);
    ::chmod(QFile::encodeName(dir), 0755);
    ASSERT_EQ(::chown(QFile::encodeName(prog), 0, 0), 0);
    ASSERT_EQ(::chown(QFile::encodeName(dir), 0, 0), 0);
    c.spoil();
    EXPECT_NE(NVClientLocator::unsafeForRoot(prog), std::nullopt) << c.name;
  }
  ::chmod(QFile::encodeName(dir), 0755);
  ASSERT_EQ(::chown(QFile::encodeName(dir), 0, 0), 0);

  // A link is judged by what it points at.
  ::chmod(QFile::encodeName(prog), 0777);
  const QString link = tmp.filePath("link");
  ASSERT_TRUE(QFile::link(prog, link));
  EXPECT_NE(NVClientLocator::unsafeForRoot(link), std::nullopt);
  EXPECT_NE(NVClientLocator::unsafeForRoot(tmp.filePath("missing")), std::nullopt);
  EXPECT_NE(NVClientLocator::unsafeForRoot(dir), std::nullopt);
}

}  // namespace
