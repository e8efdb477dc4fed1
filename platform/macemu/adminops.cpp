/*
 * Turns the text of a shell script into one of two daemon operations and carries it out with
 * direct system calls, so the text is matched here but not executed. ParseAdminOp produces the
 * operation and RunAdminOpForAccount passes it to Start or Stop, which check the place, the label
 * and the owner, and for a start also the list's content, before they install or remove anything.
 * Files that the account names are opened while an AsAccount object lends the process that
 * account's file rights, whereas lists are installed and removed with root's. OpenLogForAccount
 * uses the same lending to open a daemon's log.
 */
#include "platform/macemu/adminops.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "common/encoding.h"
#include "common/gofmt.h"
#include "common/net/socket.h"
#include "platform/macemu/applets.h"
#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

const std::string kPrefix = "ip.kelmar.norvanetunnel.tun.";
// The limit in bytes for a list read into memory: 262144 bytes pass, one more is refused.
constexpr size_t kMaxList = 256 * 1024;

// A cursor over the script that accepts exactly the pieces the application writes.
struct Reader {
  const std::string& s;
  // Moves forward only over text that was found, so it never exceeds s.size() and compare() cannot
  // throw for a bad position.
  size_t at = 0;
  bool Lit(const std::string& lit) {
    if (s.compare(at, lit.size(), lit) != 0) return false;
    at += lit.size();
    return true;
  }
  // A text the application quoted for the shell: in single quotes, each single quote written
  // as '\''.
  bool Quoted(std::string* out) {
    // For 'it'\''s' the first round appends it, sees the four-character escape, appends one quote
    // and moves from 3 to 7; the second appends s, finds a plain closing quote at 8 and stops at
    // 9. A text without a closing quote fails.
    if (!Lit("'")) return false;
    out->clear();
    for (;;) {
      size_t close = s.find('\'', at);
      if (close == std::string::npos) return false;
      out->append(s, at, close - at);
      at = close;
      if (s.compare(at, 4, "'\\''") == 0) {
        *out += '\'';
        at += 4;
        continue;
      }
      at += 1;
      return true;
    }
  }
  // Stops in front of lit without consuming it, so the caller must still match it with Lit.
  bool Until(const std::string& lit, std::string* out) {
    size_t end = s.find(lit, at);
    if (end == std::string::npos) return false;
    *out = s.substr(at, end - at);
    at = end;
    return true;
  }
  bool Done() const { return at == s.size(); }
};

// The bytes are compared as unsigned: as signed values, the bytes of UTF-8 letters would be
// negative and count as control characters.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Matches the whole start script piece by piece, with Done() refusing anything after the last
// piece. The text is compared literally, so a change in the wording or spacing of the script the
// application composes must be made here too.
Result<AdminOp> ParseStart(const std::string& script) {
  Reader r{script};
  StartDaemonOp op;
  auto none = [] { return Error::New("not one of the application's daemon operations"); };
  if (!r.Lit("for p in ")) return none();
  const std::string loopHead = "/" + kPrefix + "*.plist; do [ -e \"$p\" ] || continue; ";
  if (script.compare(r.at, 1, "'") == 0) {
    if (!r.Quoted(&op.daemons_dir)) return none();
  } else {
    if (!r.Until(loopHead, &op.daemons_dir)) return none();
    // An unquoted folder is accepted only in characters that the shell would leave as they are, so
    // the text read here is the same folder the shell would have seen.
    static const std::regex plain("^[A-Za-z0-9/._-]+$");
    if (!std::regex_match(op.daemons_dir, plain)) return none();
  }
  std::string i2, i3, i4, i5, i6;
  if (!r.Lit(loopHead) ||
      !r.Lit("l=$(/usr/bin/basename \"$p\" .plist); /bin/launchctl bootout system/\"$l\" "
             "2>/dev/null; /bin/rm -f \"$p\"; done; /bin/cp ") ||
      !r.Quoted(&op.temp_list) || !r.Lit(" ") || !r.Quoted(&op.installed_list) ||
      !r.Lit(" && /usr/sbin/chown root:wheel ") || !r.Quoted(&i2) || !r.Lit(" && /bin/chmod 600 ") ||
      !r.Quoted(&i3) || !r.Lit(" && { [ \"$(/usr/bin/shasum -a 256 < ") || !r.Quoted(&i4) ||
      !r.Lit(")\" = '") || !r.Until("  -' ]", &op.digest) ||
      !r.Lit("  -' ] || { echo 'the daemon list changed after it was written' >&2; false; }; }"
             " && /bin/launchctl bootstrap system ") ||
      !r.Quoted(&i5) || !r.Lit(" || { /bin/rm -f ") || !r.Quoted(&i6) || !r.Lit("; exit 1; }") ||
      !r.Done())
    return none();
  // The script spells the installed path six times but the operation keeps one, so a script whose
  // copies differ would mean something else than what is carried out.
  for (const std::string* i : {&i2, &i3, &i4, &i5, &i6})
    if (*i != op.installed_list) return none();
  return AdminOp(op);
}

// Takes the label as any text up to the next piece; its form is checked later, when Stop calls
// CheckInstalledPlace.
Result<AdminOp> ParseStop(const std::string& script) {
  Reader r{script};
  StopDaemonOp op;
  if (!r.Lit("launchctl bootout system/") || !r.Until(" 2>/dev/null; rm -f ", &op.label) ||
      !r.Lit(" 2>/dev/null; rm -f ") || !r.Quoted(&op.installed_list) || !r.Done())
    return Error::New("not one of the application's daemon operations");
  return AdminOp(op);
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The checks that the installed list's place is the daemons folder and its name the label's.
Error CheckInstalledPlace(const std::string& installed, const std::string& label) {
  if (!IsDaemonLabel(label)) return Error::New("not a daemon label of the application");
  // The path is rebuilt from the label and compared as a whole. A valid label holds no slash, so
  // no accepted path can lead to another folder.
  if (installed != DaemonsDir() + "/" + label + ".plist")
    return Error::New("a daemon list outside " + DaemonsDir());
  return {};
}

// This process's file accesses with the account's rights while alive (nv-macemu runs one
// thread, so the process-wide calls are the thread's).
class AsAccount {
 public:
  // Takes on the account's supplementary groups, then its file-system group and user. With a
  // file-system uid other than 0, Linux also drops root's override of file permissions, so opens
  // are judged as the account's own. Callers must look at error() before they touch a file.
  explicit AsAccount(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      err_ = Error::New("the account that asked (uid " + std::to_string(uid) + ") is unknown");
      return;
    }
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When the buffer is too small, getgrouplist returns -1 and puts the needed count in n, so the
    // next round has room. On success n is the actual count, and the resize after the loop cuts
    // the unused entries, which would otherwise be passed on as group 0.
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
      groups.resize(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(n));
    int own = ::getgroups(0, nullptr);
    saved_.resize(static_cast<size_t>(std::max(own, 0)));
    if (own > 0) ::getgroups(own, saved_.data());
    if (::setgroups(groups.size(), groups.data()) != 0) {
      err_ = Error::FromErrno("setgroups", errno);
      return;
    }
    ::setfsgid(pw.pw_gid);
    ::setfsuid(uid);
    // Set before the check below, so that the destructor puts root's ids back even when the switch
    // is found to have failed.
    switched_ = true;
    // setfsuid reports no error, only the previous id. A call with -1 changes nothing and so
    // returns the id now in force.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid)
      err_ = Error::New("cannot take the rights of uid " + std::to_string(uid));
  }
  // Goes back to uid and gid 0 rather than to remembered ids, so the object must be created by a
  // process whose file-system ids are root's. Only the supplementary groups are saved and
  // restored.
  ~AsAccount() {
    if (!switched_) return;
    ::setfsuid(0);
    ::setfsgid(0);
    ::setgroups(saved_.size(), saved_.data());
  }
  const Error& error() const { return err_; }

 private:
  bool switched_ = false;
  Error err_;
  std::vector<gid_t> saved_;
};

// The whole of a regular file of the account's, read with its rights, never through a link.
Result<std::string> ReadAsAccount(const std::string& path, uid_t account) {
  if (path.empty() || path[0] != '/' || HasControl(path))
    return Error::New("the daemon list " + path + " is not an absolute file path");
  AsAccount as(account);
  if (as.error()) return as.error();
  // O_NONBLOCK keeps a pipe put in the file's place from holding the open until a writer comes;
  // the type check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("the daemon list " + path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // even if the path is replaced meanwhile. A file the account can read but does not own is
  // refused as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != account)
    return Error::New("the daemon list " + path + " is not a file of the account that asked");
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read " + path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counted while reading instead of taken from st_size, because the account can still make the
    // file grow.
    if (out.size() > kMaxList) return Error::New("the daemon list " + path + " is too large");
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), sum);
  return HexEncode(std::span<const uint8_t>(sum, sizeof sum));
}

// The canonical nv-client: named by its real path, a regular executable file called nv-client,
// it and every folder above it root's and writable by no one else.
Error CheckProgram(const std::string& program) {
  auto refuse = [&](const std::string& why) {
    return Error::New("the program " + program + " " + why +
                      "; root runs only the installed nv-client");
  };
  if (program.empty() || program[0] != '/' || HasControl(program))
    return refuse("is not an absolute path");
  if (Base(program) != "nv-client") return refuse("is not nv-client");
  char resolved[PATH_MAX];
  if (!::realpath(program.c_str(), resolved)) return refuse("cannot be read");
  // realpath resolves links, "." and "..", so equality means the path holds none of them and the
  // walk below sees the actual folders.
  if (program != resolved) return refuse("is not named by its real path");
  // Every folder from the top down and the file itself.
  std::vector<std::string> steps = {"/"};
  // For /opt/nv/nv-client the steps become /, /opt, /opt/nv and the file itself. Every folder
  // counts, since whoever can write to one of them could swap what lies below it.
  for (size_t pos = program.find('/', 1); pos != std::string::npos; pos = program.find('/', pos + 1))
    steps.push_back(program.substr(0, pos));
  steps.push_back(program);
  for (size_t i = 0; i < steps.size(); i++) {
    struct stat st {};
    if (::lstat(steps[i].c_str(), &st) != 0) return refuse("cannot be read");
    if (st.st_uid != 0) return refuse("has a part that is not root's: " + steps[i]);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return refuse("has a part that others may write to: " + steps[i]);
    // Only the last step has to be a regular file that its owner, root, may execute.
    if (i + 1 == steps.size() && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)))
      return refuse("is not a program");
  }
  return {};
}

// The options the application passes to the daemon; a path option names a file the client
// reads or writes with the account's rights.
enum class Opt { value, path, flag };
// CheckArguments accepts an option only if it is spelled exactly as here, so a new daemon option
// must be added before a list can use it. The kind decides whether the next argument is consumed
// as a value. The option -account-uid is not in the table, so a list cannot set it.
const std::map<std::string, Opt>& KnownOptions() {
  static const std::map<std::string, Opt> m = {
      {"-mode", Opt::value},          {"-server", Opt::value},
      {"-socks", Opt::value},         {"-transport", Opt::value},
      {"-obfs", Opt::value},          {"-tun-dev", Opt::value},
      {"-device-key", Opt::path},     {"-token-in", Opt::path},
      {"-identity-key", Opt::path},   {"-auth-url", Opt::value},
      {"-network-id", Opt::value},    {"-extra-networks", Opt::value},
      {"-network-kind", Opt::value},  {"-ws-path", Opt::value},
      {"-reality-public-key", Opt::value}, {"-reality-short-id", Opt::value},
      {"-reality-server-name", Opt::value}, {"-reality-fingerprint", Opt::value},
      {"-tls", Opt::flag},            {"-tls-skip-verify", Opt::flag},
      {"-coord-url", Opt::value},     {"-allow-managed-routes", Opt::flag},
      {"-token-out", Opt::path},      {"-key-first", Opt::flag},
      {"-kill-switch", Opt::flag},    {"-rotate-conns", Opt::flag},
      {"-block-trackers", Opt::flag}, {"-bypass-domains", Opt::value},
      {"-stats-addr", Opt::value},    {"-discovery-url", Opt::value},
      {"-report-url", Opt::value},    {"-app-version", Opt::value},
      {"-peer-key", Opt::path},       {"-mtls-cert", Opt::path},
      {"-mtls-key", Opt::path},
  };
  return m;
}

// The loopback API of root's client answers every account's traffic counters: it listens on
// loopback only, and never on a port below 1024 (root could bind one of the system's services).
Error CheckStatsAddr(const std::string& v) {
  auto refuse = [&] {
    return Error::New("the value of -stats-addr " + GoQuote(v) +
                      " is not a loopback address with port 0 or 1024 and above");
  };
  auto hp = net::SplitHostPort(v);
  if (!hp.ok()) return refuse();
  const auto& [host, port] = *hp;
  auto ip = platform::ParseIP(host);
  if (!ip || !ip->zone.empty()) return refuse();
  const bool loopback = ip->Is4Like() ? (ip->Unmap().V4() >> 24) == 127
                                      : *ip == *platform::ParseIP("::1");
  if (!loopback || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return refuse();
  // At most five digits get this far, so stoul can neither throw nor overflow. Ports 0, 1024 and
  // 65535 pass, 80 and 70000 do not.
  const unsigned long n = std::stoul(port);
  if ((n != 0 && n < 1024) || n > 65535) return refuse();
  return {};
}

// Walks the arguments after the program name. An option that takes a value consumes the next
// argument whatever it looks like, so in "-server -tls" the second word is a value and not a flag.
// The form -mode=tun is refused because the table has no such key.
Error CheckArguments(const std::vector<std::string>& args) {
  std::set<std::string> seen;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    auto it = KnownOptions().find(a);
    if (it == KnownOptions().end())
      return Error::New("the option " + GoQuote(a) + " is not one the application passes");
    // A repeated option is refused so that the value checked here cannot differ from the one that
    // takes effect.
    if (!seen.insert(a).second) return Error::New("the option " + a + " is given twice");
    if (it->second == Opt::flag) continue;
    if (++i >= args.size()) return Error::New("the option " + a + " has no value");
    const std::string& v = args[i];
    if (HasControl(v)) return Error::New("the value of " + a + " holds control characters");
    if (it->second == Opt::path && (v.empty() || v[0] != '/'))
      return Error::New("the value of " + a + " is not an absolute path");
    if (a == "-mode" && v != "tun") return Error::New("the daemon runs only in TUN mode");
    if (a == "-stats-addr")
      if (Error e = CheckStatsAddr(v)) return e;
  }
  return {};
}

// Boots out every earlier daemon of the account's and removes its list. Another account's daemon,
// or a list no record gives an owner, stays: a start stands for the asking account only.
void BootOutEarlier(uid_t account, Env& env) {
  const std::string dir = DaemonsDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are gathered before any list is removed, because what readdir returns for entries
  // deleted during a scan is not specified.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) == 0 && n.size() > 6 && n.compare(n.size() - 6, 6, ".plist") == 0)
      names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    AppletIO quiet;
    // The list is removed only after a successful bootout. One that stays behind under the label
    // being started is noticed by Start's second lstat.
    if (LaunchctlBootoutForAccount(n.substr(0, n.size() - 6), account, env, quiet) == 0)
      ::unlink((dir + "/" + n).c_str());
  }
}

// Writes the checked text as a new file owned by root with mode 0600. The mkdir results are
// ignored because the folder usually exists; the lstat after them decides whether the place is
// acceptable.
Error InstallList(const std::string& installed, const std::string& content) {
  const std::string dir = DaemonsDir();
  // A Linux machine has no /Library: made here as macOS has it, root's and 0755.
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0)
    ::mkdir(dir.substr(0, slash).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  struct stat ds {};
  if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != 0 ||
      (ds.st_mode & (S_IWGRP | S_IWOTH)))
    return Error::New(dir + " is not root's own folder");
  ::unlink(installed.c_str());
  // The old name was just removed, so O_EXCL makes the open fail if anything, even a link, has
  // appeared there since.
  int fd = ::open(installed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("install " + installed, errno);
  size_t off = 0;
  // The mode given to open is reduced by the umask, so owner and mode are set explicitly before
  // any content is written.
  bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0600) == 0;
  while (ok && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, since retrying it could loop forever.
    if (n <= 0) ok = false;
    if (n > 0) off += static_cast<size_t>(n);
  }
  // close comes first in the expression so that it runs even after a failed write, and its own
  // error also marks the file as bad.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(installed.c_str());
    return Error::New("cannot write " + installed);
  }
  return {};
}

// Shapes a failure like osascript's error output: "boom" with a line end becomes "0:0: execution
// error: boom (1)". Trailing blanks go first so that the "(1)" stays on the same line.
int Failed(AppletIO& io, const std::string& why) {
  std::string w = why;
  while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
  io.err += "0:0: execution error: " + w + " (1)\n";
  return 1;
}

// The order matters: everything that can be refused by looking at the request is refused before
// BootOutEarlier, so a bad request leaves the account's running daemon alone. After that point a
// failure can leave the account with no daemon.
int Start(const StartDaemonOp& op, uid_t account, Env& env, AppletIO& io) {
  // Cuts six characters without looking at them. CheckInstalledPlace adds ".plist" again and
  // compares, so a name with another ending is refused there.
  const std::string label = Base(op.installed_list).size() > 6
                                ? Base(op.installed_list).substr(0, Base(op.installed_list).size() - 6)
                                : std::string();
  if (op.daemons_dir != DaemonsDir())
    return Failed(io, "nv-macemu: daemon lists live in " + DaemonsDir() + " only");
  if (Error e = CheckInstalledPlace(op.installed_list, label)) return Failed(io, e.Message());
  // Root installs the list as the account wrote it: read once, with its rights, and the copy
  // checked and installed is that same text.
  auto content = ReadAsAccount(op.temp_list, account);
  if (!content.ok()) return Failed(io, content.error().Message());
  // Ties the approval to the content: the digest stands in the approved script, so a list
  // rewritten after the script was composed no longer matches.
  if (Sha256Hex(*content) != op.digest)
    return Failed(io, "the daemon list changed after it was written");
  auto list = ParseDaemonList(*content);
  if (!list.ok()) return Failed(io, "Bootstrap failed: 5: Input/output error");
  // The ownership checks below use the label from the file name, so the label inside the list must
  // be the same one.
  if (list->label != label) return Failed(io, "the daemon list names another label");
  if (Error e = CheckDaemonListForAccount(*list)) return Failed(io, "launchctl: " + e.Message());
  // A list of that label already there that is no daemon of this account's: refused before
  // anything of the account's own is booted out.
  struct stat ls {};
  const auto taken = [&] {
    return ::lstat(op.installed_list.c_str(), &ls) == 0 && LaunchctlOwner(label, env) != account;
  };
  if (taken()) return Failed(io, "the daemon label " + label + " is another account's");
  BootOutEarlier(account, env);
  // BootOutEarlier removes the lists it booted out for this account, so one still present could
  // not be released and must not be overwritten.
  if (::lstat(op.installed_list.c_str(), &ls) == 0)
    return Failed(io, "the daemon label " + label + " is another account's");
  if (Error e = InstallList(op.installed_list, *content)) return Failed(io, e.Message());
  AppletIO out;
  int rc = LaunchctlBootstrapForAccount(op.installed_list, account, env, out);
  io.out += out.out;
  // A list that could not be started is removed again, so no installed file is left without its
  // daemon.
  if (rc != 0) {
    ::unlink(op.installed_list.c_str());
    return Failed(io, out.err);
  }
  return 0;
}

// Asks launchctl's side to boot the daemon out for this account and removes the list only when
// that succeeds. A label that is unknown and has no list counts as success, so stopping twice does
// no harm.
int Stop(const StopDaemonOp& op, uid_t account, Env& env, AppletIO& io) {
  if (Error e = CheckInstalledPlace(op.installed_list, op.label)) return Failed(io, e.Message());
  AppletIO out;
  const int rc = LaunchctlBootoutForAccount(op.label, account, env, out);
  if (rc == kNotOwner)
    return Failed(io, "the daemon " + op.label +
                          " is another account's: an approval stops only the asking account's own");
  if (rc == 3) {
    // Launchd knows no daemon of the label, so no record says whose list this may be.
    struct stat ls {};
    if (::lstat(op.installed_list.c_str(), &ls) == 0)
      return Failed(io, "no daemon record says whose list " + op.label + " is; it is left in place");
    return 0;  // gone already, list and all
  }
  if (rc != 0) return Failed(io, out.err);
  ::unlink(op.installed_list.c_str());
  return 0;
}

}  // namespace

// The opening words alone choose the parser. Any other text goes to ParseStop, which reports the
// same error as ParseStart when it does not match.
Result<AdminOp> ParseAdminOp(const std::string& script) {
  if (script.rfind("for p in ", 0) == 0) return ParseStart(script);
  return ParseStop(script);
}

// Lower-case hex digits are refused. The fixed alphabet, without slash or blank, is what lets the
// label be used as a file name.
bool IsDaemonLabel(const std::string& label) {
  static const std::regex re(
      "^ip\\.kelmar\\.norvanetunnel\\.tun\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
      "[0-9A-F]{12}$");
  return std::regex_match(label, re);
}

// A relative or empty setting is ignored in favour of the default. The variable is read again at
// each call, so it must not change while an operation runs.
std::string DaemonsDir() {
  const char* d = std::getenv("NV_MACEMU_LAUNCHDAEMONS");
  return d && *d == '/' ? std::string(d) : std::string("/Library/LaunchDaemons");
}

// Looks only at the list's content, in the order program, options, environment, output. It
// requires one log path for both streams but does not open it; that is left to OpenLogForAccount.
Error CheckDaemonListForAccount(const DaemonList& list) {
  if (list.program_arguments.empty()) return Error::New("the daemon list names no program");
  if (Error e = CheckProgram(list.program_arguments[0])) return e;
  if (Error e = CheckArguments(list.program_arguments)) return e;
  for (const auto& [k, v] : list.environment) {
    (void)v;
    if (k != "NV_KEY" && k != "NV_TOKEN")
      return Error::New("the environment variable " + GoQuote(k) +
                        " is not one the application passes");
  }
  if (list.stdout_path.empty() || list.stderr_path != list.stdout_path)
    return Error::New("the daemon's output must go to one log of the account that asked");
  return {};
}

// Opens first and judges the open descriptor afterwards, so nothing can be exchanged between check
// and use. On success the caller owns the descriptor, from which O_NONBLOCK has been cleared again
// so that later writes behave normally.
Result<int> OpenLogIn(int dfd, const std::string& name, mode_t mode,
                      const std::function<bool(uid_t)>& owner_ok, const std::string& not_owner) {
  // O_NONBLOCK: a pipe in the file's place, with no reader, fails (ENXIO) instead of holding
  // root's open.
  int fd = ::openat(dfd, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  // errno is saved at once, as later library calls may overwrite it.
  const int openErr = errno;
  if (fd < 0 && openErr == ELOOP) return Error::New("is a symbolic link");
  if (fd < 0 && openErr == ENXIO) return Error::New("not a regular file");
  if (fd < 0) return Error::New(std::strerror(openErr));
  struct stat fs {};
  std::string why;
  // A pipe that does have a reader opens without error, so the type must be checked here as well.
  if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode)) {
    why = "not a regular file";
  } else if (!owner_ok(fs.st_uid)) {
    // Owner and link count are checked because the file may have existed before: a second name
    // could make the log the same file as one kept elsewhere.
    why = not_owner;
  } else if (fs.st_nlink != 1) {
    why = "has other names (hard links)";
  }
  if (!why.empty()) {
    ::close(fd);
    return Error::New(why);
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

// Checks the folder first and then opens the file relative to that folder's descriptor, so
// renaming the path in between cannot redirect the log. The account's rights last until the
// function returns; the descriptor stays open and belongs to the caller.
Result<int> OpenLogForAccount(const std::string& path, uid_t account) {
  auto refuse = [&](const std::string& why) -> Result<int> {
    return Error::New("log path " + GoQuote(path) + ": " + why);
  };
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || HasControl(path) || slash + 1 == path.size())
    return refuse("not an absolute file path");
  // /home/a/x.log splits into /home/a and x.log, and /x.log into / and x.log, where a plain cut
  // would leave the folder empty.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash), base = path.substr(slash + 1);
  AsAccount as(account);
  if (as.error()) return refuse(as.error().Message());
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return refuse(std::strerror(errno));
  struct stat ds {};
  ::fstat(dfd, &ds);
  if (ds.st_uid != account) {
    ::close(dfd);
    return refuse("its folder is not the account's own");
  }
  // In a folder that others may write to, another account could rename or replace the log.
  if (ds.st_mode & (S_IWGRP | S_IWOTH)) {
    ::close(dfd);
    return refuse("its folder is writable by other accounts");
  }
  auto fd = OpenLogIn(dfd, base, 0600, [&](uid_t owner) { return owner == account; },
                      "is not the account's own file");
  ::close(dfd);
  if (!fd) return refuse(fd.error().Message());
  return fd;
}

// The variant has two alternatives, so whatever is not a start is a stop. A third kind of
// operation would need its own branch, or std::get would throw.
int RunAdminOpForAccount(const AdminOp& op, uid_t account, Env& env, AppletIO& io) {
  if (const auto* s = std::get_if<StartDaemonOp>(&op)) return Start(*s, account, env, io);
  return Stop(std::get<StopDaemonOp>(op), account, env, io);
}

}  // namespace nv::macemu
