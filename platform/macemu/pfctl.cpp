// pfctl: load, flush, enable and disable the packet filter. The loaded ruleset and the enabled
// switch live in the state folder (pf keeps both in the kernel; Linux has no such notion), and
// the nftables table mirrors "enabled with these rules".
//
// Unlike macOS, -e on an enabled filter is not an error: the client enables on every load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/macemu/applets.h"
#include "platform/macemu/pf.h"

namespace nv::macemu {
namespace {

// These two files are all that lasts between runs. pf.rules holds the pf text as it was loaded;
// pf.enabled counts by its presence, and its content is not read.
std::string RulesPath(const Env& env) { return env.state_dir + "/pf.rules"; }
std::string EnabledPath(const Env& env) { return env.state_dir + "/pf.enabled"; }

// lstat does not follow links, so a link counts as absent, as a folder does.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that cannot be opened reads as empty text, so enabling before any load gives a script
// that only removes the table.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Written whole through a private temporary and renamed over, never through a link.
Error WriteAtomic(const std::string& path, const std::string& data) {
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  // The temporary sits in the target's own folder because rename replaces a file in one step only
  // within a single filesystem.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if something has taken the name since the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because the close and unlink that follow may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::FromErrno("write " + tmp, e);
    }
    // A write may take only part of the data; the loop carries on from there.
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("rename " + path, e);
  }
  return {};
}

// Makes the nftables table match the stored state.
Error Sync(Env& env) {
  // While disabled, the matching state is no table at all, so this script stands unless the
  // enabled mark is found.
  std::string script = NftDeleteTable();
  if (Exists(EnabledPath(env))) {
    auto s = PfToNft(ReadAll(RulesPath(env)), "pf.rules");
    if (!s.ok()) return s.error();
    script = *s;
  }
  auto r = RunTool(env, "nft", {"-f", "-"}, script);
  // nft's own message is preferred, as it says more than the runner's error.
  if (r.err) return Error::New(r.output.empty() ? r.err.Message() : r.output);
  return {};
}

}  // namespace

// Steps run in a fixed order, whatever the order of the options: check the file, disable, flush,
// load, enable, show. Each change is synced at once, so `-ef -` runs nft twice. A failing step
// returns immediately and leaves the effects of earlier steps in place.
int PfctlApplet(const Args& args, Env& env, AppletIO& io) {
  bool enable = false, disable = false, quiet = false, parse_only = false;
  std::string file, flush, show;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      io.err += "usage: pfctl [-deEqXn] [-F modifier] [-f file] [-s modifier]\n";
      return 1;
    }
    for (size_t k = 1; k < a.size(); k++) {
      char c = a[k];
      // The value is the rest of the word or else the next argument: `-ef -` sets enable, then
      // takes `-` as the file, and `-Fall` flushes all.
      if (c == 'f' || c == 'F' || c == 's') {
        std::string v = a.substr(k + 1);
        if (v.empty()) {
          if (i + 1 >= args.size()) {
            io.err += std::string("pfctl: option requires an argument -- ") + c + "\n";
            return 1;
          }
          // Moving i on keeps the outer loop from reading the value as an option; a lone `-` would
          // end in the usage message.
          v = args[++i];
        }
        (c == 'f' ? file : c == 'F' ? flush : show) = v;
        break;
      }
      switch (c) {
        case 'e':
        case 'E':
          enable = true;
          break;
        case 'd':
        case 'X':
          disable = true;
          break;
        case 'q':
          quiet = true;
          break;
        case 'v':
          break;
        case 'n':
          parse_only = true;
          break;
        default:
          io.err += std::string("pfctl: illegal option -- ") + c + "\n";
          return 1;
      }
    }
  }
  auto fail = [&](const std::string& msg) {
    io.err += "pfctl: " + msg + "\n";
    return 1;
  };

  std::string ruleset;
  if (!file.empty()) {
    std::string source = file == "-" ? "stdin" : file;
    if (file == "-") {
      ruleset = io.in;
    } else {
      std::ifstream f(file, std::ios::binary);
      if (!f) return fail(file + ": " + std::strerror(errno));
      std::stringstream ss;
      ss << f.rdbuf();
      ruleset = ss.str();
    }
    // Checked before anything is stored, so a bad file leaves rules, mark and table as they were.
    // The script made here is dropped; Sync translates the stored text again.
    auto s = PfToNft(ruleset, source);
    if (!s.ok()) {
      io.err += s.error().Message() + "\n";
      return fail("Syntax error in config file: pf rules not loaded");
    }
    if (parse_only) return 0;
  }

  if (disable) {
    if (!Exists(EnabledPath(env))) return fail("pf not enabled");
    ::unlink(EnabledPath(env).c_str());
    if (auto e = Sync(env)) return fail("DIOCSTOP: " + e.Message());
    if (!quiet) io.err += "pf disabled\n";
  }
  if (!flush.empty()) {
    if (flush != "all" && flush != "rules") return fail("Unknown flush modifier '" + flush + "'");
    // Only the rules are emptied. The enabled mark stays, so a later load takes effect without
    // another -e.
    if (auto e = WriteAtomic(RulesPath(env), "")) return fail(e.Message());
    if (auto e = Sync(env)) return fail("DIOCXCOMMIT: " + e.Message());
    if (!quiet)
      io.err += flush == "all" ? "rules cleared\nnat cleared\nstates cleared\n" : "rules cleared\n";
  }
  if (!file.empty()) {
    // The pf text is stored rather than the nft script, so `-s rules` can print it as loaded.
    // While the filter is disabled, the rules just wait here for -e.
    if (auto e = WriteAtomic(RulesPath(env), ruleset)) return fail(e.Message());
    if (auto e = Sync(env)) return fail("DIOCXCOMMIT: " + e.Message());
  }
  if (enable) {
    if (auto e = WriteAtomic(EnabledPath(env), "1\n")) return fail(e.Message());
    if (auto e = Sync(env)) return fail("DIOCSTART: " + e.Message());
    if (!quiet) io.err += "pf enabled\n";
  }
  if (show == "rules") {
    io.out += Exists(RulesPath(env)) ? ReadAll(RulesPath(env)) : "";
  } else if (show == "info") {
    io.out += Exists(EnabledPath(env)) ? "Status: Enabled\n" : "Status: Disabled\n";
  } else if (!show.empty()) {
    return fail("Unknown show modifier '" + show + "'");
  }
  return 0;
}

}  // namespace nv::macemu
