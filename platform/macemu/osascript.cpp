// osascript: the one form the application sends, `do shell script "<script>" with
// administrator privileges`. A caller that is not root is asked for the password (pkexec); run
// again as root on that approval, the script is never a shell: it must be one of the
// application's own daemon operations (adminops.h), whatever form the text takes. Only root
// itself, asking directly, has its script run through /bin/sh. The macOS paths that such
// scripts name and Linux lacks (/bin/launchctl, /usr/sbin/chown, the group wheel,
// /Library/LaunchDaemons) are provided for the script: it runs in a private mount namespace
// where the system's bin folders are overlaid with links to this program's applets.
// Output follows osascript: the script's output on success; on failure
// "0:0: execution error: <its error output> (<status>)" and status 1.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/macemu/adminops.h"
#include "platform/macemu/applets.h"

namespace nv::macemu {
namespace {

std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The script text of `do shell script "..." [with administrator privileges]`, AppleScript
// string escapes undone; none for anything else.
std::optional<std::pair<std::string, bool>> ShellScriptOf(const std::string& text) {
  const std::string head = "do shell script \"";
  if (text.rfind(head, 0) != 0) return std::nullopt;
  std::string script;
  size_t i = head.size();
  for (; i < text.size() && text[i] != '"'; i++) {
    if (text[i] != '\\') {
      script += text[i];
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        script += '\n';
        break;
      case 't':
        script += '\t';
        break;
      case 'r':
        script += '\r';
        break;
      default:
        script += text[i];
    }
  }
  if (i >= text.size()) return std::nullopt;
  std::string tail = text.substr(i + 1);
  if (tail == " with administrator privileges") return std::make_pair(script, true);
  if (tail.empty()) return std::make_pair(script, false);
  return std::nullopt;
}

// Overlays /usr/bin and /usr/sbin (where /bin and /sbin lead) with links to the applets the
// scripts call by their macOS paths. Only in this process's own mount namespace.
Error ProvideMacPaths(const std::string& self) {
  if (::unshare(CLONE_NEWNS) != 0) return Error::FromErrno("unshare", errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Error::FromErrno("mount private", errno);
  char tmpl[] = "/tmp/nv-macemu-paths.XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::FromErrno("mkdtemp", errno);
  const std::string base = tmpl;
  // The links live in a tmpfs of this namespace; once the overlays hold it, the folder is
  // detached and removed, so nothing stays behind on the host.
  if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return Error::FromErrno("tmpfs", errno);
  const std::pair<const char*, std::vector<const char*>> kOverlays[] = {{"/usr/bin", {"launchctl"}},
                                                                        {"/usr/sbin", {"chown"}}};
  for (const auto& [dir, tools] : kOverlays) {
    std::string extra = base + dir;
    std::filesystem::create_directories(extra);
    for (const char* t : tools) ::symlink(self.c_str(), (extra + "/" + t).c_str());
    std::string opts = "lowerdir=" + extra + ":" + dir;
    if (::mount("overlay", dir, "overlay", MS_RDONLY, opts.c_str()) != 0)
      return Error::FromErrno(std::string("overlay ") + dir, errno);
  }
  ::umount2(base.c_str(), MNT_DETACH);
  ::rmdir(base.c_str());
  return {};
}

volatile pid_t gPrompt = 0;  // the pkexec child, which a signal to this process also ends

void ForwardSignal(int sig) {
  if (gPrompt > 0) ::kill(gPrompt, sig);
}

// Runs argv (looked up on PATH) with both outputs captured; standard input is /dev/null unless
// keepInput (pkexec's text agent reads the password from it). A program that cannot be started
// ends with 127 and says so on its error output.
// With started and held, the caller holds the forwarded signals blocked: the child's id is
// recorded before any of them can be handled, and both sides unblock them.
int RunProgram(const std::vector<std::string>& argv, std::string& out, std::string& err,
               bool keepInput = false, volatile pid_t* started = nullptr,
               const sigset_t* held = nullptr) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return 127;
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    if (held) ::sigprocmask(SIG_UNBLOCK, held, nullptr);
    if (!keepInput) {
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
    }
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    ::execvp(cargv[0], cargv.data());
    const std::string msg = "cannot run " + argv[0] + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(127);
  }
  if (started) *started = pid;
  if (held) ::sigprocmask(SIG_UNBLOCK, held, nullptr);
  ::close(o[1]);
  ::close(e[1]);
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (started) *started = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// The desktop asks for the password (pkexec), and this applet runs again as root. Its own answer
// (status 0 or 1, osascript's wording) is passed on; pkexec's refusals get the codes osascript
// gives them, so that the application can tell a dismissed prompt from a wrong password.
int ThroughPkexec(const std::string& self, const std::string& text, AppletIO& io) {
  // Ending osascript ends its prompt (a disconnect while the password is asked for): what ends
  // this process is handed on to pkexec, which the same user may signal.
  struct sigaction forward {};
  forward.sa_handler = ForwardSignal;
  forward.sa_flags = SA_RESTART;
  ::sigemptyset(&forward.sa_mask);
  sigset_t held;
  ::sigemptyset(&held);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(sig, &forward, nullptr);
    ::sigaddset(&held, sig);
  }
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  std::string out, err;
  const int status =
      RunProgram({"pkexec", self, "osascript", "-e", text}, out, err, true, &gPrompt, &held);
  if (status == 0 || status == 1) {
    io.out += out;
    io.err += err;
    return status;
  }
  if (status == 126) {
    io.err += "0:0: execution error: User canceled. (-128)\n";
  } else if (err.find("Not authorized") != std::string::npos) {
    io.err += "0:0: execution error: The administrator user name or password was incorrect. "
              "(-60005)\n";
  } else {
    // No authentication agent, no pkexec: its own words, with the code of an internal failure.
    std::string why = TrimEnd(err.substr(0, err.find('\n')));
    io.err += "0:0: execution error: " + (why.empty() ? "pkexec failed" : why) + " (-60008)\n";
  }
  return 1;
}

}  // namespace

std::optional<uid_t> PromptAccount() {
  if (::geteuid() != 0) return std::nullopt;
  const char* v = std::getenv("PKEXEC_UID");
  if (!v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long uid = std::strtoul(v, &end, 10);
  // A prompt for an account that cannot be told is a prompt for none: nothing runs.
  if (!*v || errno != 0 || *end != '\0' || uid >= 0xffffffffUL) return static_cast<uid_t>(-1);
  return static_cast<uid_t>(uid);
}

int OsascriptApplet(const Args& args, Env& env, AppletIO& io) {
  if (args.size() != 2 || args[0] != "-e") {
    io.err += "usage: osascript -e 'do shell script \"...\" with administrator privileges'\n";
    return 1;
  }
  auto parsed = ShellScriptOf(args[1]);
  if (!parsed) {
    io.err += "0:0: execution error: only \"do shell script\" is supported here. (-2741)\n";
    return 1;
  }
  const auto& [script, admin] = *parsed;
  const std::string self = SelfPath();
  if (admin && ::geteuid() != 0) return ThroughPkexec(self, args[1], io);
  // Approved at the password prompt for an account: the approval grants the application's own
  // daemon operations, carried out here, and nothing that script text could say beyond them,
  // in whatever form the text comes (the application's prompt always sends the administrator
  // form; a plain "do shell script" here would be root's shell).
  if (auto account = PromptAccount()) {
    auto op = admin ? ParseAdminOp(script)
                    : Result<AdminOp>(Error::New("not an administrator request"));
    if (!op.ok()) {
      io.err += "0:0: execution error: nv-macemu: the administrator prompt grants only the "
                "application's own operations (start the tunnel daemon, stop it); refusing "
                "anything else (1)\n";
      return 1;
    }
    return RunAdminOpForAccount(*op, *account, env, io);
  }
  if (admin) {
    if (Error e = ProvideMacPaths(self)) {
      io.err += "0:0: execution error: nv-macemu: " + e.Message() + " (1)\n";
      return 1;
    }
    if (script.find("/Library/LaunchDaemons") != std::string::npos)
      std::filesystem::create_directories("/Library/LaunchDaemons");
  }
  std::string out, err;
  int status = RunProgram({"/bin/sh", "-c", script}, out, err);
  if (status != 0) {
    io.err += "0:0: execution error: " + TrimEnd(err) + " (" + std::to_string(status) + ")\n";
    return 1;
  }
  out = TrimEnd(out);
  if (!out.empty()) io.out += out + "\n";
  return 0;
}

// chown with the macOS group wheel, which is root's group (gid 0) here.
int ChownApplet(const Args& args, Env&, AppletIO& io) {
  std::vector<std::string> a;
  for (const auto& arg : args) {
    std::string v = arg;
    if (v.size() > 6 && v.compare(v.size() - 6, 6, ":wheel") == 0) v.replace(v.size() - 6, 6, ":0");
    a.push_back(v);
  }
  std::vector<char*> argv = {const_cast<char*>("/bin/chown")};
  for (auto& v : a) argv.push_back(v.data());
  argv.push_back(nullptr);
  // Inside the overlay /usr/sbin/chown is this program; Debian's own chown is /usr/bin/chown.
  ::execv("/usr/bin/chown", argv.data());
  io.err += "chown: cannot run /usr/bin/chown\n";
  return 1;
}

}  // namespace nv::macemu
