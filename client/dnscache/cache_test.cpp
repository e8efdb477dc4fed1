/*
 * Exercises the resolver cache against real files: the choice of its path, what a save leaves on
 * disk and which files a load accepts. The path tests pass ids and environment values in directly,
 * so they need no matching account. The others give Cache a new folder for each test and then
 * examine the file's text, mode, owner or inode, since a save reports nothing to its caller. A
 * second Cache on the same path plays a later process, because one object reads its file only
 * once.
 */
#include "client/dnscache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nv::dnscache {
namespace {

namespace fs = std::filesystem;

// Only has to differ from root, as the test that uses it is skipped for other users.
constexpr uid_t kOtherUid = 65534;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-dnscache-test-XXXXXX";
    // mkdtemp writes the final name into the array, which must therefore be writable. It makes the
    // folder with mode 0700, so SaveLocked accepts it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = CachePath(dir_.c_str(), ::geteuid());
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // The struct starts zeroed, so a missing file shows mode 0 and inode 0 rather than leftover
  // bytes.
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }
  std::string dir_, file_;
};

// Root's beside its other records, one for each account it runs for; a user's in its own
// cache folder; the shared temporary folder only when the account has no home.
TEST(CachePath, PerAccount) {
  // The root rows differ in account to show that it alone names the file. In the user rows an
  // empty or relative xdg falls back to home, and a null or empty home with no xdg falls back to
  // tmpdir.
  struct Case {
    uid_t euid, account;
    const char *home, *xdg, *tmpdir;
    std::string want;
  } cases[] = {
      {0, 0, "/root", nullptr, nullptr, "/run/norvane-tunnel/resolve-cache-0.json"},
      {0, 1000, "/home/ann", "/home/ann/.cache", "/var/tmp",
       "/run/norvane-tunnel/resolve-cache-1000.json"},
      {0, 1001, "/root", nullptr, nullptr, "/run/norvane-tunnel/resolve-cache-1001.json"},
      {1000, 1000, "/home/ann", nullptr, nullptr,
       "/home/ann/.cache/norvane-tunnel/resolve-cache.json"},
      {1000, 1000, "/home/ann/", "", nullptr, "/home/ann/.cache/norvane-tunnel/resolve-cache.json"},
      {1000, 1000, "/home/ann", "/srv/c", nullptr, "/srv/c/norvane-tunnel/resolve-cache.json"},
      {1000, 1000, "/home/ann", "relative", nullptr,
       "/home/ann/.cache/norvane-tunnel/resolve-cache.json"},
      {1000, 1000, nullptr, nullptr, "/var/tmp", "/var/tmp/norvane-resolve-cache-1000.json"},
      {1000, 1000, "", nullptr, nullptr, "/tmp/norvane-resolve-cache-1000.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CacheFileFor(c.euid, c.account, c.home, c.xdg, c.tmpdir), c.want);
  }
}

// A first save makes the account's cache folder (0700); a folder another account may write to
// is not written in.
TEST_F(CacheTest, MakesItsFolderAndTrustsOnlyItsOwn) {
  std::string file = dir_ + "/home/.cache/norvane-tunnel/resolve-cache.json";
  // Remember saves before it returns, so a temporary Cache is enough and the file can be read
  // straight after.
  Cache(file).Remember("a.example", "192.0.2.7");
  EXPECT_EQ(Read(file), R"({"a.example":"192.0.2.7"})");
  EXPECT_EQ(Lstat(dir_ + "/home/.cache/norvane-tunnel").st_mode & 07777, 0700u);
  std::string open = dir_ + "/open";
  // The umask limits the mode of a new folder, so the open permissions need a chmod of their own.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  // 0777 has write permission for group and others and no sticky bit, so the save stops before it
  // makes even a temporary file.
  Cache(open + "/c.json").Remember("a.example", "192.0.2.7");
  EXPECT_FALSE(fs::exists(open + "/c.json"));
}

// A trailing slash is not doubled, and an empty value is treated like a null one.
TEST(CachePath, FromTmpdir) {
  EXPECT_EQ(CachePath("/var/tmp/", 501), "/var/tmp/norvane-resolve-cache-501.json");
  EXPECT_EQ(CachePath("", 0), "/tmp/norvane-resolve-cache-0.json");
  EXPECT_EQ(CachePath(nullptr, 7), "/tmp/norvane-resolve-cache-7.json");
}

TEST_F(CacheTest, PersistsSortedCompact0600) {
  {
    Cache c(file_);
    // This lookup loads a file that does not exist yet, which must leave a working, empty cache.
    EXPECT_EQ(c.Lookup("b.example"), "");
    // Stored in reverse order on purpose: the map sorts by host, so a.example comes first in the
    // file.
    c.Remember("b.example", "2001:db8::1");
    c.Remember("a.example", "192.0.2.7");
    EXPECT_EQ(c.Lookup("a.example"), "192.0.2.7");
  }
  EXPECT_EQ(Read(file_), R"({"a.example":"192.0.2.7","b.example":"2001:db8::1"})");
  EXPECT_EQ(Lstat(file_).st_mode & 07777, 0600u);
  // One entry in the folder means that no temporary file was left beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  Cache again(file_);
  EXPECT_EQ(again.Lookup("b.example"), "2001:db8::1");
}

TEST_F(CacheTest, RememberIgnoresBadInputAndRepeats) {
  Cache c(file_);
  c.Remember("", "192.0.2.1");
  c.Remember("x.example", "not-an-ip");
  // inet_pton takes no brackets, so this is refused although ::1 alone would pass.
  c.Remember("x.example", "[::1]");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(c.Lookup("x.example"), "");

  c.Remember("x.example", "192.0.2.1");
  // A save renames a new file into place, so the inode shows whether one took place. The old file
  // still exists while the new one is made, so the two numbers cannot be equal.
  ino_t first = Lstat(file_).st_ino;
  c.Remember("x.example", "192.0.2.1");  // same pair: the file is not rewritten
  EXPECT_EQ(Lstat(file_).st_ino, first);
  c.Remember("x.example", "192.0.2.2");
  EXPECT_NE(Lstat(file_).st_ino, first);
  EXPECT_EQ(Read(file_), R"({"x.example":"192.0.2.2"})");
}

TEST_F(CacheTest, LoadKeepsOnlyAddressesAndSurvivesGarbage) {
  // One valid address, one string that is no address and one number: only the first may survive
  // the load.
  Write(file_, R"({"ok.example":"198.51.100.1","bad.example":"hello","num.example":5})");
  ::chmod(file_.c_str(), 0644);
  Cache c(file_);
  EXPECT_EQ(c.Lookup("ok.example"), "198.51.100.1");
  EXPECT_EQ(c.Lookup("bad.example"), "");
  EXPECT_EQ(c.Lookup("num.example"), "");
  // Rewriting fixes the mode.
  c.Remember("new.example", "198.51.100.2");
  EXPECT_EQ(Lstat(file_).st_mode & 07777, 0600u);

  // Empty text and broken JSON fail to parse, while the array and the string parse but are not
  // objects. Each needs its own Cache, as g loads only once.
  for (const char* junk : {"", "[1,2]", "{not json", "\"x\""}) {
    Write(file_, junk);
    Cache g(file_);
    EXPECT_EQ(g.Lookup("ok.example"), "") << junk;
  }
}

TEST_F(CacheTest, NeverThroughALink) {
  // The target is a regular file of the same user with valid content, so only the refusal to
  // follow links keeps it out.
  std::string elsewhere = dir_ + "/elsewhere.json";
  Write(elsewhere, R"({"planted.example":"203.0.113.9"})");
  fs::create_symlink(elsewhere, file_);

  Cache c(file_);
  EXPECT_EQ(c.Lookup("planted.example"), "");  // not read through the link
  c.Remember("real.example", "203.0.113.1");
  EXPECT_EQ(Read(elsewhere), R"({"planted.example":"203.0.113.9"})");  // not written through
  EXPECT_TRUE(fs::is_symlink(file_));                                  // and left alone
}

TEST_F(CacheTest, NeverAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  Write(file_, R"({"planted.example":"203.0.113.9"})");
  // Done after the write, so the content is valid and the owner is the only thing wrong. Root may
  // read the file anyway, so it is the owner check that refuses it.
  ASSERT_EQ(::chown(file_.c_str(), kOtherUid, kOtherUid), 0);

  Cache c(file_);
  EXPECT_EQ(c.Lookup("planted.example"), "");
  c.Remember("real.example", "203.0.113.1");
  EXPECT_EQ(Read(file_), R"({"planted.example":"203.0.113.9"})");
  EXPECT_EQ(Lstat(file_).st_uid, kOtherUid);
}

TEST_F(CacheTest, NotARegularFile) {
  // Opening a FIFO for reading normally waits for a writer, and there is none here. Without
  // O_NONBLOCK in LoadLocked the lookup below would hang.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  Cache c(file_);
  EXPECT_EQ(c.Lookup("a.example"), "");  // a FIFO neither blocks nor counts
  c.Remember("a.example", "192.0.2.1");
  // The save found an entry that is not a regular file and returned before the rename that would
  // have replaced it.
  EXPECT_TRUE(S_ISFIFO(Lstat(file_).st_mode));
}

}  // namespace
}  // namespace nv::dnscache
