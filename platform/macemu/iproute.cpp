/*
 * Runs ip with JSON output and turns the result into Link and RouteEntry lists, from which applets
 * such as ifconfig print macOS-style text. ListLinks has to come before ListRoutes, because routes
 * name their device and get its index from the link list. Every command passes through RunTool and
 * the runner in Env, which lets tests supply canned output. Unreadable output or a failed command
 * becomes an error, while a single odd element is only skipped.
 */
#include "platform/macemu/iproute.h"

#include <nlohmann/json.hpp>

namespace nv::macemu {
namespace {

// A missing key and a value of another type both read as empty, so unexpected JSON cannot throw
// here.
std::string Str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int Int(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

}  // namespace

// Parsing runs with exceptions turned off, so broken text comes back as a discarded value, which
// is tested next. An empty array is valid and gives an empty list.
Result<std::vector<Link>> ParseLinksJSON(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error::New("ip addr: unreadable output");
  std::vector<Link> links;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    Link l;
    l.index = Int(o, "ifindex");
    l.name = Str(o, "ifname");
    l.mtu = Int(o, "mtu");
    if (auto f = o.find("flags"); f != o.end() && f->is_array()) {
      for (const auto& w : *f) {
        if (w.is_string()) l.flags.push_back(w.get<std::string>());
      }
    }
    if (auto a = o.find("addr_info"); a != o.end() && a->is_array()) {
      for (const auto& ai : *a) {
        if (!ai.is_object()) continue;
        std::string fam = Str(ai, "family");
        if (fam != "inet" && fam != "inet6") continue;
        // ip prints "address" for the far end of a point-to-point address; elsewhere it is absent
        // and the peer stays empty, which ifconfig uses to choose its output form.
        l.addrs.push_back(
            {fam == "inet6", Str(ai, "local"), Str(ai, "address"), Int(ai, "prefixlen")});
      }
    }
    if (!l.name.empty()) links.push_back(std::move(l));
  }
  return links;
}

// Keeps routes of the main table and of the interface-scoped tables, marking the latter with
// ifscope. `links` is used only to look up the device index.
Result<std::vector<RouteEntry>> ParseRoutesJSON(const std::string& json, bool v6,
                                                const std::vector<Link>& links) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error::New("ip route: unreadable output");
  std::vector<RouteEntry> out;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    RouteEntry r;
    r.v6 = v6;
    std::string table = Str(o, "table");
    if (!table.empty() && table != "main") {
      int t = 0;
      for (char c : table) {
        if (c < '0' || c > '9') {
          t = -1;
          break;
        }
        t = t * 10 + (c - '0');
        // Stops long before int can overflow: t is at most 16777216 when the next digit is added,
        // which gives at most 167772169.
        if (t > (1 << 24)) break;
      }
      if (!IsIfscopeTable(t)) continue;  // local, default and others' tables are not shown
      r.ifscope = true;
    }
    r.type = Str(o, "type");
    if (r.type == "unicast") r.type.clear();
    if (!r.type.empty() && r.type != "blackhole" && r.type != "unreachable" &&
        r.type != "prohibit") {
      continue;  // local/broadcast/multicast entries have no macOS counterpart in the table
    }
    r.dst = Str(o, "dst");
    r.gateway = Str(o, "gateway");
    r.dev = Str(o, "dev");
    r.protocol = Str(o, "protocol");
    // "boot" is what ip records when a route is added without a protocol, so it is treated as
    // none.
    if (r.protocol == "boot") r.protocol.clear();
    r.metric = Int(o, "metric");
    // A route without a known device, such as a blackhole, keeps the default index.
    if (const Link* l = FindLink(links, r.dev)) r.ifindex = l->index;
    if (r.dst.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// The pointer refers to an element of `links` and is valid only while that vector lives and is not
// changed.
const Link* FindLink(const std::vector<Link>& links, const std::string& name) {
  for (const auto& l : links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// The time limit keeps an applet from hanging for good on a tool that does not return.
platform::CommandResult RunTool(Env& env, const std::string& tool, std::vector<std::string> args,
                                std::optional<std::string> input) {
  platform::Command c;
  c.name = tool;
  c.args = std::move(args);
  c.stdin_data = std::move(input);
  c.timeout = std::chrono::seconds(20);
  return env.runner.Run(c);
}

platform::CommandResult RunIp(Env& env, std::vector<std::string> args) {
  return RunTool(env, "ip", std::move(args));
}

Result<std::vector<Link>> ListLinks(Env& env) {
  auto r = RunIp(env, {"-j", "addr", "show"});
  if (r.err) return Error::New(KernelReason(r.output));
  return ParseLinksJSON(r.output);
}

Result<std::vector<RouteEntry>> ListRoutes(Env& env, bool v6, const std::vector<Link>& links) {
  auto r = RunIp(env, {"-j", v6 ? "-6" : "-4", "route", "show", "table", "all"});
  if (r.err) return Error::New(KernelReason(r.output));
  return ParseRoutesJSON(r.output, v6, links);
}

// Boils ip's output down to one reason. "RTNETLINK answers: File exists\n" loses the line break
// and then the prefix, leaving "File exists". Of several lines only the last counts, so it has to
// be cut out before the prefixes are tested at position 0.
std::string KernelReason(const std::string& ip_output) {
  std::string s = ip_output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  auto nl = s.rfind('\n');
  if (nl != std::string::npos) s = s.substr(nl + 1);
  const std::string kPrefix = "RTNETLINK answers: ";
  if (s.rfind(kPrefix, 0) == 0) s = s.substr(kPrefix.size());
  if (s.rfind("Error: ", 0) == 0) s = s.substr(7);
  while (!s.empty() && s.back() == '.') s.pop_back();
  // This is the kernel's wording when a route to be deleted does not exist; macOS's route command
  // says "not in table".
  if (s == "No such process") return "not in table";
  if (s.empty()) return "unknown error";
  return s;
}

}  // namespace nv::macemu
