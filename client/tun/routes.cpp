// Full-tunnel and split routes, and the route-state file they are undone from.
#include <unistd.h>

#include <algorithm>

#include "client/tun/host.h"
#include "client/tun/statefile.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "platform/netaddr.h"

namespace nv::tun {
namespace {

using platform::ParseIP;

std::vector<std::string> Strings(const json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

// An empty list is stored as null instead of []. Strings reads it back as empty, because null is
// not an array.
json ListOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json(v);
}

// Keeps the command's own error as the cause beneath the readable message.
Error Cmd(const std::string& msg, const platform::CommandResult& r) {
  return Error::WithCause(msg, r.err);
}

}  // namespace

std::vector<std::string> familyArgs(const std::string& cidrOrIP) {
  if (auto p = platform::ParsePrefix(cidrOrIP)) {
    return p->Masked().addr.Is4Like() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"-inet6"};
  }
  if (auto a = ParseIP(cidrOrIP)) {
    return a->Is4Like() ? std::vector<std::string>{} : std::vector<std::string>{"-inet6"};
  }
  return {};
}

// Parsing runs with exceptions off, so damaged JSON comes back as a discarded value. A file that
// cannot be read, bad JSON and JSON that is not an object all give nullopt, and callers treat them
// alike as having no record.
std::optional<json> Host::readRouteState() {
  auto data = ReadOwnedFile(stateFile_);
  if (!data) return std::nullopt;
  auto j = json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Updates the record on top of prev, so keys not set here, such as servers6 and hasV6, survive. It
// takes stateMu_ itself, so the caller must not hold that lock.
void Host::writeRouteState(std::optional<json> prev, const std::vector<std::string>& servers,
                           const std::string& origIface, const std::vector<std::string>& underlay) {
  json st = prev ? *prev : json::object();
  std::vector<std::string> ips;
  for (const auto& s : servers) {
    if (ParseIP(s)) ips.push_back(s);
  }
  // Texts that are not addresses were left out above. If nothing remains, the list from prev
  // stays, so removal still knows the older addresses.
  if (!ips.empty()) st["servers"] = ips;
  st["origIface"] = origIface;
  st["underlay"] = ListOrNull(underlay);
  std::lock_guard<std::mutex> lock(stateMu_);
  writeRouteStateLocked(std::move(st));
}

// The caller holds stateMu_. The bypass entry is always set from bypass_, whatever st carried, so
// a caller may pass a fresh object or an old record without losing or reviving bypass routes.
void Host::writeRouteStateLocked(json st) {
  stampSession(st);
  if (bypass_.empty()) {
    st.erase("bypass");
  } else {
    st["bypass"] = bypass_;
  }
  ReplaceFile(stateFile_, st.dump(), 0644);
}

// Brings the file into line with bypass_ while keeping the rest of the record. Once there is
// neither a bypass route nor a server entry, nothing is left to undo and the file is removed. The
// caller holds stateMu_.
void Host::recordBypassLocked() {
  json st = readRouteState().value_or(json::object());
  if (bypass_.empty() && !st.contains("server") && !st.contains("servers")) {
    RemoveStateFile(stateFile_);
    return;
  }
  writeRouteStateLocked(std::move(st));
}

// Passes a five-second limit to the lookup and turns a failure into an empty list, so callers
// handle "failed" and "no addresses" in the same way.
std::vector<std::string> Host::lookupIPsWithTimeout(const std::string& host) {
  auto r = lookup_(host, std::chrono::seconds(5));
  if (!r.ok()) return {};
  return *r;
}

// Asks its sources in a fixed order: the text as an address, the kept server address, the lookup,
// then the cache. An IPv6 address given as text comes back unchanged, whereas a name yields IPv4
// addresses only. The cache is reached only if the lookup returned nothing at all, so a name with
// only IPv6 addresses gives an empty list.
std::vector<std::string> Host::resolveHostIPs(const std::string& hostOrIP) {
  if (hostOrIP.empty()) return {};
  if (auto a = ParseIP(hostOrIP)) {
    if (a->Is4Like()) return {a->Unmap().String()};
    return {hostOrIP};
  }
  // A kept address settles the answer. If it is of the other family the result is empty, and no
  // lookup is made.
  if (std::string kept = keptServerAddr(hostOrIP); !kept.empty()) {
    if (auto a = ParseIP(kept); a && a->Is4Like()) return {a->Unmap().String()};
    return {};
  }
  auto addrs = lookupIPsWithTimeout(hostOrIP);
  if (!addrs.empty()) {
    std::vector<std::string> v4;
    for (const auto& s : addrs) {
      auto a = ParseIP(s);
      if (!a || !a->Is4Like()) continue;
      std::string t = a->Unmap().String();
      if (std::find(v4.begin(), v4.end(), t) == v4.end()) v4.push_back(t);
    }
    // Stores the first IPv4 address, so the cache can answer when a later lookup fails.
    if (!v4.empty()) remember_(hostOrIP, v4[0]);
    return v4;
  }
  std::string c = cached_(hostOrIP);
  if (auto a = ParseIP(c); a && a->Is4Like()) return {a->Unmap().String()};
  return {};
}

// The IPv6 counterpart of resolveHostIPs, with the same order of sources. It does not call
// remember_, so the remembered address stays the IPv4 one chosen there.
std::vector<std::string> Host::resolveHostIPs6(const std::string& hostOrIP) {
  if (hostOrIP.empty()) return {};
  if (auto a = ParseIP(hostOrIP)) {
    if (a->Is4Like()) return {};
    return {hostOrIP};
  }
  if (std::string kept = keptServerAddr(hostOrIP); !kept.empty()) {
    if (auto a = ParseIP(kept); a && !a->Is4Like()) return {a->String()};
    return {};
  }
  auto addrs = lookupIPsWithTimeout(hostOrIP);
  if (!addrs.empty()) {
    std::vector<std::string> v6;
    for (const auto& s : addrs) {
      auto a = ParseIP(s);
      if (!a || a->Is4Like()) continue;
      std::string t = a->String();
      if (std::find(v6.begin(), v6.end(), t) == v6.end()) v6.push_back(t);
    }
    return v6;
  }
  std::string c = cached_(hostOrIP);
  if (auto a = ParseIP(c); a && !a->Is4Like()) return {a->String()};
  return {};
}

std::string Host::foreignHalfRouteIfaceFamily(const std::string& ourTun, const std::string& family,
                                              const std::string& dst1, const std::string& dst2) {
  auto r = read("netstat", {"-rn", "-f", family});
  if (r.err) return {};
  for (const auto& row : parseRoutingTable(r.output)) {
    if (row.dst != dst1 && row.dst != dst2) continue;
    // Interface-scoped rows (flag I) do not decide where ordinary traffic goes, and rows on our
    // own tunnel are not foreign.
    if (row.flags.find('I') != std::string::npos || row.iface == ourTun) continue;
    // A reject or blackhole route carries nobody's traffic: it is no other VPN's.
    if (row.flags.find('R') != std::string::npos || row.flags.find('B') != std::string::npos) {
      continue;
    }
    return row.iface;
  }
  return {};
}

// Collects the server addresses of the other active VPN connections: scutil lists their ids, and a
// second call for each id gives its remote address, which may be a name and is therefore resolved.
// A connection that cannot be read is passed over, and addresses that are not public unicast IPv4
// are left out.
std::vector<std::string> Host::foreignVPNUnderlayIPs() {
  auto r = read("scutil", {"--nc", "list"});
  if (r.err) return {};
  std::vector<std::string> out;
  for (const auto& id : parseSCUtilNCActiveIDs(r.output)) {
    auto s = read("scutil", {"--nc", "show", id});
    if (s.err) continue;
    std::string remote = parseSCUtilNCRemoteAddress(s.output);
    if (remote.empty()) continue;
    for (const auto& ip : resolveHostIPs(remote)) {
      if (isPublicUnicastIPv4(ip) && std::find(out.begin(), out.end(), ip) == out.end()) {
        out.push_back(ip);
      }
    }
  }
  return out;
}

std::vector<std::string> Host::pinAlongsideKeepalives(const std::string& origGW,
                                                      const std::string& origIface,
                                                      std::set<std::string>& skip) {
  return pinUnderlay(foreignVPNUnderlayIPs(), origGW, origIface, skip);
}

// Gives the other VPN's servers host routes through the original gateway. A host route is more
// specific than the /1 halves, so that VPN's packets stay on the uplink. Failures are logged and
// do not stop the setup. The returned list goes into the state file for removal; addresses already
// in skip are neither routed nor returned.
std::vector<std::string> Host::pinUnderlay(const std::vector<std::string>& ips,
                                           const std::string& origGW, const std::string& origIface,
                                           std::set<std::string>& skip) {
  std::vector<std::string> pinned;
  for (const auto& ip : ips) {
    if (skip.count(ip)) continue;
    auto r = run("route", {"add", "-host", ip, origGW});
    // A route that already exists counts as pinned, so it is recorded and later removed like a new
    // one.
    if (r.err && !routeExistsErr(r.output, r.err)) {
      log::Printf("tun: pin other-VPN underlay {} via {}: {}: {}", ip, origGW, r.err, r.output);
      continue;
    }
    skip.insert(ip);
    pinned.push_back(ip);
    log::Printf("tun: pinned other-VPN underlay {} via {} (keepalives stay on Wi-Fi under 0/1)", ip,
                origGW);
  }
  if (!origIface.empty() && !origGW.empty()) {
    auto r = run("route", {"add", "-net", "0.0.0.0/1", "-ifscope", origIface, origGW});
    if (r.err && !routeExistsErr(r.output, r.err)) {
      log::Printf("tun: ifscope 0/1 on {}: {}: {}", origIface, r.err, r.output);
    }
    r = run("route", {"add", "-net", "128.0.0.0/1", "-ifscope", origIface, origGW});
    if (r.err && !routeExistsErr(r.output, r.err)) {
      log::Printf("tun: ifscope 128/1 on {}: {}: {}", origIface, r.err, r.output);
    }
  }
  return pinned;
}

// Without an interface name there is no scope to delete from, and the unscoped halves are deleted
// separately by RemoveRoutes.
void Host::deleteIfscopedHalves(const std::string& iface) {
  if (iface.empty()) return;
  quiet("route", {"delete", "-net", "0.0.0.0/1", "-ifscope", iface});
  quiet("route", {"delete", "-net", "128.0.0.0/1", "-ifscope", iface});
}

// Tries the delete both with and without -host. The commands go through quiet and their results
// are not looked at, so a route that is already gone does not stop the loop.
void Host::deleteHostRoutes(const std::vector<std::string>& ips) {
  for (const auto& ip : ips) {
    quiet("route", {"delete", "-host", ip});
    quiet("route", {"delete", ip});
  }
}

// The order matters. Another VPN's halves are looked for before anything changes. The host routes
// to our server come before the halves, since otherwise the tunnel's own packets would be routed
// into the tunnel. The underlay pins also precede the halves, for the other VPN's sake. The state
// file is written last, once the IPv4 and IPv6 steps have succeeded.
Error Host::AddRoutes(const std::string& tunName, const std::string& serverHost,
                      const std::string& origGW, const std::string& origIface,
                      const std::string& origGW6, const std::string& sessionGW6) {
  Time start = clock_.Now();
  // The destructor does the logging, so the setup time is reported on each of the early returns as
  // well as on success.
  struct Timer {
    Host* h;
    Time start;
    ~Timer() { h->logSlowSetup("add routes", start); }
  } timer{this, start};

  // Clears what an earlier session noted; it is set again below if another VPN is found.
  setAlongsideVPN("");
  if (auto other = foreignHalfRouteIfaceFamily(tunName, "inet", "0/1", "128.0/1"); !other.empty()) {
    return Errorf(
        "another full-tunnel VPN owns 0/1 via {} — disconnect it first (Mikrotik/AnyConnect/etc)",
        other);
  }
  auto servers = resolveHostIPs(serverHost);
  if (servers.empty()) {
    // An unresolved name is handed to the route tool as text, so it must first pass this check. A
    // text such as "-interface" would otherwise be read as an option.
    if (!isRouteHostText(serverHost)) {
      return Errorf("add server route {}: not an address or host name", GoQuote(serverHost));
    }
    servers = {serverHost};
  }
  for (const auto& ip : servers) {
    auto r = run("route", {"add", "-host", ip, origGW});
    // An existing host route to the server is accepted, while an existing half further down is an
    // error because it may lead into another VPN.
    if (r.err && !routeExistsErr(r.output, r.err)) {
      return Cmd(fmt::format("add server route {}: {}: {}", ip, r.err, r.output), r);
    }
  }
  std::vector<std::string> underlay;
  // A VPN that holds just the default route can stay connected: our halves are more specific, and
  // so are its own routes to corporate networks.
  if (auto vpn = foreignVPNIface(tunName); !vpn.empty()) {
    setAlongsideVPN(vpn);
    log::Printf(
        "tun: {} holds a VPN default — installing 0/1 override like ZeroTier (internet via this "
        "tunnel, corp routes stay on {})",
        vpn, vpn);
    // Starting with our own servers keeps an address shared with the other VPN from being routed
    // and recorded a second time as underlay.
    std::set<std::string> skip(servers.begin(), servers.end());
    underlay = pinAlongsideKeepalives(origGW, origIface, skip);
  }
  // Two /1 routes cover all of IPv4 and are more specific than the default route. The default
  // itself stays untouched and takes over again once they are deleted.
  auto r = run("route", {"add", "-net", "0.0.0.0/1", "-interface", tunName});
  if (r.err) {
    if (routeExistsErr(r.output, r.err)) {
      return Errorf("0/1 route already exists (another VPN?) — disconnect it first: {}", r.output);
    }
    return Cmd(fmt::format("add 0/1 route: {}: {}", r.err, r.output), r);
  }
  r = run("route", {"add", "-net", "128.0.0.0/1", "-interface", tunName});
  if (r.err) {
    if (routeExistsErr(r.output, r.err)) {
      // Takes back the first half, which this call has just added. The 128/1 that was already
      // there is left alone.
      quiet("route", {"delete", "-net", "0.0.0.0/1"});
      return Errorf("128/1 route already exists (another VPN?) — disconnect it first: {}",
                    r.output);
    }
    return Cmd(fmt::format("add 128/1 route: {}: {}", r.err, r.output), r);
  }
  std::vector<std::string> servers6;
  bool halves6 = false;
  if (Error e = addRoutes6(tunName, serverHost, origGW6, sessionGW6, &servers6, &halves6)) {
    return e;
  }
  // Starts from an empty object, so nothing from an earlier session carries over;
  // writeRouteStateLocked adds the current bypass routes.
  json st = json::object();
  st["server"] = serverHost;
  st["servers"] = servers;
  st["servers6"] = ListOrNull(servers6);
  st["underlay"] = ListOrNull(underlay);
  st["origIface"] = origIface;
  st["hasV6"] = halves6;
  // The lock covers just the write, so other users of the state do not wait for the route commands
  // above.
  std::lock_guard<std::mutex> lock(stateMu_);
  writeRouteStateLocked(std::move(st));
  return {};
}

// IPv6 ends in one of three ways: the halves go into the tunnel if the session has IPv6, they
// become reject routes if it has none, or they are left alone when another VPN holds them and the
// session has no IPv6. servers6 and halves tell AddRoutes what to record.
Error Host::addRoutes6(const std::string& tunName, const std::string& serverHost,
                       const std::string& origGW6, const std::string& sessionGW6,
                       std::vector<std::string>* servers6, bool* halves) {
  if (auto other = foreignHalfRouteIfaceFamily(tunName, "inet6", "::/1", "8000::/1");
      !other.empty()) {
    if (sessionGW6.empty()) {
      log::Printf("tun: {} holds ::/1 — IPv6 stays with it", other);
      return {};
    }
    return Errorf(
        "another full-tunnel VPN owns ::/1 via {} — disconnect it first "
        "(Mikrotik/AnyConnect/etc)",
        other);
  }
  // Without an IPv6 gateway on the uplink the server cannot be reached over IPv6, so no host
  // routes are needed.
  if (!origGW6.empty()) {
    for (const auto& ip : resolveHostIPs6(serverHost)) {
      auto r6 = run("route", {"add", "-inet6", "-host", ip, origGW6});
      if (r6.err && !routeExistsErr(r6.output, r6.err)) {
        return Cmd(fmt::format("add server route6 {}: {}: {}", ip, r6.err, r6.output), r6);
      }
      servers6->push_back(ip);
    }
  }
  if (sessionGW6.empty()) {
    // The session has no IPv6: without these, IPv6 would keep leaving on the uplink in clear.
    // Reject routes make it fail at once, so applications fall back to IPv4. One left over is
    // as good as a new one.
    reject6_ = true;
    *halves = true;
    // reject6_ is already set when the first command runs. If an add fails and AddRoutes returns
    // without writing the state file, RemoveRoutes in this process still deletes both halves.
    for (const char* dst : {"::/1", "8000::/1"}) {
      auto r = run("route", {"add", "-inet6", "-net", dst, "::1", "-reject"});
      if (r.err && !routeExistsErr(r.output, r.err)) {
        return Cmd(fmt::format("add {} reject route: {}: {}", dst, r.err, r.output), r);
      }
    }
    return {};
  }
  auto r = run("route", {"add", "-inet6", "-net", "::/1", "-interface", tunName});
  if (r.err) {
    if (routeExistsErr(r.output, r.err)) {
      return Errorf("::/1 route already exists (another VPN?) — disconnect it first: {}", r.output);
    }
    return Cmd(fmt::format("add ::/1 route: {}: {}", r.err, r.output), r);
  }
  r = run("route", {"add", "-inet6", "-net", "8000::/1", "-interface", tunName});
  if (r.err) {
    if (routeExistsErr(r.output, r.err)) {
      // As with IPv4, only the half added by this call is taken back.
      quiet("route", {"delete", "-inet6", "-net", "::/1"});
      return Errorf("8000::/1 route already exists (another VPN?) — disconnect it first: {}",
                    r.output);
    }
    return Cmd(fmt::format("add 8000::/1 route: {}: {}", r.err, r.output), r);
  }
  *halves = true;
  return {};
}

// Adds host routes for a further server and merges its addresses into the recorded list, leaving
// the earlier servers and their routes in place. Unlike AddRoutes, it does not fall back to the
// bare name when nothing resolves.
Error Host::AddServerRoute(const std::string& serverHost, const std::string& origGW) {
  auto ips = resolveHostIPs(serverHost);
  if (ips.empty()) return Errorf("add server route {}: no IPv4 address", GoQuote(serverHost));
  for (const auto& ip : ips) {
    auto r = run("route", {"add", "-host", ip, origGW});
    if (r.err && !routeExistsErr(r.output, r.err)) {
      return Cmd(fmt::format("add server route {}: {}: {}", ip, r.err, r.output), r);
    }
  }
  // Repair, a new uplink, the kill switch, removal and crash recovery all read the servers
  // from the state file.
  std::lock_guard<std::mutex> lock(stateMu_);
  // Read and write happen under one lock, so a record written by another holder in between cannot
  // be overwritten with old data.
  json st = readRouteState().value_or(json::object());
  std::vector<std::string> servers;
  if (auto it = st.find("servers"); it != st.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) servers.push_back(v.get<std::string>());
    }
  }
  for (const auto& ip : ips) {
    if (std::find(servers.begin(), servers.end(), ip) == servers.end()) servers.push_back(ip);
  }
  st["servers"] = servers;
  writeRouteStateLocked(std::move(st));
  return {};
}

// Stops at the first failure and leaves the routes added before it in place. An existing route is
// an error here too. Nothing is written to the state file.
Error Host::AddSplitRoutes(const std::string& tunName, const std::vector<std::string>& cidrs) {
  for (const auto& cidr : cidrs) {
    if (cidr.empty()) continue;
    // "-inet6" after the command word: the only place the route tool accepts it.
    std::vector<std::string> args = {"add"};
    for (const auto& f : familyArgs(cidr)) args.push_back(f);
    args.insert(args.end(), {"-net", cidr, "-interface", tunName});
    auto r = run("route", args);
    if (r.err) return Cmd(fmt::format("add split route {}: {}: {}", cidr, r.err, r.output), r);
  }
  return {};
}

// The recorded addresses come first because a name may resolve differently by now, and a new
// answer would miss the routes that were really added.
std::vector<std::string> Host::serverAddrsFromState(const std::optional<json>& st,
                                                    const std::string& serverHost) {
  std::vector<std::string> servers;
  if (st) servers = Strings(*st, "servers");
  if (servers.empty()) servers = resolveHostIPs(serverHost);
  return servers;
}

// Undoes AddRoutes, preferring the state file to the arguments, since the file holds what was
// installed. The delete commands go through quiet, so a missing route does not keep the rest from
// being removed.
void Host::RemoveRoutes(const std::string& tunName, const std::string& serverHost,
                        const std::string& origGW, const std::string& origIface,
                        const std::string& origGW6, const std::string& sessionGW6) {
  auto st = readRouteState();
  auto servers = serverAddrsFromState(st, serverHost);
  if (servers.empty() && isRouteHostText(serverHost)) servers = {serverHost};
  deleteHostRoutes(servers);
  if (st) deleteHostRoutes(Strings(*st, "underlay"));
  // The recorded interface wins over the argument, because the scoped halves were added there even
  // if the uplink has changed since.
  std::string scoped = origIface;
  if (st) {
    auto it = st->find("origIface");
    if (it != st->end() && it->is_string() && !it->get<std::string>().empty()) {
      scoped = it->get<std::string>();
    }
  }
  deleteIfscopedHalves(scoped);
  quiet("route", {"delete", "-net", "0.0.0.0/1"});
  quiet("route", {"delete", "-net", "128.0.0.0/1"});
  // A session without IPv6 had reject halves: the state file says so (or, when it could not
  // be written, this process remembers).
  bool halves6 = !sessionGW6.empty() || reject6_.exchange(false);
  // hasV6 is also true for reject halves, so a process that did not add them itself can still take
  // them out. It is false when another VPN kept ::/1, and then that route is not touched.
  if (st) {
    auto it = st->find("hasV6");
    halves6 = halves6 || (it != st->end() && it->is_boolean() && it->get<bool>());
  }
  if (halves6) {
    if (!origGW6.empty()) {
      std::vector<std::string> s6;
      // As with IPv4, the lookup is used only if the file names no addresses.
      if (st) s6 = Strings(*st, "servers6");
      if (s6.empty()) s6 = resolveHostIPs6(serverHost);
      for (const auto& ip : s6) quiet("route", {"delete", "-inet6", "-host", ip});
    }
    quiet("route", {"delete", "-inet6", "-net", "::/1"});
    quiet("route", {"delete", "-inet6", "-net", "8000::/1"});
  }
  {
    // Bypass routes that are still in place keep their record until the bypass manager has
    // taken them out.
    std::lock_guard<std::mutex> lock(stateMu_);
    if (bypass_.empty()) {
      RemoveStateFile(stateFile_);
    } else {
      // Leaves a record holding the session stamp and the bypass routes, without a server entry.
      // That lets recordBypassLocked remove the file once the last bypass route is gone.
      writeRouteStateLocked(json::object());
    }
  }
  setAlongsideVPN("");
}

}  // namespace nv::tun
