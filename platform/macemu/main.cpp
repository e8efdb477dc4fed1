// nv-macemu: the macOS tools that the client drives, on Linux. Called as
// "nv-macemu <applet> args..." or through a link named after the applet.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/macemu/applets.h"
#include "platform/runner.h"

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (auto s = self.rfind('/'); s != std::string::npos) self = self.substr(s + 1);
  int first = 1;
  std::string applet = self;
  if (applet == "nv-macemu") {
    if (argc < 2) {
      WriteAll(2,
               "usage: nv-macemu "
               "<ifconfig|route|netstat|pfctl|networksetup|scutil|dscacheutil|killall|ioreg|ditto|"
               "codesign|open|launchctl|osascript|chown> "
               "[args...]\n");
      return 64;
    }
    applet = argv[1];
    first = 2;
  }
  nv::macemu::Args args(argv + first, argv + argc);
  // Root by an approval at the password prompt: only the application's daemon operations,
  // which osascript parses and checks; no other tool runs as root on that approval.
  if (nv::macemu::PromptAccount() && applet != "osascript") {
    WriteAll(2, "nv-macemu: " + applet +
                    ": not run as root on an approval at the password prompt\n");
    return 1;
  }
  // ip and nft live in the system folders, which a caller's PATH may lack.
  const char* path = std::getenv("PATH");
  std::string p = path && *path ? std::string(path) + ":" : std::string();
  ::setenv("PATH", (p + "/usr/sbin:/sbin:/usr/bin:/bin").c_str(), 1);
  nv::platform::ExecOptions opts;
  opts.map_macos_tools = false;  // the applets run Linux's own ip and nft
  nv::platform::ExecRunner runner(opts);
  const char* sd = std::getenv("NV_MACEMU_STATE_DIR");
  nv::macemu::Env env{runner, sd && *sd ? sd : "/run/nv-macemu"};
  nv::macemu::AppletIO io;

  int rc;
  if (applet == "route") {
    rc = nv::macemu::RouteApplet(args, env, io);
  } else if (applet == "netstat") {
    rc = nv::macemu::NetstatApplet(args, env, io);
  } else if (applet == "ifconfig") {
    rc = nv::macemu::IfconfigApplet(args, env, io);
  } else if (applet == "pfctl") {
    bool reads_stdin = false;
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i].back() == 'f' && args[i][0] == '-' && args[i + 1] == "-") reads_stdin = true;
    }
    if (reads_stdin) io.in.assign(std::istreambuf_iterator<char>(std::cin), {});
    rc = nv::macemu::PfctlApplet(args, env, io);
  } else if (applet == "networksetup") {
    rc = nv::macemu::NetworksetupApplet(args, env, io);
  } else if (applet == "scutil") {
    if (args.empty()) io.in.assign(std::istreambuf_iterator<char>(std::cin), {});
    rc = nv::macemu::ScutilApplet(args, env, io);
  } else if (applet == "dscacheutil") {
    rc = nv::macemu::DscacheutilApplet(args, env, io);
  } else if (applet == "killall") {
    rc = nv::macemu::KillallApplet(args, env, io);
  } else if (applet == "ioreg") {
    rc = nv::macemu::IoregApplet(args, env, io);
  } else if (applet == "ditto") {
    rc = nv::macemu::DittoApplet(args, env, io);
  } else if (applet == "codesign") {
    rc = nv::macemu::CodesignApplet(args, env, io);
  } else if (applet == "open") {
    rc = nv::macemu::OpenApplet(args, env, io);
  } else if (applet == "launchctl") {
    rc = nv::macemu::LaunchctlApplet(args, env, io);
  } else if (applet == "osascript") {
    rc = nv::macemu::OsascriptApplet(args, env, io);
  } else if (applet == "chown") {
    rc = nv::macemu::ChownApplet(args, env, io);
  } else {
    WriteAll(2, "nv-macemu: unknown applet " + applet + "\n");
    return 127;
  }
  WriteAll(1, io.out);
  WriteAll(2, io.err);
  return rc;
}
