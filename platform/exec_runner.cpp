// ExecRunner: posix_spawn with explicit descriptors for the child, so nothing the client holds
// open (tunnel sockets, the TUN device) leaks into tools it runs. The child gets its own
// process group so that a timeout kills whatever it started too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/gofmt.h"
#include "platform/runner.h"

extern char** environ;

namespace nv::platform {
namespace {

// Lowercases the first letter of strerror's text, so "No such file or directory" reads "no such
// file or directory" after a prefix such as "fork/exec ...: ".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Returns nullptr for a signal without an entry; ExitError then prints its number instead.
const char* GoSignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

// The regular-file test matters because directories usually carry execute bits too and would pass
// access() alone. stat follows symlinks, so a link to a program counts.
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Go's exec.LookPath: a name with a slash is used as it stands.
Result<std::string> LookPath(const std::string& name) {
  // Existence is not checked here; a wrong path shows up later as a posix_spawn error in Run.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path =
      env && *env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // With <=, an empty last entry is visited as well: for "/bin:" start reaches 5, the size, and
  // the entry is taken as the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (IsExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return Error::New(fmt::format("exec: {}: executable file not found in $PATH", GoQuote(name)));
}

std::string SelfDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return p.parent_path().string();
}

// Owns one descriptor and closes it on scope exit, which covers the early returns in Run. Close
// may be called repeatedly, since fd becomes -1. Don't copy an open Fd: both copies would close
// the same number.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// Text for people to read: Run passes the argument vector directly and does not parse this line.
// Empty words, and words with blanks, quotes or backslashes, are quoted so that argument borders
// stay visible.
std::string Command::Line() const {
  auto word = [](const std::string& w) {
    if (!w.empty() && w.find_first_of(" \t\n\"'\\") == std::string::npos) return w;
    return GoQuote(w);
  };
  std::string s = word(name);
  for (const auto& a : args) s += " " + word(a);
  return s;
}

// Takes the raw status from waitpid, not an exit code: on Linux a raw 256 means exit code 1 and
// gives "exit status 1". An empty Error means the command succeeded.
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* n = GoSignalName(sig);
    std::string msg = n ? fmt::format("signal: {}", n) : fmt::format("signal: signal {}", sig);
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error::New(msg);
  }
  return Error::New(fmt::format("exit status unknown ({})", status));
}

std::string MacemuApplet(const std::string& name_or_path) {
  // The macOS tools nv-macemu stands in for, with the paths they have on macOS.
  static const std::array<std::pair<const char*, const char*>, 16> kTools = {{
      {"ifconfig", "/sbin/ifconfig"},
      {"route", "/sbin/route"},
      {"netstat", "/usr/sbin/netstat"},
      {"pfctl", "/sbin/pfctl"},
      {"networksetup", "/usr/sbin/networksetup"},
      {"scutil", "/usr/sbin/scutil"},
      {"dscacheutil", "/usr/bin/dscacheutil"},
      {"killall", "/usr/bin/killall"},
      {"ioreg", "/usr/sbin/ioreg"},
      {"launchctl", "/bin/launchctl"},
      {"osascript", "/usr/bin/osascript"},
      {"codesign", "/usr/bin/codesign"},
      {"ditto", "/usr/bin/ditto"},
      {"open", "/usr/bin/open"},
      {"sysctl", "/usr/sbin/sysctl"},
      {"sw_vers", "/usr/bin/sw_vers"},
  }};
  // Matches the bare name or the exact macOS path: "route" and "/sbin/route" both give "route",
  // while "/opt/route" gives an empty string, meaning the command is not mapped.
  for (const auto& [name, path] : kTools) {
    if (name_or_path == name || name_or_path == path) return name;
  }
  return {};
}

namespace {

// A shell script names the macOS tools by their paths ("/usr/bin/open"); each such word goes
// to the stand-in, so scripts the application runs keep their own text.
std::string MapScriptTools(const std::string& script, const std::string& emu) {
  // Each path here must also be in MacemuApplet's table, which supplies the applet name put after
  // the helper's path. Bare names in a script are left alone.
  static const char* kScriptTools[] = {
      "/sbin/ifconfig",         "/sbin/route",      "/usr/sbin/netstat",    "/sbin/pfctl",
      "/usr/sbin/networksetup", "/usr/sbin/scutil", "/usr/bin/dscacheutil", "/usr/bin/killall",
      "/usr/sbin/ioreg",        "/bin/launchctl",   "/usr/bin/osascript",   "/usr/bin/codesign",
      "/usr/bin/ditto",         "/usr/bin/open"};
  auto boundary = [](char c) {
    return std::string_view(" \t\n;&|()`").find(c) != std::string_view::npos;
  };
  // Single-quotes the helper path for the shell. A quote inside it closes the string, adds an
  // escaped quote and reopens it, so a'b becomes 'a'\''b'.
  std::string quoted = "'";
  for (char c : emu) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string out;
  for (size_t i = 0; i < script.size();) {
    bool replaced = false;
    // A tool path must fill a whole word: "/usr/bin/open x" is replaced, but "/usr/bin/opendiff"
    // is not, because a 'd' follows the match.
    if (i == 0 || boundary(script[i - 1])) {
      for (const char* tool : kScriptTools) {
        std::string_view t(tool);
        size_t end = i + t.size();
        if (script.compare(i, t.size(), t) == 0 &&
            (end == script.size() || boundary(script[end]))) {
          out += quoted + " " + MacemuApplet(tool);
          i = end;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += script[i++];
  }
  return out;
}

}  // namespace

ExecRunner::ExecRunner(ExecOptions opts) : opts_(std::move(opts)) {}

// Builds the final argument vector, with the program at index 0 for Run to look up. With mapping
// on, "/sbin/route" with argument "get" becomes the helper path, "route", "get".
std::vector<std::string> ExecRunner::Resolve(const Command& cmd) const {
  auto emuPath = [&] {
    std::string emu = opts_.macemu_path;
    if (emu.empty()) {
      // $NV_MACEMU, else beside the running program, else an installed one on PATH.
      const char* env = std::getenv("NV_MACEMU");
      emu = env && *env ? env : SelfDir() + "/nv-macemu";
      // A set NV_MACEMU is kept even if it is not executable, so CheckHelper can name the bad
      // value. Only the default falls back to the bare name, which LookPath then searches for.
      if (!(env && *env) && !IsExecutableFile(emu)) emu = "nv-macemu";
    }
    return emu;
  };
  std::vector<std::string> argv;
  std::string applet = opts_.map_macos_tools ? MacemuApplet(cmd.name) : std::string();
  if (!applet.empty()) {
    argv.push_back(emuPath());
    argv.push_back(applet);
  } else {
    argv.push_back(cmd.name);
  }
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  if (opts_.map_macos_tools && (cmd.name == "/bin/sh" || cmd.name == "sh") &&
      cmd.args.size() >= 2 && cmd.args[0] == "-c") {
    // The shell itself has no applet, so argv is the command name followed by its args, and
    // args[1], the script text, sits at index 2.
    argv[2] = MapScriptTools(cmd.args[1], emuPath());
  }
  return argv;
}

Error ExecRunner::CheckHelper() const {
  if (!opts_.map_macos_tools) return {};
  // Resolves a sample mapped tool so that the check uses the same search order as a real run;
  // front() is the helper itself.
  std::string emu = Resolve(Command{"/sbin/route", {}}).front();
  // No slash means a bare name, which has to be found on PATH.
  if (emu.find('/') == std::string::npos) {
    if (LookPath(emu).ok()) return {};
    return Error::New(
        "nv-macemu not found (not beside nv-client nor on $PATH): the network changes of TUN "
        "mode run through it; install it beside nv-client or set NV_MACEMU to its path");
  }
  if (IsExecutableFile(emu)) return {};
  const char* env = std::getenv("NV_MACEMU");
  // The prefix tells the user where the bad path came from; macemu_path takes precedence over the
  // variable, so it is left out when that option is set.
  std::string source = env && *env && opts_.macemu_path.empty() ? "NV_MACEMU=" : "";
  return Error::New(source + emu +
                    " is not an executable file: the network changes of TUN mode run through "
                    "nv-macemu; set NV_MACEMU to its path");
}

// Runs the command to its end and blocks the calling thread meanwhile. The stages are resolve,
// spawn, exchange input and output until end of file or the deadline, then reap. Failures before
// the child exists return early with res.err set; after a timeout, output read so far stays in
// res.output.
CommandResult ExecRunner::Run(const Command& cmd) {
  CommandResult res;
  std::vector<std::string> argv_s = Resolve(cmd);
  auto prog = LookPath(argv_s[0]);
  if (!prog.ok()) {
    res.err = prog.error();
    return res;
  }

  int out_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.err = Error::FromErrno("pipe", errno);
    return res;
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]}, in_r, in_w;
  if (cmd.stdin_data) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      res.err = Error::FromErrno("pipe", errno);
      return res;
    }
    in_r.fd = in_pipe[0];
    in_w.fd = in_pipe[1];
  }

  // File actions run in the child in the order added. The dup2 copies on 0, 1 and 2 lose
  // close-on-exec and survive, so closing everything from 3 up has to come last.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  if (cmd.output == OutputMode::kCombined) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened without O_CLOEXEC elsewhere in the process must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and
  // default handlers whatever the client has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child leader of a new group whose id is its pid; the kill(-pid) on timeout
  // depends on this.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);

  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change before the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copy of the write end, or the read below would never see end of file.
  // Dropping in_r lets writes fail once the child side has closed its input.
  out_w.Close();
  in_r.Close();
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    res.err = Error::New(fmt::format("fork/exec {}: {}", *prog, ErrnoText(rc)));
    return res;
  }

  // Writing to a child that has gone away must give EPIPE, not kill the whole client.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask applies to this thread only. It is changed after the spawn, and the old one is kept
  // for restoring below.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  // Non-blocking on our side: a large input must never block while the child waits for us to
  // drain its output.
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  size_t in_off = 0;
  bool timed_out = false;
  // Empty input still means a pipe: closing it at once gives the child end of file straight away.
  if (cmd.stdin_data && cmd.stdin_data->empty()) in_w.Close();
  char buf[16384];
  // Runs until the output pipe reports end of file, which needs every process holding its write
  // end to have closed it, including any the child started.
  while (out_r.fd >= 0) {
    pollfd pfd[2];
    int n = 0;
    pfd[n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) pfd[n++] = {in_w.fd, POLLOUT, 0};
    // Recomputed on each pass, so partial progress or an EINTR does not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The cap keeps a very long timeout within poll's int argument.
    int pr = ::poll(pfd, n, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, including an error: the write then fails with EPIPE and closes our end,
    // while output is still collected.
    if (n == 2 && pfd[1].revents) {
      ssize_t w =
          ::write(in_w.fd, cmd.stdin_data->data() + in_off, cmd.stdin_data->size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) in_w.Close();
      // Closing after the last byte is what tells the child that its input has ended.
      if (in_off >= cmd.stdin_data->size()) in_w.Close();
    }
    if (pfd[0].revents) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a real read error ends the loop; EINTR and EAGAIN just lead to another
        // poll.
        out_r.Close();
      }
    }
  }
  in_w.Close();
  // The negative pid reaches the whole group. The child has not been reaped yet, so its pid cannot
  // have been reused.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  out_r.Close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Swallow a SIGPIPE that our own writes raised before restoring the mask.
  sigset_t pending;
  sigpending(&pending);
  // If the caller already had SIGPIPE blocked, a pending one may be its own and is left alone.
  // Otherwise it must be consumed here, or restoring the mask would deliver it.
  if (sigismember(&pending, SIGPIPE) && !sigismember(&old_set, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  res.err = ExitError(status);
  // Keeps the exit text but marks it kTimeout, so callers can tell a deadline from another kill.
  // If the child managed to exit with 0 first, the text is still "signal: killed".
  if (timed_out)
    res.err = Error::New(res.err ? res.err.Message() : "signal: killed", ErrKind::kTimeout);
  return res;
}

CommandRunner& DefaultRunner() {
  // Built on first use, with default options, and shared by all callers.
  static ExecRunner r;
  return r;
}

}  // namespace nv::platform
