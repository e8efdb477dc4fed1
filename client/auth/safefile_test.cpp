/*
 * Checks how files are written and handed over when links, old modes or other accounts' folders
 * are in the way. The fixture gives each test a fresh folder under /tmp, and the tests then look
 * at content, owner, mode and leftover names through its helpers. An Error converts to true when
 * it holds a failure, so ASSERT_FALSE around a call means that the call succeeded. Tests that
 * change owners need root and skip themselves otherwise.
 */
#include "client/auth/safefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "client/auth/account.h"
#include "client/auth/devicekey.h"
#include "client/auth/handover.h"
#include "common/encoding.h"

namespace nv::auth {
namespace {

namespace fs = std::filesystem;

// Plain numeric ids are enough, since chown needs no account entry for them. Tests that need a
// second foreign account use these values minus one, 65533.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/nv-safefile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }
  // Directory iteration has no fixed order, hence the sort. Names starting with a dot are listed
  // too, so a leftover ".<base>.tmp-..." file would show up in the comparison.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(SafeFileTest, NeverWritesThroughALink) {
  std::string victim = Path("victim");
  Write(victim, "precious");
  ::chmod(victim.c_str(), 0644);

  // A symbolic link at the path is replaced, its target untouched.
  fs::create_symlink(victim, Path("token.new"));
  // The rename swaps the directory entry itself, so the link disappears and the file it pointed to
  // is never opened.
  ASSERT_FALSE(WriteFileNoFollow(Path("token.new"), AsBytes("tok")));
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_TRUE(S_ISREG(Lstat(Path("token.new")).st_mode));
  EXPECT_EQ(Read(Path("token.new")), "tok");

  // So is a hard link: the other name keeps the old content.
  fs::create_hard_link(victim, Path("identity.key"));
  ASSERT_FALSE(WriteFileNoFollow(Path("identity.key"), AsBytes("key")));
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Read(Path("identity.key")), "key");
  EXPECT_EQ(Lstat(Path("identity.key")).st_mode & 07777, 0600u);
  // The victim was set to 0644 and the new file gets 0600. Had both names still shared one inode,
  // the two modes could not differ.
  EXPECT_EQ(Lstat(victim).st_mode & 07777, 0644u);

  // The exact list also proves that both writes renamed their temporary file away.
  EXPECT_EQ(Names(), (std::vector<std::string>{"identity.key", "token.new", "victim"}));
}

TEST_F(SafeFileTest, ModeIsFixedWhateverTheUmaskOrOldFile) {
  Write(Path("f"), "old");
  ::chmod(Path("f").c_str(), 0666);
  // With a umask of 0 nothing is masked out, and the old file is 0666, so 0600 can only come from
  // the write itself. The umask belongs to the whole process, so it is restored before the first
  // assertion that could leave the test.
  mode_t old_mask = ::umask(0);
  Error e = WriteFileNoFollow(Path("f"), AsBytes("new"));
  ::umask(old_mask);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Lstat(Path("f")).st_mode & 07777, 0600u);
  EXPECT_EQ(Read(Path("f")), "new");
}

TEST_F(SafeFileTest, FailuresLeaveNothingBehind) {
  fs::create_directory(Path("sub"));
  // The target is found to be a directory before a temporary file is made, so there is nothing to
  // clean up.
  Error e = WriteFileNoFollow(Path("sub"), AsBytes("x"));
  EXPECT_EQ(e.Message(), "open " + Path("sub") + ": is a directory");
  // Here the parent folder is what is missing. The message still names the whole path the caller
  // passed, not the folder.
  e = WriteFileNoFollow(Path("none/f"), AsBytes("x"));
  EXPECT_EQ(e.Message(), "open " + Path("none/f") + ": no such file or directory");
  EXPECT_EQ(Names(), (std::vector<std::string>{"sub"}));
}

TEST_F(SafeFileTest, RootHandsFilesToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string user_dir = Path("home");
  fs::create_directory(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), kOtherUid, kOtherGid), 0);

  // 128 hex digits make 64 key bytes; their value does not matter here, only who owns the saved
  // file.
  auto key = ParsePrivateKeyHex(std::string(128, 'a'));
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(saveKey(user_dir + "/identity.key", *key));
  struct stat st = Lstat(user_dir + "/identity.key");
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, kOtherGid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Without the option, and in a folder of root's, the file stays root's.
  ASSERT_FALSE(WriteFileNoFollow(user_dir + "/plain", AsBytes("x")));
  // The folder belongs to kOtherUid, yet give_to_dir_owner defaults to false, so its owner is not
  // even looked up.
  EXPECT_EQ(Lstat(user_dir + "/plain").st_uid, 0u);
  ASSERT_FALSE(saveKey(Path("root.key"), *key));
  EXPECT_EQ(Lstat(Path("root.key")).st_uid, 0u);
}

TEST_F(SafeFileTest, ChownToDirOwnerRefusesLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string user_dir = Path("home");
  fs::create_directory(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), kOtherUid, kOtherGid), 0);
  std::string victim = Path("victim");
  Write(victim, "root's");

  // Root creates this file, so the owner seen below can only come from ChownToDirOwner.
  Write(user_dir + "/ok", "x");
  EXPECT_FALSE(ChownToDirOwner(user_dir + "/ok"));
  EXPECT_EQ(Lstat(user_dir + "/ok").st_uid, kOtherUid);

  // O_NOFOLLOW makes the open fail with ELOOP, which is where the message text comes from.
  fs::create_symlink(victim, user_dir + "/sym");
  Error e = ChownToDirOwner(user_dir + "/sym");
  EXPECT_EQ(e.Message(), "chown " + user_dir + "/sym: too many levels of symbolic links");
  // A hard link opens like a regular file. Only its link count of 2 gives it away, and a chown
  // through it would have changed the victim's owner as well.
  fs::create_hard_link(victim, user_dir + "/hard");
  e = ChownToDirOwner(user_dir + "/hard");
  EXPECT_EQ(e.Message(), "chown " + user_dir + "/hard: file has other links");
  EXPECT_EQ(Lstat(victim).st_uid, 0u);

  // A file in a folder of root's is left alone.
  EXPECT_FALSE(ChownToDirOwner(victim));
  // The victim still has its second name, home/hard, but the call succeeds: the folder's owner is
  // checked first and root's folder ends the call before the link count is read.
  EXPECT_EQ(Lstat(victim).st_uid, 0u);
}

// The user replaced a folder on the way with a link to another account's folder: root neither
// writes nor hands over a file through it. A link root made is the system's own and followed.
TEST_F(SafeFileTest, AFolderSwappedForALinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(dir_.c_str(), 0755);
  const std::string home = Path("home"), theirs = Path("theirs");
  fs::create_directory(home);
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(home.c_str(), kOtherUid, kOtherGid), 0);
  // Three owners are in play: root for the test folder, kOtherUid for home, and kOtherUid - 1 for
  // the folder that the link leads to.
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid - 1, kOtherGid - 1), 0);
  ::chmod(theirs.c_str(), 0700);
  Write(theirs + "/token.new", "theirs");
  ASSERT_EQ(::chown((theirs + "/token.new").c_str(), kOtherUid - 1, kOtherGid - 1), 0);
  fs::create_symlink(theirs, home + "/data");
  // lchown changes the link itself; chown would follow it and give away the target folder.
  ASSERT_EQ(::lchown((home + "/data").c_str(), kOtherUid, kOtherGid), 0);
  struct Case {
    const char* name;
    std::function<Error()> act;
  } cases[] = {
      {"write", [&] { return WriteFileNoFollow(home + "/data/token.new", AsBytes("x"),
                                               WriteOptions{0600, true}); }},
      {"hand over", [&] { return ChownToDirOwner(home + "/data/token.new"); }},
  };
  // Both operations must fail on the same path, and the file behind the link must keep content and
  // owner each time, so the second case starts from the same state as the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.act();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("data is another account's link"), std::string::npos)
        << e.Message();
    EXPECT_EQ(Read(theirs + "/token.new"), "theirs");
    EXPECT_EQ(Lstat(theirs + "/token.new").st_uid, kOtherUid - 1);
  }
  // A link of root's on the way is followed.
  fs::create_directory(Path("real"));
  // Root creates this link and it is not handed to anyone, unlike home/data above.
  fs::create_symlink(Path("real"), Path("byroot"));
  EXPECT_FALSE(WriteFileNoFollow(Path("byroot/f"), AsBytes("y")));
  EXPECT_EQ(Read(Path("real/f")), "y");
}

// Root runs for an account: the files it hands over or gets back are read and written with
// that account's rights, so another account's private file stays out of reach, and what is
// written is the account's own.
TEST_F(SafeFileTest, WithTheAccountsRightsRootReachesNothingMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(dir_.c_str(), 0755);
  const std::string mine = Path("mine"), theirs = Path("theirs");
  fs::create_directory(mine);
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(mine.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid - 1, kOtherGid - 1), 0);
  ::chmod(mine.c_str(), 0700);
  ::chmod(theirs.c_str(), 0700);
  Write(theirs + "/token.current", "their-token");
  ASSERT_EQ(::chown((theirs + "/token.current").c_str(), kOtherUid - 1, kOtherGid - 1), 0);
  ASSERT_FALSE(SetFilesAccount(kOtherUid));
  // A failed ASSERT returns from the test at once. The destructor still runs then, so the account
  // setting does not leak into later tests.
  struct Cleared {
    ~Cleared() { ClearFilesAccount(); }
  } cleared;
  // The other account's folder is 0700, so with kOtherUid's rights the lookup inside it already
  // fails with EACCES, which root itself would not get.
  auto read = ReadHandOverFile(theirs + "/token.current", 4096);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Errno(), EACCES) << read.error().Message();
  Error e = WriteFileNoFollow(theirs + "/token.new", AsBytes("x"), WriteOptions{0600, true});
  EXPECT_EQ(e.Errno(), EACCES) << e.Message();
  EXPECT_FALSE(fs::exists(theirs + "/token.new"));

  ASSERT_FALSE(WriteFileNoFollow(mine + "/token.new", AsBytes("renewed"), WriteOptions{0600, true}));
  // The file belongs to the account because it was created with that account's rights; no later
  // chown is needed.
  EXPECT_EQ(Lstat(mine + "/token.new").st_uid, kOtherUid);
  EXPECT_EQ(Lstat(mine + "/token.new").st_gid, kOtherGid);
  auto back = ReadHandOverFile(mine + "/token.new", 4096);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, "renewed");
  // The thread is root again afterwards.
  Write(Path("root-only"), "r");
  ::chmod(Path("root-only").c_str(), 0600);
  EXPECT_EQ(Read(Path("root-only")), "r");
}

}  // namespace
}  // namespace nv::auth
