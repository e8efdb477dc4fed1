// Token files and the identity key file of the client's sign-in driver.
#include "client/clientapp/account/tokenfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "client/auth/devicekey.h"
#include "client/clientapp/account/identity.h"
#include "testing/nv-testserver/test_util.h"

namespace nv::testserver {
namespace {

// The mode is set with chmod after writing, because the umask limits the mode of a new file and an
// existing file keeps its old one. The inner block closes the stream first, so the data is on file
// by then.
void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, which describes a link itself and not its target; the S_ISLNK checks below depend on
// it. The word struct is needed because a function named stat hides the type.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The root tests need an owner other than 0. chown takes plain numbers, so no account with this id
// has to exist.
constexpr uid_t kNobody = 65534;

// The file's token wins when it can be read and holds more than white space. In the other cases
// the argument is used, with a log line if a path was given but gave no token.
TEST(SessionToken, Table) {
  TempDir dir;
  Write(dir / "tok", "  from-file \n");
  Write(dir / "blank", "\n");
  struct Case {
    std::string name, arg, path, want, log;
  };
  // Both the path and the content are trimmed: "  from-file " with its line end becomes
  // "from-file", and a path of two spaces counts as no path at all, so nothing is logged for it.
  std::vector<Case> cases = {
      {"no file", "arg", "", "arg", ""},
      {"blank path", "arg", "  ", "arg", ""},
      {"file wins, trimmed", "arg", dir / "tok", "from-file", ""},
      {"path trimmed", "arg", " " + (dir / "tok") + "\n", "from-file", ""},
      {"missing file", "", dir / "missing", "",
       "token-in: cannot read " + (dir / "missing") + " (open " + (dir / "missing") +
           ": no such file or directory) — continuing with -token if one was given\n"},
      {"empty file", "arg", dir / "blank", "arg",
       "token-in: " + (dir / "blank") + " is empty — continuing with -token if one was given\n"},
      {"a folder is not a token", "arg", dir.path(), "arg",
       "token-in: cannot read " + dir.path() + " (read " + dir.path() +
           ": not a regular file) — continuing with -token if one was given\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(clientapp::sessionToken(c.arg, c.path), c.want);
    std::string text = logs.Text();
    if (c.log.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // Only the end of the text is compared, which leaves open what the logger puts in front of
      // the message.
      EXPECT_TRUE(text.ends_with(c.log)) << text;
    }
  }
}

TEST(WriteTokenFile, ExactBytesMode0600) {
  TempDir dir;
  std::string p = dir / "token.new";
  ASSERT_FALSE(clientapp::writeTokenFile(p, "abc"));
  EXPECT_EQ(ReadAll(p), "abc");
  EXPECT_EQ(Stat(p).st_mode & 0777, 0600u);
  // An existing, more open file is replaced by a 0600 one (a secret is never left readable).
  Write(p, "old-longer-content", 0644);
  // The new text is shorter than the old, so a write that did not drop the old content would leave
  // a tail behind "xy".
  ASSERT_FALSE(clientapp::writeTokenFile(p, "xy"));
  EXPECT_EQ(ReadAll(p), "xy");
  EXPECT_EQ(Stat(p).st_mode & 0777, 0600u);
}

// A symbolic link is refused whether its target exists or not, while a hard link is accepted,
// because replacing the directory entry cannot touch the content under the other name.
TEST(WriteTokenFile, RefusesLinks) {
  TempDir dir;
  std::string victim = dir / "victim", link = dir / "token.new", hard = dir / "hard";
  Write(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  Error e = clientapp::writeTokenFile(link, "tok");
  EXPECT_EQ(e.Message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(ReadAll(victim), "precious");
  // The refused write must also leave the link in place and not swap it for a regular file.
  EXPECT_TRUE(S_ISLNK(Stat(link).st_mode));
  // A dangling link is refused too (it would create the file it points at).
  std::string dangling = dir / "dangling";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(clientapp::writeTokenFile(dangling, "tok"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  // A hard link's other name keeps its content: the entry is replaced, not written through.
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  // Success here means that the name now refers to a new file; the next two checks would both see
  // "tok" if the shared one had been overwritten.
  ASSERT_FALSE(clientapp::writeTokenFile(hard, "tok"));
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(ReadAll(hard), "tok");
}

// When root writes into a user's folder, the file must go to that folder's owner, who could not
// read a 0600 file owned by root. The test changes owners itself and so runs only as root.
TEST(WriteTokenFile, RootGivesTheFileToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string user_dir = dir / "user";
  ASSERT_EQ(::mkdir(user_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(user_dir.c_str(), kNobody, kNobody), 0);
  ASSERT_FALSE(clientapp::writeTokenFile(user_dir + "/token.new", "tok"));
  EXPECT_EQ(Stat(user_dir + "/token.new").st_uid, kNobody);
  EXPECT_EQ(Stat(user_dir + "/token.new").st_gid, kNobody);
  // In a root-owned folder the file stays root's.
  ASSERT_FALSE(clientapp::writeTokenFile(dir / "token.new", "tok"));
  EXPECT_EQ(Stat(dir / "token.new").st_uid, 0u);
}

// The first load creates the file and the second must read it back. Equal keys prove that no
// second key was made, which would change the device's identity.
TEST(IdentityKey, CreatedWhenMissingAndStable) {
  TempDir dir;
  std::string p = dir / "identity.key";
  auto k1 = clientapp::loadIdentityKey(p);
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(Stat(p).st_size, 129);
  EXPECT_EQ(Stat(p).st_mode & 0777, 0600u);
  auto k2 = clientapp::loadIdentityKey(p);
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ(*k1, *k2);
}

TEST(IdentityKey, BareSeedIsReplaced) {
  TempDir dir;
  std::string p = dir / "identity.key";
  // 64 characters and a line end make 65 bytes, well short of the 129 of a complete key file. The
  // content is readable but not usable as a key, which leads to a new key and not to a missing
  // one.
  Write(p, std::string(64, 'a') + "\n", 0600);
  LogCapture logs;
  auto k = clientapp::loadIdentityKey(p);
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(logs.Has("auth: identity key at " + p +
                       " is unreadable as a key — minting a new one, this device gets a new "
                       "address"))
      << logs.Text();
  EXPECT_EQ(Stat(p).st_size, 129);
}

// A path that cannot be read is treated differently from bad content: no key is made and the
// caller gets none, with a log line that tells what this means for the device's address.
TEST(IdentityKey, UnreadableGivesNoKey) {
  TempDir dir;
  std::string p = dir / "identity.key";
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);  // a folder cannot be read as a file
  LogCapture logs;
  EXPECT_FALSE(clientapp::loadIdentityKey(p).has_value());
  EXPECT_TRUE(logs.Has("auth: cannot read identity key at " + p + " (")) << logs.Text();
  EXPECT_TRUE(
      logs.Has(") — connecting without a device identity, which means sharing one "
               "address with this account's other devices"));
}

TEST(IdentityKey, LinkIsNotFollowed) {
  TempDir dir;
  std::string other = dir / "someone-elses.key", p = dir / "identity.key";
  // The target holds a valid key, so the refusal below can only come from the link and not from
  // the content.
  ASSERT_TRUE(clientapp::loadIdentityKey(other).has_value());
  ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
  LogCapture logs;
  EXPECT_FALSE(clientapp::loadIdentityKey(p).has_value());
  EXPECT_TRUE(logs.Has("auth: cannot read identity key at " + p + " (open " + p +
                       ": too many levels of symbolic links) — connecting without"))
      << logs.Text();
  EXPECT_TRUE(S_ISLNK(Stat(p).st_mode));
}

// The parent folder does not exist, so the key can be neither read nor created. This has its own
// message, apart from the one for an unreadable file.
TEST(IdentityKey, NotCreatableGivesNoKey) {
  LogCapture logs;
  std::string p = "/nonexistent-folder-nvts/identity.key";
  EXPECT_FALSE(clientapp::loadIdentityKey(p).has_value());
  EXPECT_TRUE(logs.Has("auth: cannot create an identity key at " + p + " (")) << logs.Text();
}

TEST(IdentityKey, RootGivesAnExistingKeyToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string user_dir = dir / "user";
  ASSERT_EQ(::mkdir(user_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(user_dir.c_str(), kNobody, kNobody), 0);
  std::string p = user_dir + "/identity.key";
  ASSERT_TRUE(clientapp::loadIdentityKey(p).has_value());  // minted
  EXPECT_EQ(Stat(p).st_uid, kNobody);
  // Takes the key back to root to stand for a file left with the wrong owner. The next load finds
  // it present, so the owner must be corrected on the read path and not just at creation.
  ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  ASSERT_TRUE(clientapp::loadIdentityKey(p).has_value());  // loaded, then handed over
  EXPECT_EQ(Stat(p).st_uid, kNobody);
}

// Stands in for running real commands: it records each command and gives the same prepared result
// every time, so the tests do not depend on the machine's settings.
class ScriptedRunner : public platform::CommandRunner {
 public:
  explicit ScriptedRunner(platform::CommandResult r) : result_(std::move(r)) {}
  platform::CommandResult Run(const platform::Command& cmd) override {
    seen.push_back(cmd);
    return result_;
  }
  std::vector<platform::Command> seen;

 private:
  platform::CommandResult result_;
};

TEST(DeviceDescription, ComputerName) {
  ScriptedRunner ok({"  Anna's Mac \n", Error()});
  EXPECT_EQ(clientapp::platformComputerName(ok), "Anna's Mac");
  // Checked before the next call with this runner, because seen keeps growing with each command
  // run.
  ASSERT_EQ(ok.seen.size(), 1u);
  EXPECT_EQ(ok.seen[0].name, "/usr/sbin/scutil");
  EXPECT_EQ(ok.seen[0].args, (std::vector<std::string>{"--get", "ComputerName"}));
  EXPECT_EQ(ok.seen[0].timeout, std::chrono::seconds(1));
  EXPECT_EQ(clientapp::computerName(ok), "Anna's Mac");

  // The output of a failed command must be ignored, even though there is some.
  ScriptedRunner fails({"output", Error::New("exit status 1")});
  EXPECT_EQ(clientapp::platformComputerName(fails), "");

  EXPECT_EQ(clientapp::computerNameFrom("", std::string("studio.local")), "studio");
  // Just one ".local" ending is removed, so "a.local.local" keeps its first one.
  EXPECT_EQ(clientapp::computerNameFrom("", std::string("a.local.local")), "a.local");
  EXPECT_EQ(clientapp::computerNameFrom("", std::string("host")), "host");
  EXPECT_EQ(clientapp::computerNameFrom("", std::nullopt), "");
  // A name that was found is taken as it is; the host name matters only when the first argument is
  // empty.
  EXPECT_EQ(clientapp::computerNameFrom("Mac", std::string("x.local")), "Mac");
}

// A revision is cut to its first 7 characters. Anything shorter gives an empty string, as the six
// characters of "abcdef" show, while exactly 7 pass unchanged.
TEST(DeviceDescription, BuildRevision) {
  EXPECT_EQ(clientapp::buildRevisionFrom("abcdef"), "");
  EXPECT_EQ(clientapp::buildRevisionFrom(""), "");
  EXPECT_EQ(clientapp::buildRevisionFrom("0123456789abcdef"), "0123456");
  EXPECT_EQ(clientapp::buildRevisionFrom("0123456"), "0123456");
}

}  // namespace
}  // namespace nv::testserver
