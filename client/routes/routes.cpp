/*
 * Changes and reads macOS routes by running the route command through the caller's CommandRunner
 * and picking values out of its printed text. Apply installs a list of routes and Remove takes the
 * same list to undo it, last route first; the caller keeps that list. The lookups share one
 * scanner for the output of `route -n get`. Destinations, gateways and addresses are parsed before
 * they reach the command line, so a malformed one never becomes an argument.
 */
#include "client/routes/routes.h"

#include "common/gofmt.h"
#include "platform/netaddr.h"

namespace nv::routes {
namespace {

// A string of nothing but white space is emptied by the first erase; the second then sees npos +
// 1, which is 0, and does nothing.
std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Every "gateway:" / "interface:" value of `route -n get default`, in order.
void ScanRouteGet(const std::string& out, std::vector<std::string>& gws,
                  std::vector<std::string>& ifaces) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // The last line may lack its newline; it then runs to the end of the text.
    if (nl == std::string::npos) nl = out.size();
    std::string line = Trim(out.substr(pos, nl - pos));
    pos = nl + 1;
    // rfind from position 0 is a test for a prefix. A label with nothing after it adds an empty
    // string, which is why callers check for empty values as well as an empty list.
    if (line.rfind("gateway:", 0) == 0) gws.push_back(Trim(line.substr(8)));
    if (line.rfind("interface:", 0) == 0) ifaces.push_back(Trim(line.substr(10)));
  }
}

}  // namespace

platform::CommandResult run(platform::CommandRunner& runner, const std::string& name,
                            const std::vector<std::string>& args) {
  platform::Command c;
  c.name = name;
  c.args = args;
  return runner.Run(c);
}

std::unique_ptr<Manager> New(const std::string& tunName, platform::CommandRunner& runner) {
  return std::make_unique<darwinManager>(tunName, runner);
}

// Compares text, so just these two spellings count as a default route; "::/0" does not.
bool HasDefaultRoute(const std::vector<ManagedRoute>& routes) {
  for (const auto& r : routes) {
    if (r.Dest == "0.0.0.0/0" || r.Dest == "default") return true;
  }
  return false;
}

bool PrivateOnly(const std::string& dest) {
  static const char* const kPrivate[] = {
      "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "127.0.0.0/8",
      "169.254.0.0/16", "fc00::/7",      "fe80::/10",      "::1/128",
  };
  auto p = platform::ParsePrefix(dest);
  if (!p) return false;
  for (const char* c : kPrivate) {
    auto net = *platform::ParsePrefix(c);
    if (net.addr.v6 == p->addr.v6 && p->bits >= net.bits &&
        platform::PrefixContains(net, p->addr)) {
      return true;
    }
  }
  return false;
}

Result<std::string> InterfaceFor(const std::string& addr, platform::CommandRunner& runner) {
  // The address becomes a bare word of the command, where something like "-x" would be read as an
  // option.
  if (!platform::ParseIP(addr)) return Errorf("route to {}: not an address", GoQuote(addr));
  auto res = run(runner, "route", {"-n", "get", addr});
  if (res.err) return Error::WithCause(fmt::format("route to {}: {}", addr, res.err), res.err);
  std::vector<std::string> gws, ifaces;
  ScanRouteGet(res.output, gws, ifaces);
  if (ifaces.empty() || ifaces.back().empty()) return Errorf("route to {}: no interface", addr);
  return ifaces.back();
}

// An empty Error means the route is acceptable. An empty Via is allowed and stands for the tunnel
// interface; a gateway with a zone is refused.
Error validateRoute(const ManagedRoute& r) {
  if (r.Dest != "default" && !platform::ParsePrefix(r.Dest)) {
    return Errorf("invalid managed route destination {}", GoQuote(r.Dest));
  }
  if (!r.Via.empty()) {
    auto a = platform::ParseIP(r.Via);
    if (!a || !a->zone.empty()) return Errorf("invalid managed route gateway {}", GoQuote(r.Via));
  }
  return {};
}

// Stops at the first failure and leaves the routes before it installed, so the caller still has to
// call Remove to clear those.
Error darwinManager::Apply(const std::vector<ManagedRoute>& routes) {
  for (const auto& r : routes) {
    if (auto e = validateRoute(r)) return Error::Wrap(fmt::format("routes apply {}", r.Dest), e);
    std::vector<std::string> args = {"add"};
    if (r.Dest == "0.0.0.0/0") {
      args.push_back("default");
    } else {
      args.insert(args.end(), {"-net", r.Dest});
    }
    if (!r.Via.empty()) {
      args.push_back(r.Via);
    } else {
      args.insert(args.end(), {"-interface", tunName_});
    }
    auto res = run(runner_, "route", args);
    if (res.err) {
      return Error::WithCause(fmt::format("routes apply {}: {}: {}", r.Dest, res.err, res.output),
                              res.err);
    }
  }
  return {};
}

// Command results are ignored, so a route that is already gone does not keep the others from being
// deleted.
Error darwinManager::Remove(const std::vector<ManagedRoute>& routes) {
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    if (validateRoute(*it)) continue;  // never installed: Apply refuses it
    if (it->Dest == "0.0.0.0/0") {
      run(runner_, "route", {"delete", "default"});
    } else {
      run(runner_, "route", {"delete", "-net", it->Dest});
    }
  }
  return {};
}

Result<std::vector<ManagedRoute>> darwinManager::Snapshot() {
  auto res = run(runner_, "route", {"-n", "get", "default"});
  if (res.err) return Error::WithCause(fmt::format("routes snapshot: {}", res.err), res.err);
  std::vector<std::string> gws, ifaces;
  ScanRouteGet(res.output, gws, ifaces);
  if (gws.empty() || gws.front().empty()) return Error::New("routes snapshot: no default gateway");
  // The default route is given in the form Apply takes, so the result can be passed back to it.
  return std::vector<ManagedRoute>{{"0.0.0.0/0", gws.front(), 0}};
}

Error AddBypassRoute(const std::string& coordIP, const std::string& physicalGW,
                     const std::string& iface, platform::CommandRunner& runner) {
  // Both values end up as bare words on the route command line: only addresses may.
  auto a = platform::ParseIP(coordIP);
  auto g = platform::ParseIP(physicalGW);
  if (!a || !g) {
    return Errorf("bypass route {}: invalid address or gateway {}", coordIP, GoQuote(physicalGW));
  }
  // An address without a prefix length makes a host route. It is more specific than a default
  // route, so traffic to coordIP keeps using the physical gateway.
  auto res = run(runner, "route", {"add", coordIP, physicalGW});
  if (res.err) {
    return Error::WithCause(fmt::format("bypass route {}: {}: {}", coordIP, res.err, res.output),
                            res.err);
  }
  return {};
}

void RemoveBypassRoute(const std::string& coordIP, platform::CommandRunner& runner) {
  // The same check as when adding, so an address that could not have been added is skipped
  // silently.
  if (!platform::ParseIP(coordIP)) return;
  run(runner, "route", {"delete", coordIP});
}

Result<Gateway> DefaultGateway(platform::CommandRunner& runner) {
  auto res = run(runner, "route", {"-n", "get", "default"});
  if (res.err)
    return Error::WithCause(fmt::format("routes: default gateway: {}", res.err), res.err);
  std::vector<std::string> gws, ifaces;
  ScanRouteGet(res.output, gws, ifaces);
  if (gws.empty() || gws.back().empty()) return Error::New("routes: no default gateway");
  // A gateway is required, but a missing interface is not an error and leaves the name empty. When
  // a label occurs more than once, its last value is used.
  return Gateway{gws.back(), ifaces.empty() ? "" : ifaces.back()};
}

}  // namespace nv::routes
