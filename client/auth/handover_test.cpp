#include "client/auth/handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nv::auth {
namespace {

namespace fs = std::filesystem;

// Root's rules for files another account hands over, checked through the strict form so that
// they also run unprivileged; where only root can build the case (files of another owner, links
// that root does not own), the case is built when the test runs as root.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-handover-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/home");
    fs::create_directory(dir_ + "/vault");
    Write(dir_ + "/vault/secret", "root-only");
    Write(dir_ + "/home/token", "mine");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  // A link that is not root's: as root, given away to another uid.
  static void ForeignLink(const std::string& target, const std::string& at) {
    fs::create_symlink(target, at);
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(at.c_str(), 54321, 54321), 0);
    }
  }
  std::string Read(const std::string& p, std::string* err) {
    auto fd = OpenHandOverFile(p, true);
    if (!fd.ok()) {
      *err = fd.error().Message();
      return "";
    }
    char buf[64];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    ::close(*fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string dir_;
};

TEST_F(HandOverTest, OnlyTheFileItselfOfTheFolderOwner) {
  std::string err;
  EXPECT_EQ(Read(dir_ + "/home/token", &err), "mine") << err;
  EXPECT_EQ(Read(dir_ + "/home/../home/token", &err), "mine") << err;

  ForeignLink(dir_ + "/vault/secret", dir_ + "/home/token.current");
  ForeignLink(dir_ + "/vault", dir_ + "/home/support");
  const struct {
    std::string path, err;
  } refused[] = {
      {dir_ + "/home/token.current", dir_ + "/home/token.current: it is a symbolic link"},
      {dir_ + "/home/support/secret", dir_ + "/home/support/secret: support is another account's "
                                             "link"},
      {"/dev/null", "/dev/null: not a regular file"},
  };
  for (const auto& c : refused) {
    err.clear();
    EXPECT_EQ(Read(c.path, &err), "") << c.path;
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
  }
  auto missing = OpenHandOverFile(dir_ + "/home/none", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
  ASSERT_EQ(::chown((dir_ + "/home").c_str(), 54321, 54321), 0);
  Write(dir_ + "/home/planted", "x");  // root's, in the other account's folder: fine
  EXPECT_EQ(Read(dir_ + "/home/planted", &err), "x") << err;
  Write(dir_ + "/home/other", "x");
  ASSERT_EQ(::chown((dir_ + "/home/other").c_str(), 54322, 54322), 0);
  err.clear();
  EXPECT_EQ(Read(dir_ + "/home/other", &err), "");
  EXPECT_NE(err.find("owned by uid 54322, its folder by uid 54321"), std::string::npos) << err;
  // A second name of root's file made in that folder.
  ASSERT_EQ(::link((dir_ + "/vault/secret").c_str(), (dir_ + "/home/hard").c_str()), 0);
  err.clear();
  EXPECT_EQ(Read(dir_ + "/home/hard", &err), "");
  EXPECT_NE(err.find("hard link"), std::string::npos) << err;
}

}  // namespace
}  // namespace nv::auth
