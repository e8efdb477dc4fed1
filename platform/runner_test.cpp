/*
 * Runs ExecRunner against small shell programs and compares the captured output and the exact
 * error text, then checks through Resolve how a command becomes an argument vector. Tests that
 * start programs turn the tool mapping off, so the host's own binaries run. The helper check
 * changes NV_MACEMU and PATH for the whole process, so it must not overlap with code that depends
 * on them. The last test scripts FakeRunner and checks what it replays and records.
 */
#include "platform/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/fake_runner.h"

namespace nv::platform {
namespace {

// Output mode, input and timeout keep their defaults; a test that needs others sets them on the
// returned value.
Command Cmd(std::string name, std::vector<std::string> args) {
  Command c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

TEST(ExecRunner, ExitStatusAndOutputModes) {
  ExecRunner r({.map_macos_tools = false});
  struct Case {
    const char* name;
    Command cmd;
    std::string out;
    std::string err;
  } cases[] = {
      {"ok", Cmd("/bin/echo", {"a b", "c"}), "a b c\n", ""},
      {"exit 3", Cmd("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}), "out\nerr\n",
       "exit status 3"},
      {"signal", Cmd("/bin/sh", {"-c", "kill -TERM $$"}), "", "signal: terminated"},
      {"not found", Cmd("no-such-tool-xyz", {}), "",
       "exec: \"no-such-tool-xyz\": executable file not found in $PATH"},
      {"bad path", Cmd("/nonexistent/tool", {}), "",
       "fork/exec /nonexistent/tool: no such file or directory"},
  };
  for (auto& c : cases) {
    auto res = r.Run(c.cmd);
    EXPECT_EQ(res.output, c.out) << c.name;
    EXPECT_EQ(res.err ? res.err.Message() : "", c.err) << c.name;
  }
  auto c = Cmd("/bin/sh", {"-c", "echo out; echo err >&2"});
  c.output = OutputMode::kStdout;
  EXPECT_EQ(r.Run(c).output, "out\n");
}

TEST(ExecRunner, StdinIsFedAndClosed) {
  ExecRunner r({.map_macos_tools = false});
  auto c = Cmd("/bin/cat", {});
  c.stdin_data = std::string(200000, 'x');  // larger than a pipe buffer
  // cat writes back while it is still being fed, so Run has to feed and drain together. It also
  // exits only once its input is closed; otherwise the timeout would set err.
  auto res = r.Run(c);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.output.size(), 200000u);
  // Without stdin data the child reads /dev/null, never the client's own input.
  EXPECT_EQ(r.Run(Cmd("/bin/cat", {})).output, "");
}

TEST(ExecRunner, TimeoutKillsTheWholeGroup) {
  ExecRunner r({.map_macos_tools = false});
  // Both sleeps inherit the shell's output, so with only the shell killed, a reader waiting for
  // end of file could sit there for up to 30 s.
  auto c = Cmd("/bin/sh", {"-c", "sleep 30 & sleep 30; echo never"});
  c.timeout = std::chrono::milliseconds(200);
  auto res = r.Run(c);
  EXPECT_EQ(res.err.Message(), "signal: killed");
  // The text is the same for any SIGKILL; the kind is what marks a timeout.
  EXPECT_TRUE(res.err.IsKind(ErrKind::kTimeout));
}

TEST(ExecRunner, DescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the child's standard streams, so a leak shows only from 3 up: if 3 were
  // inherited, ls would open its directory as 4 and the list would gain an entry.
  ASSERT_GE(fd, 3);
  ExecRunner r({.map_macos_tools = false});
  auto res = r.Run(Cmd("/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}));
  ::close(fd);
  EXPECT_EQ(res.output, "0 1 2 3 ");  // 3 is the directory ls is reading
}

TEST(ExecRunner, MapsMacToolsToMacemu) {
  ExecRunner r({.macemu_path = "/opt/x/nv-macemu"});
  using V = std::vector<std::string>;
  EXPECT_EQ(r.Resolve(Cmd("route", {"-n", "get", "default"})),
            (V{"/opt/x/nv-macemu", "route", "-n", "get", "default"}));
  EXPECT_EQ(r.Resolve(Cmd("/sbin/pfctl", {"-d"})), (V{"/opt/x/nv-macemu", "pfctl", "-d"}));
  EXPECT_EQ(r.Resolve(Cmd("/usr/sbin/netstat", {"-rn"})),
            (V{"/opt/x/nv-macemu", "netstat", "-rn"}));
  EXPECT_EQ(r.Resolve(Cmd("ip", {"link"})), (V{"ip", "link"}));
  // A full path maps only from the tool's known place; a program of the same name elsewhere is run
  // as given.
  EXPECT_EQ(r.Resolve(Cmd("/usr/local/sbin/route", {})), (V{"/usr/local/sbin/route"}));
  ExecRunner plain({.map_macos_tools = false});
  EXPECT_EQ(plain.Resolve(Cmd("route", {"-n"})), (V{"route", "-n"}));

  // Tool paths inside a shell script, as whole words only.
  ExecRunner q({.macemu_path = "/opt/it's/nv-macemu"});
  // The helper's path lands in shell text, so it is quoted: '\'' closes the quote, adds an escaped
  // apostrophe and reopens it. /bin/sleep and the argument after the script stay as they are.
  EXPECT_EQ(q.Resolve(Cmd("/bin/sh", {"-c", "while x; do /bin/sleep 1; done; /usr/bin/open \"$0\"",
                                      "/A.app"})),
            (V{"/bin/sh", "-c",
               "while x; do /bin/sleep 1; done; '/opt/it'\\''s/nv-macemu' open \"$0\"", "/A.app"}));
  EXPECT_EQ(q.Resolve(Cmd("/bin/sh", {"-c", "/usr/bin/opener; x/usr/bin/open"})),
            (V{"/bin/sh", "-c", "/usr/bin/opener; x/usr/bin/open"}));
}

// Without its helper TUN mode cannot change the network at all: that is said at once, naming
// where the helper was looked for, instead of a wait for a network that never comes.
TEST(ExecRunner, CheckHelperNamesWhatIsMissing) {
  const char* oldPath = std::getenv("PATH");
  // Copied, because the pointer from getenv may not survive the setenv of PATH below.
  std::string savedPath = oldPath ? oldPath : "";
  ::unsetenv("NV_MACEMU");
  EXPECT_FALSE(ExecRunner({.macemu_path = "/bin/sh"}).CheckHelper());
  // With the mapping off no helper is needed, so its absence is no error.
  EXPECT_FALSE(ExecRunner({.map_macos_tools = false}).CheckHelper());
  EXPECT_EQ(ExecRunner({.macemu_path = "/nonexistent/nv-macemu"}).CheckHelper().Message(),
            "/nonexistent/nv-macemu is not an executable file: the network changes of TUN mode "
            "run through nv-macemu; set NV_MACEMU to its path");
  ::setenv("NV_MACEMU", "/nonexistent/emu", 1);
  EXPECT_EQ(ExecRunner().CheckHelper().Message(),
            "NV_MACEMU=/nonexistent/emu is not an executable file: the network changes of TUN "
            "mode run through nv-macemu; set NV_MACEMU to its path");
  ::unsetenv("NV_MACEMU");
  // Not beside the test program, and PATH names only an empty folder.
  std::string empty = ::testing::TempDir() + "/nopath-" + std::to_string(::getpid());
  ::mkdir(empty.c_str(), 0700);
  ::setenv("PATH", empty.c_str(), 1);
  Error e = ExecRunner().CheckHelper();
  ::setenv("PATH", savedPath.c_str(), 1);
  ::rmdir(empty.c_str());
  EXPECT_EQ(e.Message(),
            "nv-macemu not found (not beside nv-client nor on $PATH): the network changes of TUN "
            "mode run through it; install it beside nv-client or set NV_MACEMU to its path");
}

TEST(FakeRunner, ScriptsRepeatLastAndFlagUnexpected) {
  FakeRunner f;
  // Replies to one command line play in order and the last one repeats, so the third run below
  // gets "second" again.
  f.On("netstat -rn -f inet", "first").On("netstat -rn -f inet", "second");
  f.Fail("route add -host 1.2.3.4 10.0.0.1", "File exists\n");
  f.AllowPrefix("route delete ");
  EXPECT_EQ(f.Run(Cmd("netstat", {"-rn", "-f", "inet"})).output, "first");
  EXPECT_EQ(f.Run(Cmd("netstat", {"-rn", "-f", "inet"})).output, "second");
  EXPECT_EQ(f.Run(Cmd("netstat", {"-rn", "-f", "inet"})).output, "second");
  auto r = f.Run(Cmd("route", {"add", "-host", "1.2.3.4", "10.0.0.1"}));
  EXPECT_EQ(r.err.Message(), "exit status 1");
  EXPECT_FALSE(f.Run(Cmd("route", {"delete", "-host", "1.2.3.4"})).err);
  EXPECT_TRUE(f.Run(Cmd("ifconfig", {"-l"})).err);
  auto c = Cmd("pfctl", {"-ef", "-"});
  c.stdin_data = "block drop all\n";
  f.Run(c);
  // The allowed route delete is not listed. Unexpected gives the bare command line, while Calls
  // also shows the input, quoted after <<<.
  EXPECT_EQ(f.Unexpected(), (std::vector<std::string>{"ifconfig -l", "pfctl -ef -"}));
  EXPECT_EQ(f.Calls().back(), "pfctl -ef - <<< \"block drop all\\n\"");
}

}  // namespace
}  // namespace nv::platform
