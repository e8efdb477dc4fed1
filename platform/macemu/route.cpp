// route add|delete|get in the macOS syntax the client uses:
//   route [-n] add [-inet6] [-host|-net] dest [-interface] gateway [-ifscope if]
//                  [-reject|-blackhole]
//   route [-n] delete [-inet6] [-host|-net] dest [-ifscope if]
//   route -n get [-inet6] dest|default
// Interface-scoped routes (-ifscope) go into a per-interface table with an "oif" rule, the
// Linux counterpart of a route only sockets bound to that interface use. -reject and -blackhole
// routes (gateway given but unused, as on macOS) are iproute2's "unreachable" and "blackhole".
#include <fmt/format.h>

#include "platform/macemu/applets.h"
#include "platform/macemu/render.h"
#include "platform/netaddr.h"

namespace nv::macemu {
namespace {

using platform::ParseIP;
using platform::ParsePrefix;

// Filled by RouteApplet from the words after the verb. The family in v6 is not final until DestArg
// has run, because an IPv6 destination switches it on even without -inet6.
struct RouteCmd {
  std::string verb;
  bool v6 = false;
  bool host = false, net = false, interface = false;
  std::string kind;  // "", "unreachable" (-reject), "blackhole"
  std::string ifscope, netmask, prefixlen;
  std::vector<std::string> pos;
};

// Writes to err and hands back the exit status, so callers return it directly. They do so before
// any ip command has run, which means a usage error changes nothing.
int Usage(AppletIO& io, const std::string& why) {
  io.err += "route: " + why + "\n";
  io.err += "usage: route [-nqv] command [[modifiers] args]\n";
  return 64;
}

// The destination in iproute2 form ("default", "a.b.c.d/n", ...), or an error text.
Result<std::string> DestArg(RouteCmd& c) {
  // The caller must have checked that pos is not empty.
  const std::string& d = c.pos[0];
  if (d == "default") return std::string("default");
  if (auto p = ParsePrefix(d)) {
    // An explicit "/n" names a network, so it contradicts -host.
    if (c.host) return Error::New("bad address: " + d);
    if (p->addr.v6) c.v6 = true;
    return p->Masked().String();
  }
  auto a = ParseIP(d);
  if (!a || !a->zone.empty()) return Error::New("bad address: " + d);
  if (a->v6) c.v6 = true;
  int full = a->v6 ? 128 : 32;
  if (c.net) {
    int bits = -1;
    if (!c.prefixlen.empty()) {
      bits = std::atoi(c.prefixlen.c_str());
    } else if (!c.netmask.empty()) {
      bits = platform::MaskBits(c.netmask);
    }
    if (bits < 0 || bits > full) return Error::New("bad address: " + d);
    return platform::IPPrefix{*a, bits}.Masked().String();
  }
  return a->String() + "/" + std::to_string(full);
}

std::string What(const RouteCmd& c, const std::string& dest) {
  return fmt::format("{} {}",
                     c.host || (!c.net && dest.find('/') == std::string::npos && dest != "default")
                         ? "host"
                         : "net",
                     dest);
}

int Fail(AppletIO& io, const std::string& verb_what, const std::string& reason) {
  io.err += "route: writing to routing socket: " + reason + "\n";
  io.out += verb_what + ": " + reason + "\n";
  return 1;
}

// Gives the number of the interface's own routing table, derived from its index. With ensure_rule
// it also installs the rule that sends lookups bound to the interface there; delete passes false,
// so removing a route never creates a rule.
Result<int> TableFor(Env& env, const std::string& iface, bool v6, bool ensure_rule) {
  auto links = ListLinks(env);
  if (!links.ok()) return links.error();
  const Link* l = FindLink(*links, iface);
  if (!l) return Error::New("bad interface name: " + iface);
  int t = IfscopeTable(l->index);
  if (ensure_rule) {
    std::string fam = v6 ? "-6" : "-4";
    std::string ts = std::to_string(t);
    // Removing the rule first keeps repeated adds from clashing with or piling up on the one
    // already there. The result is ignored because on the first add there is nothing to delete.
    RunIp(env, {fam, "rule", "del", "oif", iface, "lookup", ts});
    // A lower pref is consulted earlier, so 1000 puts the interface's table ahead of the main
    // table, whose default rule sits at 32766.
    auto r = RunIp(env, {fam, "rule", "add", "oif", iface, "lookup", ts, "pref", "1000"});
    if (r.err) return Error::New(KernelReason(r.output));
  }
  return t;
}

int AddOrDelete(RouteCmd& c, Env& env, AppletIO& io) {
  bool add = c.verb == "add";
  if (c.pos.empty() || c.pos.size() > (add ? 2u : 2u)) return Usage(io, "bad arguments");
  auto dest = DestArg(c);
  if (!dest.ok()) {
    io.err += "route: " + dest.error().Message() + "\n";
    return 68;
  }
  // Must come after DestArg, which may have just set v6.
  std::vector<std::string> ip = {c.v6 ? "-6" : "-4", "route", add ? "add" : "del", *dest};
  std::string gw = c.pos.size() > 1 ? c.pos[1] : "";
  std::string what = fmt::format("{} {}", c.verb, What(c, c.pos[0]));
  if (add && !c.kind.empty()) {
    if (gw.empty()) return Usage(io, "gateway required");
    if (!c.ifscope.empty()) return Usage(io, "-" + c.kind + " with -ifscope is not supported");
    ip.insert(ip.begin() + 3, c.kind);
    what += ": gateway " + gw;
  } else if (add) {
    if (gw.empty()) return Usage(io, "gateway required");
    if (c.interface) {
      // With -interface the second word is a device name, so it is not parsed as an address.
      ip.insert(ip.end(), {"dev", gw});
    } else {
      auto g = ParseIP(gw);
      if (!g) {
        io.err += "route: bad address: " + gw + "\n";
        return 68;
      }
      if (g->v6 != c.v6 && !(c.v6 && g->Is4Like())) {
        io.err += "route: bad address: " + gw + "\n";
        return 68;
      }
      // ip takes the scope as a device and not as part of the address: fe80::1%en0 becomes "via
      // fe80::1 dev en0". When -ifscope is given, its own "dev" is added further down, so the zone
      // must not add a second one.
      std::string zone = g->zone;
      g->zone.clear();
      ip.insert(ip.end(), {"via", g->String()});
      if (!zone.empty() && c.ifscope.empty()) ip.insert(ip.end(), {"dev", zone});
    }
    what += ": gateway " + gw;
  }
  if (!c.ifscope.empty()) {
    // Placed after the argument checks so that a bad gateway leaves no rule behind.
    auto t = TableFor(env, c.ifscope, c.v6, add);
    if (!t.ok()) {
      io.err += "route: " + t.error().Message() + "\n";
      return 1;
    }
    if (add) ip.insert(ip.end(), {"dev", c.ifscope});
    ip.insert(ip.end(), {"table", std::to_string(*t)});
    what += " ifscope " + c.ifscope;
  }
  auto r = RunIp(env, ip);
  if (r.err) return Fail(io, what, KernelReason(r.output));
  io.out += what + "\n";
  return 0;
}

int Get(RouteCmd& c, Env& env, AppletIO& io) {
  if (c.pos.size() != 1) return Usage(io, "bad arguments");
  std::string dest = c.pos[0];
  if (dest != "default") {
    auto a = ParseIP(dest);
    auto p = ParsePrefix(dest);
    // At most one of the two parsers accepts a given text: ParsePrefix needs a slash and refuses a
    // zone, and ParseIP takes no slash outside a zone.
    if (!a && !p) {
      io.err += "route: bad address: " + dest + "\n";
      return 68;
    }
    if (p) dest = p->addr.String();
    if ((a && a->v6) || (p && p->addr.v6)) c.v6 = true;
  }
  auto links = ListLinks(env);
  if (!links.ok()) {
    io.err += "route: " + links.error().Message() + "\n";
    return 1;
  }
  auto routes = ListRoutes(env, c.v6, *links);
  if (!routes.ok()) {
    io.err += "route: " + routes.error().Message() + "\n";
    return 1;
  }
  auto r = LookupRoute(*routes, dest);
  if (!r) {
    io.err += "route: writing to routing socket: not in table\n";
    return 1;
  }
  const Link* l = FindLink(*links, r->dev);
  io.out += RenderRouteGet(c.pos[0], *r, l ? l->mtu : 0);
  return 0;
}

}  // namespace

int RouteApplet(const Args& args, Env& env, AppletIO& io) {
  size_t i = 0;
  // Flags before the verb may be bundled, as in "-nq"; they are checked letter by letter and
  // otherwise have no effect. A lone "-" ends the loop and is then refused as a verb.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    for (size_t k = 1; k < args[i].size(); k++) {
      if (std::string("nqvdt").find(args[i][k]) == std::string::npos) {
        return Usage(io, std::string("illegal option -- ") + args[i][k]);
      }
    }
    i++;
  }
  if (i >= args.size()) return Usage(io, "no command");
  RouteCmd c;
  c.verb = args[i++];
  if (c.verb != "add" && c.verb != "delete" && c.verb != "get") {
    return Usage(io, "unsupported command: " + c.verb);
  }
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // Takes the following word as the modifier's value and moves i past it, so the loop does not
    // see it again. Returns false when no word is left.
    auto next = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "-inet") {
      c.v6 = false;
    } else if (a == "-inet6") {
      c.v6 = true;
    } else if (a == "-host") {
      c.host = true;
    } else if (a == "-net") {
      c.net = true;
    } else if (a == "-interface" || a == "-iface") {
      c.interface = true;
    } else if (a == "-reject") {
      c.kind = "unreachable";
    } else if (a == "-blackhole") {
      c.kind = "blackhole";
    } else if (a == "-static") {
    } else if (a == "-ifscope") {
      if (!next(c.ifscope)) return Usage(io, "-ifscope needs an interface");
    } else if (a == "-netmask") {
      if (!next(c.netmask)) return Usage(io, "-netmask needs a mask");
    } else if (a == "-prefixlen") {
      if (!next(c.prefixlen)) return Usage(io, "-prefixlen needs a length");
    } else if (!a.empty() && a[0] == '-') {
      return Usage(io, "unsupported modifier " + a);
    } else {
      // Order gives these their meaning: the destination first, then the gateway. Modifiers may
      // stand before, between or after them.
      c.pos.push_back(a);
    }
  }
  if (c.verb == "get") return Get(c, env, io);
  return AddOrDelete(c, env, io);
}

}  // namespace nv::macemu
