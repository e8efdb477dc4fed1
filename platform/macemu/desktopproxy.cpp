/*
 * Copies a SOCKS proxy into GNOME through gsettings and into KDE by editing kioslaverc, and later
 * undoes it. MirrorSocksProxy runs both sides independently; each keeps its own record in saved,
 * under "gnome" or "kde", with the values found first and the ones last written. On must come
 * before off: off acts only on a record, drops it, and restores only if the current settings still
 * match what was written. Separately, OpenProxySettings looks for a settings panel in PATH and
 * starts it detached.
 */
#include "platform/macemu/desktopproxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/macemu/jsonstate.h"

namespace nv::macemu {
namespace {

using json = nlohmann::ordered_json;

// An unset variable and an empty one look the same to callers.
std::string Env_(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Blank text has no first character to cut from, so it is handled before substr.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A missing key or a value of another type gives an empty string, so a damaged record does not
// throw here.
std::string Text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// --- GNOME: gsettings, whose values are GVariant texts ("'manual'", "''", "1080").

struct Gsettings {
  Env& env;
  platform::CommandResult Run(std::vector<std::string> args) {
    platform::Command c;
    c.name = "gsettings";
    c.args = std::move(args);
    c.output = platform::OutputMode::kStdout;
    c.timeout = std::chrono::seconds(10);
    return env.runner.Run(c);
  }
  // Only the surrounding white space is cut. The GVariant quotes stay, so a value such as 'corp'
  // can go back through Set as it was read. A failed read gives nothing, which compares unequal to
  // every string.
  std::optional<std::string> Get(const char* schema, const char* key) {
    auto r = Run({"get", schema, key});
    if (r.err) return std::nullopt;
    return Trim(r.output);
  }
  // Callers ignore the result; GnomeOn learns whether the change held by reading it back.
  bool Set(const char* schema, const char* key, const std::string& value) {
    return !Run({"set", schema, key, value}).err;
  }
};

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kSocks = "org.gnome.system.proxy.socks";

// The host is checked by the caller to hold no quote, so it is a GVariant string as it stands.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool GnomeOn(Env& env, json& saved, const std::string& host, const std::string& port) {
  // gsettings talks to dconf over the session bus; without one nothing would be kept.
  if (Env_("DBUS_SESSION_BUS_ADDRESS").empty()) return false;
  Gsettings gs{env};
  auto mode = gs.Get(kProxy, "mode");
  if (!mode) return false;
  // Only the first on records the old values. A second would otherwise save the proxy set by the
  // first as the user's own.
  if (!saved.contains("gnome")) {
    auto h = gs.Get(kSocks, "host");
    auto p = gs.Get(kSocks, "port");
    if (!h || !p) return false;
    saved["gnome"] = {{"mode", *mode}, {"host", *h}, {"port", *p}};
  }
  // Refreshed on every on, because GnomeOff compares the current settings with the address written
  // last.
  saved["gnome"]["set"] = {{"host", host}, {"port", port}};
  // The mode goes last, so the proxy becomes active only once host and port are in place.
  gs.Set(kSocks, "host", Quoted(host));
  gs.Set(kSocks, "port", port);
  gs.Set(kProxy, "mode", "'manual'");
  // A GSettings without a lasting backend (no dconf) accepts the change and forgets it.
  if (gs.Get(kProxy, "mode") == "'manual'" && gs.Get(kSocks, "host") == Quoted(host)) return true;
  saved.erase("gnome");
  return false;
}

void GnomeOff(Env& env, json& saved) {
  auto it = saved.find("gnome");
  if (it == saved.end() || !it->is_object()) return;
  // Copied first, because erasing the record invalidates the iterator.
  json rec = *it;
  saved.erase("gnome");
  Gsettings gs{env};
  const json set = rec.value("set", json::object());
  // Mode, host and port must all match. A read that fails counts as a mismatch, so the settings
  // are then left alone.
  if (gs.Get(kProxy, "mode") != "'manual'" || gs.Get(kSocks, "host") != Quoted(Text(set, "host")) ||
      gs.Get(kSocks, "port") != Text(set, "port"))
    return;  // changed since: the user's now
  // These texts were saved with their quotes, so Quoted would double them.
  gs.Set(kSocks, "host", Text(rec, "host"));
  gs.Set(kSocks, "port", Text(rec, "port"));
  gs.Set(kProxy, "mode", Text(rec, "mode"));
}

// --- KDE: [Proxy Settings] of kioslaverc, ProxyType=1 (manual) and socksProxy="socks://H P".

std::string KdeFile() {
  std::string dir = Env_("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config. If HOME is not absolute
  // either, the empty result means there is no KDE file to handle.
  if (dir.empty() || dir[0] != '/') {
    std::string home = Env_("HOME");
    if (home.empty() || home[0] != '/') return "";
    dir = home + "/.config";
  }
  return dir + "/kioslaverc";
}

bool KdeDesktop(const std::string& file) {
  struct stat st;
  // An existing file is enough, whatever desktop runs now. lstat also finds a link, which WriteKde
  // then refuses with an error.
  if (::lstat(file.c_str(), &st) == 0) return true;
  std::string d = Env_("XDG_CURRENT_DESKTOP");
  return d.find("KDE") != std::string::npos || !Env_("KDE_FULL_SESSION").empty();
}

constexpr const char* kGroup = "[Proxy Settings]";

// The key's value in the group, or nothing when the key is absent.
std::optional<std::string> IniGet(const std::string& text, const std::string& key) {
  bool in = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::string t = Trim(line);
    // A header switches the group on or off, so a key of the same name in another group is not
    // matched.
    if (!t.empty() && t[0] == '[') {
      in = t == kGroup;
      continue;
    }
    size_t eq = t.find('=');
    // The first match wins. The line is split at its first equals sign, so the value may contain
    // others.
    if (in && eq != std::string::npos && Trim(t.substr(0, eq)) == key) return t.substr(eq + 1);
  }
  return std::nullopt;
}

// The text with the key set (or removed, for nothing); every other line stays as it was.
std::string IniSet(const std::string& text, const std::string& key,
                   const std::optional<std::string>& value) {
  // Splits without an extra empty line after a final newline. The lines are joined with a newline
  // after each, so text that lacked a final one gains it.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  bool in = false, done = false;
  size_t groupEnd = std::string::npos;  // the line after the group's last key line
  for (size_t i = 0; i < lines.size(); i++) {
    std::string t = Trim(lines[i]);
    if (!t.empty() && t[0] == '[') {
      in = t == kGroup;
      if (in) groupEnd = i + 1;
      continue;
    }
    size_t eq = t.find('=');
    // Blank lines do not move groupEnd, so a new key lands before the blank line that separates
    // the next group.
    if (!in || t.empty()) continue;
    groupEnd = i + 1;
    if (eq == std::string::npos || Trim(t.substr(0, eq)) != key) continue;
    // The first occurrence is replaced where it stands and later duplicates are removed. With no
    // value, every occurrence is removed.
    if (value && !done) {
      lines[i] = key + "=" + *value;
    } else {
      // The next line slides into this index, so i steps back to have the loop visit it. A header
      // always comes before a matched key, so i is at least 1 here.
      lines.erase(lines.begin() + static_cast<long>(i--));
      groupEnd = i + 1;
    }
    done = true;
  }
  if (value && !done) {
    if (groupEnd == std::string::npos) {
      // Sets a new group apart from earlier text by a blank line; an empty file starts directly
      // with the header.
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
      lines.push_back(kGroup);
      groupEnd = lines.size();
    }
    // For the lines [Proxy Settings], NoProxyFor=x, blank, [B], groupEnd is 2 and the key goes in
    // before the blank line.
    lines.insert(lines.begin() + static_cast<long>(groupEnd), key + "=" + *value);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Replaces the file whole through a new file beside it, keeping its mode; a link is refused, so
// the write never lands somewhere the link points.
Error WriteKde(const std::string& file, const std::string& text) {
  struct stat st;
  mode_t mode = 0600;
  if (::lstat(file.c_str(), &st) == 0) {
    // lstat describes the link itself, so a link fails this test even when its target is a regular
    // file.
    if (!S_ISREG(st.st_mode)) return Error::New(file + " is not a plain file");
    mode = st.st_mode & 07777;
  } else {
    // Makes only the last folder of the path. A failure is not checked here, as it shows when the
    // new file is opened.
    std::string dir = file.substr(0, file.rfind('/'));
    ::mkdir(dir.c_str(), 0700);
  }
  // In the same folder, so that rename stays on one file system and replaces the old file in one
  // step.
  std::string tmp = file + ".nv-macemu." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  // O_EXCL fails if anything already has this name. The umask may trim the mode, for example 0664
  // to 0644 under 022, so chmod sets it again after the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::FromErrno("open " + tmp, errno);
  ::close(fd);
  if (Error e = WriteInPlace(tmp, text)) {
    ::unlink(tmp.c_str());
    return e;
  }
  ::chmod(tmp.c_str(), mode);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    // Kept now because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("rename " + file, e);
  }
  return {};
}

// JSON null records that a key was absent, as opposed to present but empty. FromJson turns it back
// into nothing, which makes IniSet remove the key.
json OrNull(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
std::optional<std::string> FromJson(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The settings are written only as their owner: run with another user's HOME (root through
// sudo), the folder is that user's to change, and a link in it could point anywhere.
Error OwnedByUs(const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/'));
  // Goes from the file to its folder and the folder's parent, skipping what does not exist. The
  // first folder that exists settles it, so the parent matters only when the folder itself would
  // have to be created.
  for (const std::string& p : {file, dir, dir.substr(0, dir.rfind('/'))}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_uid != ::geteuid()) return Error::New(p + " belongs to another user");
    if (p != file) return {};
  }
  return {};
}

// Running KDE programs keep their proxy settings until told to read them again, as KDE's own
// settings module tells them.
void KdeReread(Env& env) {
  // Without a session bus there is nowhere to send the signal. Its result is ignored, since the
  // file is already written.
  if (Env_("DBUS_SESSION_BUS_ADDRESS").empty()) return;
  platform::Command c;
  c.name = "dbus-send";
  c.args = {"--session", "--type=signal", "/KIO/Scheduler",
            "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"};
  c.timeout = std::chrono::seconds(10);
  env.runner.Run(c);
}

bool KdeOn(Env& env, json& saved, const std::string& host, const std::string& port,
           std::string* error) {
  std::string file = KdeFile();
  if (file.empty() || !KdeDesktop(file)) return false;
  if (Error e = OwnedByUs(file)) {
    *error = e.Message();
    return false;
  }
  std::string text = ReadFileText(file);
  const std::string socks = "socks://" + host + " " + port;
  if (!saved.contains("kde")) {
    struct stat st;
    // The path is recorded because XDG_CONFIG_HOME or HOME may differ when off runs.
    saved["kde"] = {{"file", file},
                    {"existed", ::lstat(file.c_str(), &st) == 0},
                    {"ProxyType", OrNull(IniGet(text, "ProxyType"))},
                    {"socksProxy", OrNull(IniGet(text, "socksProxy"))}};
  }
  saved["kde"]["set"] = socks;
  // The first call ensures that the group exists, so the second adds or replaces its key in that
  // same group.
  text = IniSet(IniSet(text, "ProxyType", "1"), "socksProxy", socks);
  if (Error e = WriteKde(file, text)) {
    saved.erase("kde");
    *error = e.Message();
    return false;
  }
  KdeReread(env);
  return true;
}

void KdeOff(Env& env, json& saved, std::string* error) {
  auto it = saved.find("kde");
  if (it == saved.end() || !it->is_object()) return;
  json rec = *it;
  saved.erase("kde");
  std::string file = Text(rec, "file");
  if (file.empty()) return;
  // Checked again because off may run as a different user than on.
  if (Error e = OwnedByUs(file)) {
    *error = e.Message();
    return;
  }
  bool have = false;
  std::string text = ReadFileText(file, &have);
  // The file must still exist and both keys must hold what on wrote.
  if (!have || IniGet(text, "ProxyType") != "1" || IniGet(text, "socksProxy") != Text(rec, "set"))
    return;  // changed since: the user's now
  // Keys recorded as absent are removed. For a file that on created, only the group header is
  // left, which is how the test below recognises a file to delete.
  text = IniSet(IniSet(text, "ProxyType", FromJson(rec, "ProxyType")), "socksProxy",
                FromJson(rec, "socksProxy"));
  // A file made only to hold the proxy goes with it.
  if (rec.value("existed", true) == false && Trim(text) == kGroup) {
    ::unlink(file.c_str());
    KdeReread(env);
    return;
  }
  if (Error e = WriteKde(file, text)) {
    *error = e.Message();
    return;
  }
  KdeReread(env);
}

// The first executable of that name in PATH.
std::string FindTool(const std::string& name) {
  std::string path = Env_("PATH");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    std::string dir = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? path.size() + 1 : end + 1;
    // Empty and relative entries are skipped, so a tool is never taken from the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string p = dir + "/" + name;
    struct stat st;
    // stat follows links, so a linked tool counts. The regular file test keeps out directories,
    // which can also pass X_OK.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0)
      return p;
  }
  return "";
}

}  // namespace

bool IsNetworkPreferencesURL(const std::string& arg) {
  // Compares only the beginning, so an address that goes on to name a pane or tab also matches.
  return arg.rfind("x-apple.systempreferences:com.apple.preference.network", 0) == 0;
}

bool StartDetached(const std::vector<std::string>& argv) {
  // Built before fork, so the child need not allocate memory. The pointers borrow from argv, which
  // outlives their use.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the wait below is short and the program is no longer a
    // child of this one. Not being the session leader, it cannot acquire a controlling terminal
    // either.
    if (::fork() != 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) ::dup2(devnull, fd);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Means only that the first fork worked; a failed exec is not reported here.
  return true;
}

int OpenProxySettings(AppletIO& io) {
  // The panel of the desktop that runs first, then any other that is installed.
  const std::vector<std::vector<std::string>> kde = {
      {"systemsettings", "kcm_proxy"}, {"systemsettings5", "proxy"}, {"kcmshell5", "proxy"}};
  const std::vector<std::vector<std::string>> gnome = {{"gnome-control-center", "network"}};
  std::vector<std::vector<std::string>> order;
  const bool isKde = Env_("XDG_CURRENT_DESKTOP").find("KDE") != std::string::npos;
  for (const auto* list : isKde ? std::vector{&kde, &gnome} : std::vector{&gnome, &kde})
    order.insert(order.end(), list->begin(), list->end());
  // Taken by copy, because argv[0] is replaced by the full path that execv needs. If a tool is
  // missing or cannot be started, the next one is tried.
  for (auto argv : order) {
    std::string tool = FindTool(argv[0]);
    if (tool.empty()) continue;
    argv[0] = tool;
    if (StartDetached(argv)) return 0;
  }
  io.err += "open: this desktop has no proxy settings to open (GNOME or KDE)\n";
  return 1;
}

DesktopProxyOutcome MirrorSocksProxy(Env& env, json& saved, bool on, const std::string& host,
                                     const std::string& port) {
  DesktopProxyOutcome out;
  // Storing a record by key would throw if saved held a string, number or array.
  if (!saved.is_object()) saved = json::object();
  if (on) {
    // A quote would end the GVariant string early: a'b would become 'a'b'. Such a host is turned
    // down for both desktops, with applied false and no error text.
    if (host.empty() || port.empty() || host.find('\'') != std::string::npos) return out;
    // Each result gets its own variable, so KDE is still set when GNOME has already taken the
    // proxy.
    bool gnome = GnomeOn(env, saved, host, port);
    bool kde = KdeOn(env, saved, host, port, &out.error);
    out.applied = gnome || kde;
    return out;
  }
  // Both sides are undone whichever desktop runs now; a side without a record does nothing.
  GnomeOff(env, saved);
  KdeOff(env, saved, &out.error);
  return out;
}

}  // namespace nv::macemu
