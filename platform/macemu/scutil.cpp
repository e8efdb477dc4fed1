// scutil: the dynamic store as a JSON file (dynstore.json: key -> dictionary), driven by the
// interactive commands read from standard input (d.init, d.add, d.remove, d.show, set, get,
// show, remove, list, quit), plus the network-connection listing (--nc list / --nc show:
// Linux has no VPN configurations of its own, so there are none) and --get ComputerName.
//
// The store records; what reaches the resolver is networksetup, and a tunnel's split-DNS entry,
// which systemd-resolved is also given (resolved.h).
#include <unistd.h>

#include <regex>
#include <sstream>

#include "platform/macemu/applets.h"
#include "platform/macemu/jsonstate.h"
#include "platform/macemu/resolved.h"

namespace nv::macemu {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) {
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
    f.push_back(w);
  }
  return f;
}

void Show(const json& v, const std::string& indent, std::string& out) {
  if (v.is_object()) {
    out += "<dictionary> {\n";
    for (const auto& [k, e] : v.items()) {
      out += indent + "  " + k + " : ";
      Show(e, indent + "  ", out);
    }
    out += indent + "}\n";
  } else if (v.is_array()) {
    out += "<array> {\n";
    for (size_t i = 0; i < v.size(); i++) {
      out += indent + "  " + std::to_string(i) + " : ";
      Show(v[i], indent + "  ", out);
    }
    out += indent + "}\n";
  } else if (v.is_string()) {
    out += v.get<std::string>() + "\n";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "TRUE\n" : "FALSE\n";
  } else {
    out += v.dump() + "\n";
  }
}

json Value(char kind, const std::string& s) {
  if (kind == '#') {
    try {
      return std::stoll(s);
    } catch (...) {
      return 0;
    }
  }
  if (kind == '?') return s == "TRUE" || s == "true" || s == "1" || s == "YES" || s == "yes";
  return s;
}

// Runs the script; returns the exit status.
int RunScript(const std::string& script, Env& env, AppletIO& io) {
  LockedJSON st(env.state_dir, "dynstore");
  if (st.status()) {
    io.err += "scutil: " + st.status().Message() + "\n";
    return 1;
  }
  json& store = st.doc();
  json dict = json::object();
  bool changed = false;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    auto f = Fields(line);
    if (f.empty()) continue;
    const std::string& c = f[0];
    if (c == "quit" || c == "q" || c == "exit") break;
    if (c == "d.init") {
      dict = json::object();
    } else if (c == "d.add" && f.size() >= 2) {
      size_t i = 2;
      char kind = 0;
      if (i < f.size() && f[i].size() == 1 &&
          std::string("*#?").find(f[i][0]) != std::string::npos) {
        kind = f[i++][0];
      }
      if (kind == '*') {
        json arr = json::array();
        for (; i < f.size(); i++) arr.push_back(f[i]);
        if (arr.empty()) arr.push_back("");
        dict[f[1]] = arr;
      } else {
        dict[f[1]] = Value(kind, i < f.size() ? f[i] : "");
      }
    } else if (c == "d.remove" && f.size() >= 2) {
      dict.erase(f[1]);
    } else if (c == "d.show") {
      Show(dict, "", io.out);
    } else if ((c == "set" || c == "add") && f.size() >= 2) {
      store[f[1]] = dict;
      changed = true;
      ApplySplitDNS(env, io, f[1], dict);
    } else if (c == "get" && f.size() >= 2) {
      if (!store.contains(f[1])) {
        io.out += "  No such key\n";
      } else {
        dict = store[f[1]];
      }
    } else if (c == "show" && f.size() >= 2) {
      if (!store.contains(f[1])) {
        io.out += "  No such key\n";
      } else {
        Show(store[f[1]], "", io.out);
      }
    } else if (c == "remove" && f.size() >= 2) {
      changed = store.erase(f[1]) > 0 || changed;
      RevertSplitDNS(env, f[1]);
    } else if (c == "list") {
      std::regex re;
      try {
        re = std::regex(f.size() >= 2 ? f[1] : ".*", std::regex::extended);
      } catch (const std::regex_error&) {
        io.out += "  invalid pattern\n";
        continue;
      }
      int n = 0;
      for (const auto& [k, v] : store.items()) {
        if (std::regex_match(k, re))
          io.out += "  subKey [" + std::to_string(n++) + "] = " + k + "\n";
      }
      if (n == 0) io.out += "  no keys.\n";
    } else {
      io.out += "Unrecognized command: " + c + "\n";
    }
  }
  if (changed) {
    if (Error e = st.Save()) {
      io.err += "scutil: " + e.Message() + "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int ScutilApplet(const Args& args, Env& env, AppletIO& io) {
  if (args.empty()) return RunScript(io.in, env, io);
  if (args[0] == "--nc" && args.size() >= 2 && args[1] == "list") {
    io.out += "Available network connection services in the current set (*=enabled):\n";
    return 0;
  }
  if (args[0] == "--nc" && args.size() >= 3 && args[1] == "show") {
    io.out += "No service\n";
    return 1;
  }
  if (args[0] == "--get" && args.size() >= 2) {
    if (args[1] == "ComputerName" || args[1] == "LocalHostName" || args[1] == "HostName") {
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      io.out += std::string(host) + "\n";
      return 0;
    }
    io.out += args[1] + ": not set\n";
    return 1;
  }
  io.err += "usage: scutil [--nc list | --nc show <service> | --get <pref>]\n";
  return 64;
}

int DscacheutilApplet(const Args& args, Env&, AppletIO& io) {
  // No directory cache on Linux to flush (glibc keeps none without nscd).
  if (args.size() == 1 && args[0] == "-flushcache") return 0;
  io.err += "Usage: dscacheutil -flushcache\n";
  return 64;
}

int KillallApplet(const Args& args, Env&, AppletIO& io) {
  // mDNSResponder is the resolver daemon that always runs on the Mac; on Linux there is nothing
  // to tell, so the signal is accepted and dropped.
  if (args.size() == 2 && args[0] == "-HUP" && args[1] == "mDNSResponder") return 0;
  io.err += "No matching processes belonging to you were found\n";
  return 1;
}

}  // namespace nv::macemu
