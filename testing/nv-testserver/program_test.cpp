// The nv-testserver program as scripts use it: flags in, "listening ..." lines out, SIGTERM
// ends it with status 0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "client/auth/exchange.h"
#include "common/encoding.h"
#include "testing/nv-testserver/test_util.h"

// POSIX leaves the declaration of environ to the program. It goes to posix_spawn so that the child
// inherits this process's environment.
extern char** environ;

namespace nv::testserver {
namespace {

class Program {
 public:
  // The arguments come by value because posix_spawn wants mutable char pointers, and these must
  // point into strings that live until the spawn has returned.
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), NV_TESTSERVER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, NV_TESTSERVER_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's copy of the write end had to go first: while it stayed open, fgets would wait
    // for more output even after the child had exited.
    out_ = ::fdopen(out[0], "r");
  }
  // A failed ASSERT leaves the test before Stop is called, so a child that still runs is killed
  // and reaped here.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // The next line of standard output without its line feed; "" at the end.
  std::string Line() {
    char buf[512];
    if (!out_ || !::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (s.ends_with("\n")) s.pop_back();
    return s;
  }
  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int Stop() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // The pid has been reaped and the system may reuse it, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(Program, FlagsInListeningLinesOut) {
  TempDir dir;
  std::string key = HexEncode(std::span<const uint8_t>(TestKey()));
  Program p({"-key", key, "-listen", "127.0.0.1:0,127.0.0.1:0", "-tls-listen", "127.0.0.1:0",
             "-tls-gen-dir", dir.path(), "-token", "tok", "-renew-token", "tok2", "-obfs",
             "padding", "-seq", "-refuse-target", "blocked by policy", "-quiet"});
  // A braced list is evaluated from left to right, so the lines keep the order in which they were
  // printed.
  std::vector<std::string> lines = {p.Line(), p.Line(), p.Line()};
  EXPECT_TRUE(lines[0].starts_with("listening tcp 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("listening tcp 127.0.0.1:")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("listening tls 127.0.0.1:")) << lines[2];
  EXPECT_TRUE(std::filesystem::exists(dir / "ca.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir / "client.key"));

  std::string port = lines[1].substr(lines[1].rfind(':') + 1);
  auto raw = net::DialTCPTimeout("127.0.0.1:" + port, std::chrono::seconds(5));
  ASSERT_TRUE(raw.ok());
  // The wrapping and the sequencing must match the -obfs and -seq flags above, or the two ends
  // could not read each other's frames.
  auto conn = WrapConn(*raw, "padding", true);
  auth::FrameConnRef<tunnel::Conn> fc(*conn);
  auto renewed = auth::NetworkClientHandshake(fc, "", "tok");
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(*renewed, "tok2");
  // The scripted refusal is chosen before any dialling, so this name is never looked up.
  ASSERT_FALSE(conn->WriteFrame(AsBytes("example.test:80")));
  auto reply = conn->ReadFrame();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->str(), "blocked by policy");
  conn->Close();
  EXPECT_EQ(p.Stop(), 0);
}

TEST(Program, BadFlagsEndWithStatus2) {
  Program p({"-key", "not-hex"});
  // An empty line here is the end of output, so nothing was announced. Status 2 must be the
  // program's own exit, since death by SIGTERM would make Stop return -1.
  EXPECT_EQ(p.Line(), "");
  EXPECT_EQ(p.Stop(), 2);
}

}  // namespace
}  // namespace nv::testserver
