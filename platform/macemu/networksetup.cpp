// networksetup: the network services and their DNS servers. Linux has no network services, so
// they live in the state file netsvc.json: one service per interface with a link layer
// (loopback and point-to-point tunnels have none), named "Ethernet", "Ethernet 2", ... in the
// order the interfaces first appeared, each with the DNS servers set by hand (none: the
// servers the network hands out).
//
// The DNS servers of the primary service (the one whose interface holds the IPv4 default route,
// else the first) are what the resolver of this network namespace uses: setting them rewrites
// the nameserver lines of resolv.conf ($NV_MACEMU_RESOLV_CONF, else /etc/resolv.conf; under
// `ip netns exec` that is the namespace's own file), keeping a copy of the file as it was;
// setting "empty" puts that copy back.
//
// The SOCKS proxy is the desktop's setting, which belongs to the account whose desktop it is: an
// ordinary account changes it as itself, with its records in a folder of its own
// ($XDG_STATE_HOME/nv-macemu, else ~/.local/state/nv-macemu), never through root's state.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/macemu/applets.h"
#include "platform/macemu/desktopproxy.h"
#include "platform/macemu/jsonstate.h"
#include "platform/macemu/resolv_repair.h"
#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

using json = nlohmann::ordered_json;

std::string ResolvConf() {
  const char* p = std::getenv("NV_MACEMU_RESOLV_CONF");
  return p && *p ? p : "/etc/resolv.conf";
}

// Fields of a state file anyone with root may have edited: the wrong type reads as absent.
std::string Str(const json& o, const char* key, const std::string& def = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : def;
}
bool Off(const json& o) {
  auto it = o.find("disabled");
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool HasLinkLayer(const Link& l) {
  for (const auto& f : l.flags) {
    if (f == "LOOPBACK" || f == "POINTOPOINT" || f == "NOARP") return false;
  }
  return true;
}

// Adds a service for every interface that has none yet; returns the services array.
json& Services(json& doc, const std::vector<Link>& links) {
  json kept = json::array();
  if (doc.contains("services") && doc["services"].is_array()) {
    for (const auto& s : doc["services"]) {
      if (!Str(s, "name").empty() && !Str(s, "device").empty()) kept.push_back(s);
    }
  }
  doc["services"] = kept;
  json& svcs = doc["services"];
  for (const auto& l : links) {
    if (!HasLinkLayer(l)) continue;
    bool known = false;
    for (const auto& s : svcs) known = known || (Str(s, "device") == l.name);
    if (known) continue;
    std::string name = svcs.empty() ? "Ethernet" : "Ethernet " + std::to_string(svcs.size() + 1);
    svcs.push_back({{"name", name}, {"port", "Ethernet"}, {"device", l.name}, {"dns", nullptr}});
  }
  return svcs;
}

json* Find(json& svcs, const std::string& name) {
  for (auto& s : svcs) {
    if (s.is_object() && Str(s, "name") == name) return &s;
  }
  return nullptr;
}

std::string PrimaryDevice(Env& env, const std::vector<Link>& links, const json& svcs) {
  if (auto routes = ListRoutes(env, false, links); routes.ok()) {
    for (const auto& r : *routes) {
      if (r.dst == "default" && !r.ifscope && r.type.empty() && !r.dev.empty()) return r.dev;
    }
  }
  for (const auto& s : svcs) {
    if (s.is_object() && !Off(s)) return Str(s, "device");
  }
  return "";
}

// True when resolv.conf is not this network namespace's own: under `ip netns exec NAME` the
// namespace's file is /etc/netns/NAME/resolv.conf mounted over /etc/resolv.conf; without that
// file the path is the machine's resolver, and rewriting it would change every namespace's DNS.
// A namespace without a name (made by unshare) cannot be told apart from the machine's own, so
// tests that make one point NV_MACEMU_RESOLV_CONF at a file of their own.
bool SharesHostResolver(const std::string& conf) {
  if (std::getenv("NV_MACEMU_RESOLV_CONF")) return false;
  struct stat self;
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  DIR* d = ::opendir("/run/netns");
  if (!d) return false;
  std::string name;
  while (dirent* e = ::readdir(d)) {
    struct stat ns;
    std::string p = std::string("/run/netns/") + e->d_name;
    if (e->d_name[0] != '.' && ::stat(p.c_str(), &ns) == 0 && ns.st_dev == self.st_dev &&
        ns.st_ino == self.st_ino) {
      name = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (name.empty()) return false;
  struct stat own, cur;
  std::string ownPath = "/etc/netns/" + name + "/resolv.conf";
  return ::stat(ownPath.c_str(), &own) != 0 || ::stat(conf.c_str(), &cur) != 0 ||
         own.st_dev != cur.st_dev || own.st_ino != cur.st_ino;
}

std::string PrimaryGateway(Env& env, const std::vector<Link>& links) {
  if (auto routes = ListRoutes(env, false, links); routes.ok()) {
    for (const auto& r : *routes) {
      if (r.dst == "default" && !r.ifscope && r.type.empty()) return r.gateway;
    }
  }
  return "";
}

// Makes resolv.conf say what the primary service's DNS is. *note: what the caller is told
// besides (a leftover from before a restart was repaired).
Error ApplyResolver(Env& env, const std::vector<std::string>& servers, const std::string& gateway,
                    std::string* note) {
  std::string conf = ResolvConf();
  if (SharesHostResolver(conf)) {
    return Error::New(
        "resolv.conf is the host's; give this network namespace its own "
        "(/etc/netns/<name>/resolv.conf) for its DNS to take effect");
  }
  std::string orig = env.state_dir + "/resolv.conf.orig";
  bool have = false;
  std::string saved = ReadFileText(orig, &have);
  if (servers.empty()) {
    if (!have) {
      std::string cur = ReadFileText(conf);
      auto dead = LeftoverNameservers(cur);
      if (dead.empty()) return {};
      bool answers = false;
      std::string pick = PickResolver(NetworkResolvers(gateway, dead),
                                      env.answersDNS ? env.answersDNS : AnswersDNS, &answers);
      std::string was;
      for (const auto& d : dead) was += (was.empty() ? "" : " ") + d;
      if (pick.empty()) {
        *note = "DNS " + was + " is left from before a restart and no resolver of the network "
                "is known: set one by hand";
        return {};
      }
      if (Error e = WriteInPlace(conf, RepairedResolvConf(cur, pick))) return e;
      *note = "DNS " + was + " was left from before a restart (its saved setting is gone); now " +
              pick + (answers ? ", which answers" : ", which does not answer yet");
      return {};
    }
    if (Error e = WriteInPlace(conf, saved)) return e;
    ::unlink(orig.c_str());
    return {};
  }
  if (!have) {
    saved = ReadFileText(conf);
    if (Error e = WriteInPlace(orig, saved)) return e;
  }
  std::string out = kResolvHeader + orig + "\n";
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  size_t pos = 0;
  while (pos < saved.size()) {
    size_t nl = saved.find('\n', pos);
    std::string line = saved.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? saved.size() : nl + 1;
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos && line.compare(b, 10, "nameserver") == 0) continue;
    if (!line.empty()) out += line + "\n";
  }
  return WriteInPlace(conf, out);
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where this caller keeps the services' records: the state folder for root, and for another
// account when that folder is its own (a test's); else the account's own state folder, made
// 0700 and checked to be a folder of that account's.
Result<std::string> StateDirFor(const Env& env) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (me == 0 || (::lstat(env.state_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  st.st_uid == me))
    return env.state_dir;
  std::string base = EnvText("XDG_STATE_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = EnvText("HOME");
    if (home.empty() || home[0] != '/')
      return Error::New("no state folder of this account's own (HOME is not set)");
    base = home + "/.local/state";
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  const std::string dir = base + "/nv-macemu";
  ::mkdir(dir.c_str(), 0700);
  if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077))
    return Error::New(dir + " is not a private folder of this account's");
  return dir;
}

int Invalid(AppletIO& io) {
  io.out += "** Error: The parameters were not valid.\n";
  return 4;
}

// The SOCKS proxy setting of a service ("socks": host, port, enabled). Setting the proxy turns
// it on, as on the Mac; the state command changes only the switch.
int SocksProxy(const Args& args, json& svcs, LockedJSON& st, Env* envp, AppletIO& io) {
  const std::string& cmd = args[0];
  const size_t need = cmd == "-setsocksfirewallproxy" ? 4 : cmd == "-getsocksfirewallproxy" ? 2 : 3;
  if (args.size() < need) return Invalid(io);
  json* s = Find(svcs, args[1]);
  if (!s) {
    io.out += args[1] + " is not a recognized network service.\n";
    return Invalid(io);
  }
  json& proxy = (*s)["socks"];
  if (!proxy.is_object()) proxy = json::object();
  if (cmd == "-getsocksfirewallproxy") {
    bool on = proxy.value("enabled", false);
    io.out += std::string("Enabled: ") + (on ? "Yes" : "No") +
              "\nServer: " + proxy.value("host", std::string()) +
              "\nPort: " + proxy.value("port", std::string("0")) +
              "\nAuthenticated Proxy Enabled: 0\n";
    return 0;
  }
  if (cmd == "-setsocksfirewallproxy") {
    int port = 0;
    for (char c : args[3]) {
      if (c < '0' || c > '9' || port > 65535) return Invalid(io);
      port = port * 10 + (c - '0');
    }
    if (args[3].empty() || port > 65535) return Invalid(io);
    // The host goes into the desktop's settings: a name or an address, nothing that could
    // end a quoted value there.
    if (args[2].empty() ||
        args[2].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789.-:") != std::string::npos)
      return Invalid(io);
    proxy["host"] = args[2];
    proxy["port"] = args[3];
    proxy["enabled"] = true;
  } else {
    if (args[2] != "on" && args[2] != "off") return Invalid(io);
    proxy["enabled"] = args[2] == "on";
  }
  // The desktops have one proxy setting for every service: it is on while any service's is.
  bool on = proxy.value("enabled", false);
  bool anyOn = false;
  for (const auto& other : svcs) {
    if (other.is_object() && other.contains("socks") && other["socks"].is_object())
      anyOn = anyOn || other["socks"].value("enabled", false);
  }
  const std::string host = proxy.value("host", std::string());
  const std::string port = proxy.value("port", std::string());
  DesktopProxyOutcome d;
  if (on || !anyOn) d = MirrorSocksProxy(*envp, st.doc()["desktopProxy"], on, host, port);
  if (Error e = st.Save()) {
    io.err += "networksetup: " + e.Message() + "\n";
    return 1;
  }
  if (!d.error.empty()) io.err += "networksetup: desktop proxy setting: " + d.error + "\n";
  if (on && !d.applied) {
    // Said plainly, and by the status, so that no caller reports a proxy that is not in use.
    io.err += "networksetup: this desktop has no proxy setting (GNOME or KDE); the SOCKS proxy " +
              host + ":" + port + " is only recorded for " + args[1] +
              ": set it by hand in each application\n";
    return 1;
  }
  return d.error.empty() ? 0 : 1;
}

}  // namespace

int NetworksetupApplet(const Args& args, Env& env, AppletIO& io) {
  if (args.empty()) {
    io.out +=
        "Usage: networksetup -listnetworkserviceorder | -listallnetworkservices | "
        "-getdnsservers <networkservice> | -setdnsservers <networkservice> <dns1> [dns2] "
        "[...] | empty\n";
    return 0;
  }
  auto links = ListLinks(env);
  if (!links.ok()) {
    io.err += "networksetup: " + links.error().Message() + "\n";
    return 1;
  }
  auto dir = StateDirFor(env);
  if (!dir.ok()) {
    io.err += "networksetup: " + dir.error().Message() + "\n";
    return 1;
  }
  Env own = env;
  own.state_dir = *dir;
  LockedJSON st(own.state_dir, "netsvc");
  if (st.status()) {
    io.err += "networksetup: " + st.status().Message() + "\n";
    return 1;
  }
  json& svcs = Services(st.doc(), *links);
  const std::string& cmd = args[0];

  if (cmd == "-listnetworkserviceorder" || cmd == "-listallnetworkservices") {
    io.out += "An asterisk (*) denotes that a network service is disabled.\n";
    int n = 0;
    for (const auto& s : svcs) {
      if (!s.is_object()) continue;
      bool off = Off(s);
      std::string name = (off ? "*" : "") + Str(s, "name");
      if (cmd == "-listallnetworkservices") {
        io.out += name + "\n";
        continue;
      }
      io.out += "(" + (off ? std::string("*") : std::to_string(++n)) + ") " + name + "\n";
      io.out += "(Hardware Port: " + Str(s, "port", "Ethernet") + ", Device: " + Str(s, "device") +
                ")\n\n";
    }
    (void)st.Save();
    return 0;
  }
  if (cmd == "-getdnsservers" || cmd == "-setdnsservers") {
    if (args.size() < 2 || (cmd == "-setdnsservers" && args.size() < 3)) return Invalid(io);
    json* s = Find(svcs, args[1]);
    if (!s) {
      io.out += args[1] + " is not a recognized network service.\n";
      return Invalid(io);
    }
    if (cmd == "-getdnsservers") {
      const json& dns = (*s)["dns"];
      std::vector<std::string> left;
      if ((!dns.is_array() || dns.empty()) &&
          Str(*s, "device") == PrimaryDevice(env, *links, svcs) &&
          !SharesHostResolver(ResolvConf())) {
        // The setting outlived a restart that took its record: as on a Mac, it is still set.
        left = LeftoverNameservers(ReadFileText(ResolvConf()));
      }
      if (!left.empty()) {
        for (const auto& a : left) io.out += a + "\n";
      } else if (!dns.is_array() || dns.empty()) {
        io.out += "There aren't any DNS Servers set on " + args[1] + ".\n";
      } else {
        for (const auto& d : dns) {
          if (d.is_string()) io.out += d.get<std::string>() + "\n";
        }
      }
      return 0;
    }
    std::vector<std::string> servers;
    if (!(args.size() == 3 && args[2] == "empty")) {
      for (size_t i = 2; i < args.size(); i++) {
        auto ip = platform::ParseIP(args[i]);
        if (!ip) {
          io.out += args[i] + " is not a valid IP address.\n";
          return Invalid(io);
        }
        servers.push_back(ip->String());
      }
    }
    (*s)["dns"] = servers.empty() ? json(nullptr) : json(servers);
    if (Str(*s, "device") == PrimaryDevice(env, *links, svcs)) {
      std::string note;
      if (Error e = ApplyResolver(own, servers, PrimaryGateway(env, *links), &note)) {
        io.err += "networksetup: " + e.Message() + "\n";
        return 1;
      }
      if (!note.empty()) io.out += args[1] + ": " + note + "\n";
    }
    if (Error e = st.Save()) {
      io.err += "networksetup: " + e.Message() + "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "-setsocksfirewallproxy" || cmd == "-setsocksfirewallproxystate" ||
      cmd == "-getsocksfirewallproxy") {
    return SocksProxy(args, svcs, st, &own, io);
  }
  io.out += cmd + " is not a recognized command.\n";
  return Invalid(io);
}

}  // namespace nv::macemu
