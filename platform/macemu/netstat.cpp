// netstat -rn [-f inet|inet6]: the routing tables in the macOS layout.
#include "platform/macemu/applets.h"
#include "platform/macemu/render.h"

namespace nv::macemu {

// Arguments are checked in full before any network state is read. The links are then listed once
// and passed to the route listing of each wanted family. Output is added only after every listing
// has succeeded, so a failure returns 1 with a message in io.err and no partial table.
int NetstatApplet(const Args& args, Env& env, AppletIO& io) {
  bool routes = false;
  std::string family;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-f") {
      if (i + 1 >= args.size()) {
        io.err += "netstat: option requires an argument -- f\n";
        return 1;
      }
      // Moves i past the value, so "inet" is not parsed as an option; if -f is repeated, the last
      // one wins.
      family = args[++i];
      if (family != "inet" && family != "inet6") {
        io.err += "netstat: " + family + ": unknown address family\n";
        return 1;
      }
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      io.err += "usage: netstat -rn [-f inet|inet6]\n";
      return 1;
    }
    // Letters may be bundled: -rn sets routes at r and accepts n without effect, so -n alone still
    // fails below.
    for (size_t k = 1; k < a.size(); k++) {
      if (a[k] == 'r') {
        routes = true;
      } else if (a[k] != 'n') {
        io.err += std::string("netstat: unsupported option -- ") + a[k] + "\n";
        return 1;
      }
    }
  }
  if (!routes) {
    io.err += "netstat: only the routing tables (-r) are provided here\n";
    return 1;
  }
  auto links = ListLinks(env);
  if (!links.ok()) {
    io.err += "netstat: " + links.error().Message() + "\n";
    return 1;
  }
  // Unset means the family was not requested and reaches the renderer as null, unlike a set but
  // empty list.
  std::optional<std::vector<RouteEntry>> v4, v6;
  if (family.empty() || family == "inet") {
    auto r = ListRoutes(env, false, *links);
    if (!r.ok()) {
      io.err += "netstat: " + r.error().Message() + "\n";
      return 1;
    }
    v4 = std::move(*r);
  }
  if (family.empty() || family == "inet6") {
    auto r = ListRoutes(env, true, *links);
    if (!r.ok()) {
      io.err += "netstat: " + r.error().Message() + "\n";
      return 1;
    }
    v6 = std::move(*r);
  }
  io.out += RenderNetstat(v4 ? &*v4 : nullptr, v6 ? &*v6 : nullptr);
  return 0;
}

}  // namespace nv::macemu
