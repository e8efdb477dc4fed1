// launchctl: system daemons from property lists. "bootstrap system <list>" starts the list's
// program once as a detached daemon (its own session, standard output and error appended to
// the list's log paths, which it opens only where no other account could have steered them;
// the list's environment); "print system/<label>" reports it running
// while its process lives; "bootout system/<label>" stops it (SIGTERM, then SIGKILL after
// 10 s) and forgets it. What runs is kept in launchd.json (label -> process id, start time, so a
// reused process id is not taken for the daemon, the list's path, and the account whose daemon it
// is: the one that asked for it, as root's caller says (PKEXEC_UID, then SUDO_UID), never as the
// list says). "print" shows that account as "owner uid = N", so an application of an ordinary
// account can tell its own daemon from another account's.
//
// As on the Mac, every account may ask for a system daemon's status: the records hold nothing
// secret (the lists, which may, stay root's alone) and live in a folder of their own beside the
// state folder, which stays root's only: <state folder>-launchd, root's, 0755, the file 0644.
// Root alone writes them, under the lock; readers take no lock, as a save replaces the file whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/approver.h"
#include "platform/macemu/adminops.h"
#include "platform/macemu/applets.h"
#include "platform/macemu/jsonstate.h"
#include "platform/macemu/plist.h"
#include "platform/procstat.h"

namespace nv::macemu {
namespace {

using json = nlohmann::ordered_json;

// The start time of a process (so a reused process id is not taken for the daemon), and
// whether it is a zombie.
std::optional<std::pair<uint64_t, bool>> ProcStart(pid_t pid) {
  auto st = platform::ReadProcStat(pid);
  if (!st) return std::nullopt;
  return std::make_pair(st->start, st->zombie);
}

bool Alive(const json& rec) {
  if (!rec.is_object() || !rec.contains("pid") || !rec["pid"].is_number_integer()) return false;
  pid_t pid = rec["pid"].get<pid_t>();
  auto st = ProcStart(pid);
  return st && !st->second && rec.value("start", uint64_t{0}) == st->first;
}

std::string RecordsDir(const Env& env) { return env.state_dir + "-launchd"; }

// The records folder for root's changes: made if missing; one that is not this user's own
// folder (a link, another owner, writable by others) is refused rather than written into.
Error CheckRecordsDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  ::mkdir(dir.c_str(), 0755);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return Error::New(dir + " is not a folder of its own (owner, mode)");
  return {};
}

std::string LabelOf(const std::string& target) {
  const std::string prefix = "system/";
  return target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : std::string();
}

// The account whose approval runs this as root: the password prompt (pkexec) and sudo say
// which; without either, the caller itself.
uid_t RequestingAccount() { return ApprovingAccount().value_or(::getuid()); }

// A log path is named by whoever wrote the list and often lies in a folder every account can
// create in (/tmp): root appends only to a regular file with a single name, never through a
// link, owned by root or by the account that asked for the daemon (which makes its log before),
// in a folder that no other account could have put it in (root's or that account's, and sticky
// when others may write to it).
Result<int> OpenDaemonLog(const std::string& path, uid_t requester) {
  if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto refuse = [&](const std::string& why) -> Result<int> {
    return Error::New("log path " + path + ": " + why);
  };
  size_t slash = path.rfind('/');
  if (path[0] != '/' || slash + 1 == path.size()) return refuse("not an absolute file path");
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash), base = path.substr(slash + 1);
  // Links above the file (/tmp -> private/tmp on macOS) are the system's own; the folder opened
  // is the one checked and the one the file is opened in.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return refuse(std::strerror(errno));
  struct stat ds {};
  ::fstat(dfd, &ds);
  if (ds.st_uid != requester && ds.st_uid != 0) {
    ::close(dfd);
    return refuse("its folder belongs to another account");
  }
  if ((ds.st_mode & (S_IWGRP | S_IWOTH)) && !(ds.st_mode & S_ISVTX)) {
    ::close(dfd);
    return refuse("its folder is writable by other accounts");
  }
  auto fd = OpenLogIn(
      dfd, base, 0644, [&](uid_t owner) { return owner == requester || owner == 0; },
      "belongs to another account");
  ::close(dfd);
  if (!fd) return refuse(fd.error().Message());
  return fd;
}

struct DaemonOutput {
  int out = -1, err = -1;
  ~DaemonOutput() {
    if (err >= 0 && err != out) ::close(err);
    if (out >= 0) ::close(out);
  }
};

Error OpenDaemonOutput(const DaemonList& d, uid_t requester, DaemonOutput& o) {
  auto out = OpenDaemonLog(d.stdout_path, requester);
  if (!out.ok()) return out.error();
  o.out = *out;
  if (d.stderr_path == d.stdout_path) {
    o.err = o.out;
    return {};
  }
  auto err = OpenDaemonLog(d.stderr_path, requester);
  if (!err.ok()) return err.error();
  o.err = *err;
  return {};
}

// Starts the daemon in its own session, detached from the caller; returns its process id.
Result<pid_t> Spawn(const DaemonList& d, const std::map<std::string, std::string>& passEnv,
                    const DaemonOutput& logs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  pid_t child = ::fork();
  if (child < 0) return Error::FromErrno("fork", errno);
  if (child == 0) {
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) {
      (void)!::write(fds[1], &grand, sizeof grand);
      ::_exit(grand > 0 ? 0 : 1);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = logs.out, err = logs.err;
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; fd++) ::close(fd);
    ::chdir("/");
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    for (const auto& [k, v] : passEnv) envs.push_back(k + "=" + v);
    for (const auto& [k, v] : d.environment) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : d.program_arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_t grand = -1;
  ssize_t n = ::read(fds[0], &grand, sizeof grand);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n != sizeof grand || grand <= 0) return Error::New("could not start the daemon");
  return grand;
}

// The stand-in's own settings travel into the daemon, as its tools are the stand-in's too.
std::map<std::string, std::string> StandInEnvironment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (kv.rfind("NV_MACEMU", 0) == 0)
      out[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  return out;
}

// account: the daemon is started for the account that approved it at the password prompt.
int Bootstrap(const std::string& path, Env& env, AppletIO& io,
              std::optional<uid_t> account = std::nullopt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    io.err += "Bootstrap failed: 2: No such file or directory\n";
    return 2;
  }
  // launchd refuses a system daemon's list that others than root could have written.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    io.err += "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  bool ok = false;
  auto list = ParseDaemonList(ReadFileText(path, &ok));
  if (!ok || !list.ok()) {
    io.err += "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  if (account) {
    if (Error e = CheckDaemonListForAccount(*list)) {
      io.err += "launchctl: " + e.Message() + " (refused)\n";
      io.err += "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    // Whatever the list names is read and written with the account's rights.
    list->program_arguments.push_back("-account-uid");
    list->program_arguments.push_back(std::to_string(*account));
  }
  if (Error e = CheckRecordsDir(RecordsDir(env))) {
    io.err += "launchctl: " + e.Message() + "\n";
    return 1;
  }
  LockedJSON st8(RecordsDir(env), "launchd", 0755);
  if (st8.status()) {
    io.err += "launchctl: " + st8.status().Message() + "\n";
    return 1;
  }
  json& rec = st8.doc()[list->label];
  if (Alive(rec)) {
    io.err += "Bootstrap failed: 37: Operation already in progress\n";
    return 37;
  }
  DaemonOutput logs;
  if (account) {
    auto fd = OpenLogForAccount(list->stdout_path, *account);
    if (fd.ok()) logs.out = logs.err = *fd;
    if (!fd.ok()) {
      io.err += "launchctl: " + fd.error().Message() + " (refused)\n";
      io.err += "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
  } else if (Error e = OpenDaemonOutput(*list, RequestingAccount(), logs)) {
    io.err += "launchctl: " + e.Message() + " (refused)\n";
    io.err += "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  auto pid = Spawn(*list, StandInEnvironment(), logs);
  if (!pid.ok()) {
    io.err += "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  auto start = ProcStart(*pid);
  rec = json{{"pid", *pid},
             {"start", start ? start->first : 0},
             {"path", path},
             {"owner", account ? *account : RequestingAccount()}};
  if (Error e = st8.Save(0644)) {
    io.err += "launchctl: " + e.Message() + "\n";
    return 1;
  }
  return 0;
}

int Print(const std::string& label, Env& env, AppletIO& io) {
  auto doc = ReadStateJSON(RecordsDir(env), "launchd");
  if (!doc.ok() && doc.error().Errno() != ENOENT) {
    // Not an answer about the daemon: the caller must not take it for one that is gone.
    io.err += "launchctl: cannot read the daemon records: " + doc.error().Message() + "\n";
    return 1;
  }
  if (!doc.ok() || !doc->contains(label)) {
    io.err += "Could not find service \"" + label + "\" in domain for system\n";
    return 113;
  }
  const json& rec = (*doc)[label];
  bool alive = Alive(rec);
  io.out += "system/" + label + " = {\n\tactive count = " + (alive ? "1" : "0") +
            "\n\tpath = " + rec.value("path", std::string()) +
            "\n\tstate = " + (alive ? "running" : "not running") + "\n";
  if (rec.contains("owner") && rec["owner"].is_number_unsigned())
    io.out += "\towner uid = " + std::to_string(rec["owner"].get<uid_t>()) + "\n";
  if (alive) io.out += "\tpid = " + std::to_string(rec["pid"].get<pid_t>()) + "\n";
  io.out += "}\n";
  return 0;
}

// account: only a daemon of that account's is booted out; another's, or one whose record names no
// account, is refused (kNotOwner) and left running.
int Bootout(const std::string& label, Env& env, AppletIO& io,
            std::optional<uid_t> account = std::nullopt) {
  json rec;
  {
    if (Error e = CheckRecordsDir(RecordsDir(env))) {
      io.err += "launchctl: " + e.Message() + "\n";
      return 1;
    }
    LockedJSON st(RecordsDir(env), "launchd", 0755);
    if (st.status() || !st.doc().contains(label)) {
      io.err += "Boot-out failed: 3: No such process\n";
      return 3;
    }
    rec = st.doc()[label];
    // Checked under the lock that a start of the label takes too: the record looked at is the one
    // removed.
    if (account && !(rec.contains("owner") && rec["owner"].is_number_unsigned() &&
                     rec["owner"].get<uid_t>() == *account)) {
      io.err += "launchctl: system/" + label +
                " is another account's daemon: an approval stops only the asking account's own\n";
      return kNotOwner;
    }
    st.doc().erase(label);
    if (Error e = st.Save(0644)) {
      io.err += "launchctl: " + e.Message() + "\n";
      return 1;
    }
  }
  if (Alive(rec)) {
    pid_t pid = rec["pid"].get<pid_t>();
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Alive(rec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the process's end
    if (Alive(rec)) ::kill(pid, SIGKILL);
  }
  return 0;
}

}  // namespace

int LaunchctlBootstrapForAccount(const std::string& path, uid_t account, Env& env, AppletIO& io) {
  return Bootstrap(path, env, io, account);
}

std::optional<uid_t> LaunchctlOwner(const std::string& label, Env& env) {
  auto doc = ReadStateJSON(RecordsDir(env), "launchd");
  if (!doc.ok() || !doc->contains(label)) return std::nullopt;
  const json& rec = (*doc)[label];
  if (!rec.is_object() || !rec.contains("owner") || !rec["owner"].is_number_unsigned())
    return std::nullopt;
  return rec["owner"].get<uid_t>();
}

int LaunchctlBootoutForAccount(const std::string& label, uid_t account, Env& env, AppletIO& io) {
  return Bootout(label, env, io, account);
}

int LaunchctlApplet(const Args& args, Env& env, AppletIO& io) {
  if (args.size() == 3 && args[0] == "bootstrap" && args[1] == "system")
    return Bootstrap(args[2], env, io);
  if (args.size() == 2 && (args[0] == "print" || args[0] == "bootout")) {
    std::string label = LabelOf(args[1]);
    if (label.empty()) {
      io.err += "Unrecognized target specifier.\n";
      return 64;
    }
    return args[0] == "print" ? Print(label, env, io) : Bootout(label, env, io);
  }
  io.err +=
      "Usage: launchctl bootstrap system <plist> | print system/<label> | bootout "
      "system/<label>\n";
  return 64;
}

}  // namespace nv::macemu
