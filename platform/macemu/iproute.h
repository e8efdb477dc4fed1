// What nv-macemu reads from and does to the Linux kernel, through iproute2's `ip` (JSON output)
// run as an argument vector. The readers are split from the parsers so the parsers can be fed
// canned JSON in tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/runner.h"

namespace nv::macemu {

struct Env {
  platform::CommandRunner& runner;
  std::string state_dir;  // files for what Linux has no equivalent of (the pf ruleset)
  // Whether a DNS server answers at this address; empty: a real query (AnswersDNS).
  std::function<bool(const std::string& ip)> answersDNS;
};

struct AppletIO {
  std::string in;   // standard input (read whole, only by applets that take it)
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RouteEntry {
  bool v6 = false;
  std::string dst;      // "default", "a.b.c.d/n", or a bare address for a host route
  std::string gateway;  // empty for an interface route
  std::string dev;
  int ifindex = 0;
  std::string type;      // "" (unicast), "blackhole", "unreachable", "prohibit"
  std::string protocol;  // "" (boot: added by a tool), "kernel", "static", "dhcp", "ra"
  int metric = 0;
  bool ifscope = false;  // lives in the per-interface table that stands in for -ifscope
};

struct LinkAddr {
  bool v6 = false;
  std::string local;
  std::string peer;  // point-to-point destination, if any
  int prefixlen = 0;
};

struct Link {
  int index = 0;
  std::string name;
  std::vector<std::string> flags;  // iproute2's words: UP, LOWER_UP, POINTOPOINT, ...
  int mtu = 0;
  std::vector<LinkAddr> addrs;
};

// Interface-scoped routes of interface N live in this routing table, selected by a rule
// "oif <name>" so only sockets bound to the interface (SO_BINDTODEVICE) use them.
inline int IfscopeTable(int ifindex) { return 1000 + ifindex; }
inline bool IsIfscopeTable(int table) { return table > 1000 && table < 1000 + (1 << 20); }

// Parsers of `ip -j route show table all` and `ip -j addr show`.
Result<std::vector<RouteEntry>> ParseRoutesJSON(const std::string& json, bool v6,
                                                const std::vector<Link>& links);
Result<std::vector<Link>> ParseLinksJSON(const std::string& json);

Result<std::vector<Link>> ListLinks(Env& env);
Result<std::vector<RouteEntry>> ListRoutes(Env& env, bool v6, const std::vector<Link>& links);
const Link* FindLink(const std::vector<Link>& links, const std::string& name);

// Runs `ip` with these arguments; the result's error carries iproute2's message.
platform::CommandResult RunIp(Env& env, std::vector<std::string> args);
platform::CommandResult RunTool(Env& env, const std::string& tool, std::vector<std::string> args,
                                std::optional<std::string> input = std::nullopt);

// "RTNETLINK answers: File exists" -> "File exists"; ESRCH's text -> "not in table".
std::string KernelReason(const std::string& ip_output);

}  // namespace nv::macemu
