// ifconfig in the macOS forms the client and the application use:
//   ifconfig [-a] | -l | <if>
//   ifconfig <if> inet <addr> [<dest>] [netmask <mask>] [up|down]
//   ifconfig <if> inet6 <addr> [prefixlen <n>] [delete]
//   ifconfig <if> up|down | mtu <n>
// "inet" replaces the interface's IPv4 address as macOS does for the primary address;
// "inet6" adds one (an alias on macOS).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/macemu/applets.h"
#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

using platform::ParseIP;

// The words are those of ip's JSON, such as LOWER_UP, and not the BSD names that Describe prints.
bool Has(const Link& l, const char* f) {
  return std::find(l.flags.begin(), l.flags.end(), f) != l.flags.end();
}

// Renders one link as macOS prints it. Each known Linux flag adds its bit and its BSD word: UP,
// BROADCAST, LOWER_UP and MULTICAST give 0x1 + 0x2 + 0x40 + 0x8000, printed as
// flags=8043<UP,BROADCAST,RUNNING,MULTICAST>. Linux flags outside the table are left out.
std::string Describe(const Link& l) {
  // BSD flag bits, so the hex value reads like macOS's.
  struct F {
    const char* linux_word;
    const char* bsd;
    unsigned bit;
  };
  // The order of the table is the order of the printed words. LOWER_UP, Linux's sign that the link
  // has a carrier, stands for RUNNING.
  static const F kFlags[] = {{"UP", "UP", 0x1},
                             {"BROADCAST", "BROADCAST", 0x2},
                             {"LOOPBACK", "LOOPBACK", 0x8},
                             {"POINTOPOINT", "POINTOPOINT", 0x10},
                             {"LOWER_UP", "RUNNING", 0x40},
                             {"NOARP", "NOARP", 0x80},
                             {"PROMISC", "PROMISC", 0x100},
                             {"MULTICAST", "MULTICAST", 0x8000}};
  unsigned bits = 0;
  std::string words;
  for (const auto& f : kFlags) {
    if (!Has(l, f.linux_word)) continue;
    bits |= f.bit;
    words += (words.empty() ? "" : ",") + std::string(f.bsd);
  }
  std::string out = fmt::format("{}: flags={:x}<{}> mtu {}\n", l.name, bits, words, l.mtu);
  for (const auto& a : l.addrs) {
    if (a.v6) {
      std::string local = a.local;
      // A link-local address means something only together with its interface, so it gets the zone
      // suffix, as in fe80::1%utun50.
      if (local.rfind("fe80:", 0) == 0) local += "%" + l.name;
      out += fmt::format("\tinet6 {} prefixlen {}\n", local, a.prefixlen);
      continue;
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. A
    // prefix of 24 shifts by 8 and gives 0xffffff00.
    uint32_t m = a.prefixlen == 0 ? 0 : 0xffffffffu << (32 - a.prefixlen);
    if (!a.peer.empty()) {
      out += fmt::format("\tinet {} --> {} netmask 0x{:08x}\n", a.local, a.peer, m);
    } else {
      out += fmt::format("\tinet {} netmask 0x{:08x}\n", a.local, m);
    }
  }
  return out;
}

// Returns the code it is given, so that callers can report and leave in a single statement.
int Err(AppletIO& io, const std::string& msg, int code = 1) {
  io.err += "ifconfig: " + msg + "\n";
  return code;
}

// Works in a fixed order: check every word, delete if asked, add the new address, remove the old
// ones, then set up or down. `link` is the state before any change, so the list of old addresses
// does not include the new one.
int SetInet(const std::string& ifn, const Link& link, const Args& rest, Env& env, AppletIO& io) {
  if (rest.empty()) return Err(io, "inet: address required");
  auto addr = ParseIP(rest[0]);
  if (!addr || addr->v6) return Err(io, rest[0] + ": bad value");
  std::string dest, mask, updown;
  bool del = false;
  for (size_t i = 1; i < rest.size(); i++) {
    const std::string& a = rest[i];
    if (a == "netmask" && i + 1 < rest.size()) {
      mask = rest[++i];
    } else if (a == "up" || a == "down") {
      updown = a;
    } else if (a == "delete" || a == "-alias") {
      del = true;
    } else if (dest.empty() && ParseIP(a) && !ParseIP(a)->v6) {
      dest = a;
    } else {
      return Err(io, a + ": bad value");
    }
  }
  // Without a netmask the address stands for a single host, /32.
  int bits = 32;
  if (!mask.empty()) {
    if (mask.rfind("0x", 0) == 0) {
      uint32_t m = 0;
      auto [p, ec] = std::from_chars(mask.data() + 2, mask.data() + mask.size(), m, 16);
      bits = ec != std::errc() || p != mask.data() + mask.size()
                 ? -1
                 : platform::MaskBits(fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 0xff,
                                                  (m >> 8) & 0xff, m & 0xff));
    } else {
      bits = platform::MaskBits(mask);
    }
    if (bits < 0) return Err(io, mask + ": bad value");
  }
  if (del) {
    auto r =
        RunIp(env, {"-4", "addr", "del", addr->String() + "/" + std::to_string(bits), "dev", ifn});
    if (r.err) return Err(io, "ioctl (SIOCDIFADDR): Can't assign requested address");
    return 0;
  }
  // The new address goes on before the old ones come off: Linux drops every route through an
  // interface the moment its last IPv4 address is gone, and macOS keeps them when an address
  // is replaced (a tunnel that is given a new address keeps its routes).
  const int plen = dest.empty() ? bits : 32;
  auto same = [&](const LinkAddr& a) {
    return !a.v6 && a.local == addr->String() && a.peer == dest && a.prefixlen == plen;
  };
  // Repeating the same command must succeed, but ip refuses to add an address that already exists,
  // so the add is skipped in that case.
  bool present = std::any_of(link.addrs.begin(), link.addrs.end(), same);
  platform::CommandResult r;
  if (!present) {
    std::vector<std::string> ip = {"-4", "addr", "add"};
    if (!dest.empty()) {
      ip.insert(ip.end(), {addr->String(), "peer", dest});
    } else {
      ip.push_back(addr->String() + "/" + std::to_string(bits));
    }
    ip.insert(ip.end(), {"dev", ifn});
    r = RunIp(env, ip);
    if (r.err) return Err(io, "ioctl (SIOCAIFADDR): " + KernelReason(r.output));
  }
  bool promoted = false;
  for (const auto& a : link.addrs) {
    // Leaves IPv6 addresses alone and spares the requested address if it was there before.
    if (a.v6 || same(a)) continue;
    if (!promoted) {
      // A new address in the old one's subnet is its secondary: it must outlive the old primary.
      (void)RunTool(env, "sysctl", {"-qw", "net/ipv4/conf/" + ifn + "/promote_secondaries=1"});
      // The sysctl belongs to the interface, so it is set once, before the first removal, and not
      // at all when nothing has to be removed.
      promoted = true;
    }
    std::vector<std::string> del = {"-4", "addr", "del"};
    // A point-to-point address is named by its peer rather than by a prefix, matching the way it
    // was added.
    if (!a.peer.empty()) {
      del.insert(del.end(), {a.local, "peer", a.peer});
    } else {
      del.push_back(a.local + "/" + std::to_string(a.prefixlen));
    }
    del.insert(del.end(), {"dev", ifn});
    // The result is not checked: the new address is in place by now, so a failed removal does not
    // turn the command into an error.
    RunIp(env, del);
  }
  if (!updown.empty()) {
    r = RunIp(env, {"link", "set", ifn, updown});
    if (r.err) return Err(io, "ioctl (SIOCSIFFLAGS): " + KernelReason(r.output));
  }
  return 0;
}

// Unlike SetInet, it leaves the other addresses of the interface in place. All words are checked
// before the first command runs, and the prefix is 64 unless one is given.
int SetInet6(const std::string& ifn, const Link& link, const Args& rest, Env& env, AppletIO& io) {
  if (rest.empty()) return Err(io, "inet6: address required");
  auto addr = ParseIP(rest[0]);
  if (!addr || !addr->v6) return Err(io, rest[0] + ": bad value");
  int plen = 64;
  bool del = false;
  std::string updown;
  for (size_t i = 1; i < rest.size(); i++) {
    const std::string& a = rest[i];
    if (a == "prefixlen" && i + 1 < rest.size()) {
      const std::string& v = rest[++i];
      // Text longer than three characters is refused before atoi, which keeps the number small.
      // atoi would read "12a" as 12, so the digit check below is still needed.
      plen = v.empty() || v.size() > 3 ? -1 : std::atoi(v.c_str());
      if (plen < 0 || plen > 128 || v.find_first_not_of("0123456789") != std::string::npos) {
        return Err(io, v + ": bad value");
      }
    } else if (a == "delete" || a == "-alias") {
      del = true;
    } else if (a == "alias") {
    } else if (a == "up" || a == "down") {
      updown = a;
    } else {
      return Err(io, a + ": bad value");
    }
  }
  std::string text = addr->String();
  if (del) {
    // The kernel deletes an IPv6 address only with its own prefix length.
    for (const auto& a : link.addrs) {
      // Compares the parsed bytes, because one IPv6 address can be written in several ways.
      auto have = ParseIP(a.local);
      if (a.v6 && have && have->b == addr->b) {
        auto r =
            RunIp(env, {"-6", "addr", "del", text + "/" + std::to_string(a.prefixlen), "dev", ifn});
        if (r.err) break;
        return 0;
      }
    }
    // Reached when no address matches and also when ip refuses the deletion.
    return Err(io, "ioctl (SIOCDIFADDR_IN6): Can't assign requested address");
  }
  // "replace" lets the same command be repeated without an error. "nodad" skips duplicate address
  // detection, so the address is usable at once instead of staying tentative.
  auto r =
      RunIp(env, {"-6", "addr", "replace", text + "/" + std::to_string(plen), "dev", ifn, "nodad"});
  if (r.err) return Err(io, "ioctl (SIOCAIFADDR_IN6): " + KernelReason(r.output));
  if (!updown.empty()) {
    r = RunIp(env, {"link", "set", ifn, updown});
    if (r.err) return Err(io, "ioctl (SIOCSIFFLAGS): " + KernelReason(r.output));
  }
  return 0;
}

}  // namespace

// Reads the links before looking at the arguments, so each form works on one snapshot and fails
// alike when ip cannot be read.
int IfconfigApplet(const Args& args, Env& env, AppletIO& io) {
  auto links = ListLinks(env);
  if (!links.ok()) return Err(io, links.error().Message());
  if (args.empty() || args[0] == "-a") {
    for (const auto& l : *links) io.out += Describe(l);
    return 0;
  }
  if (args[0] == "-l") {
    std::string names;
    for (const auto& l : *links) names += (names.empty() ? "" : " ") + l.name;
    io.out += names + "\n";
    return 0;
  }
  if (args[0][0] == '-') return Err(io, "unsupported option " + args[0], 64);
  const std::string& ifn = args[0];
  // Points into `links`, which has to stay alive and unchanged for the rest of the function.
  const Link* link = FindLink(*links, ifn);
  if (!link) return Err(io, "interface " + ifn + " does not exist");
  if (args.size() == 1) {
    io.out += Describe(*link);
    return 0;
  }
  // At least two arguments are certain here, so begin() + 2 is at most end(), and `rest` may be
  // empty.
  Args rest(args.begin() + 2, args.end());
  const std::string& what = args[1];
  if (what == "inet") return SetInet(ifn, *link, rest, env, io);
  if (what == "inet6") return SetInet6(ifn, *link, rest, env, io);
  if ((what == "up" || what == "down") && args.size() == 2) {
    auto r = RunIp(env, {"link", "set", ifn, what});
    if (r.err) return Err(io, "ioctl (SIOCSIFFLAGS): " + KernelReason(r.output));
    return 0;
  }
  // Only digits are accepted, so the value cannot be read by ip as another option; whether the
  // size suits the interface is left to the kernel.
  if (what == "mtu" && args.size() == 3 &&
      args[2].find_first_not_of("0123456789") == std::string::npos && !args[2].empty()) {
    auto r = RunIp(env, {"link", "set", ifn, "mtu", args[2]});
    if (r.err) return Err(io, "ioctl (SIOCSIFMTU): " + KernelReason(r.output));
    return 0;
  }
  return Err(io, what + ": bad value");
}

}  // namespace nv::macemu
