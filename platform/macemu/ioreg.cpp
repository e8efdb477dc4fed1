// ioreg: only the power manager's root entry, which the client reads to tell a maintenance wake
// (display off) from a full one. Linux has no maintenance wakes, so the capabilities are those of
// a full wake (CPU and graphics, 3) unless the state folder holds a file `power` with another
// value, which lets a test stage a maintenance wake.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/macemu/applets.h"

namespace nv::macemu {
namespace {

constexpr uint32_t kFullWake = 3;

std::string Joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The only form served: -n IOPMrootDomain, -r, and an optional depth of 1, in any order.
bool RootDomainQuery(const Args& args) {
  bool named = false, root = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-n" && i + 1 < args.size() && args[i + 1] == "IOPMrootDomain" && !named) {
      named = true;
      i++;
    } else if (a == "-r" && !root) {
      root = true;
    } else if (a == "-d1") {
    } else if (a == "-d" && i + 1 < args.size() && args[i + 1] == "1") {
      i++;
    } else {
      return false;
    }
  }
  return named && root;
}

// The staged capabilities, kFullWake when no file is there.
bool ReadCapabilities(const Env& env, uint32_t& caps, std::string& err) {
  std::string path = env.state_dir + "/power";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) {
      caps = kFullWake;
      return true;
    }
    err = path + ": " + std::strerror(errno);
    return false;
  }
  // A capabilities value is a few digits; anything longer is not one.
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    err = path + ": read error";
    return false;
  }
  std::string s(buf, n);
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string v = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), caps);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    err = "bad power state in " + path + ": \"" + v.substr(0, 40) + "\"";
    return false;
  }
  return true;
}

}  // namespace

int IoregApplet(const Args& args, Env& env, AppletIO& io) {
  if (!RootDomainQuery(args)) {
    io.err += "ioreg: unsupported arguments: " + Joined(args) +
              "\nusage: ioreg -n IOPMrootDomain -d1 -r\n";
    return 1;
  }
  uint32_t caps = 0;
  std::string err;
  if (!ReadCapabilities(env, caps, err)) {
    io.err += "ioreg: " + err + "\n";
    return 1;
  }
  io.out +=
      "+-o IOPMrootDomain  <class IOPMrootDomain, id 0x100000100, registered, matched, active, "
      "busy 0 (0 ms), retain 40>\n"
      "  | {\n"
      "  | \"IOClass\" = \"IOPMrootDomain\"\n"
      "  | \"IOProviderClass\" = \"IOResources\"\n"
      "  | \"IOSleepSupported\" = Yes\n"
      "  | \"System Capabilities\" = " +
      std::to_string(caps) +
      "\n"
      "  | }\n";
  return 0;
}

}  // namespace nv::macemu
