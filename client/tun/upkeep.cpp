// Route upkeep under a live tunnel, bypass host routes and route diagnostics.
#include <algorithm>
#include <functional>
#include <set>

#include "client/tun/host.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "platform/netaddr.h"

namespace nv::tun {

bool parseRouteHasIf(const std::string& out, const std::string& dst, const std::string& iface) {
  for (const auto& r : parseRoutingTable(out)) {
    if (r.dst == dst && r.iface == iface) return true;
  }
  return false;
}

Result<std::string> Host::upkeepTable(const std::string& family) {
  // When routingTable_ is set it replaces netstat altogether, and its result or error goes back
  // unchanged.
  if (routingTable_) return routingTable_(family);
  auto r = read("netstat", {"-rn", "-f", family});
  if (r.err) return r.err;
  return r.output;
}

bool Host::routeMatches(const std::string& ip, const std::string& gw, const std::string& iface) {
  auto t = upkeepTable("inet");
  // An unreadable table counts as no match, so RepairRoutes goes on to add the route again instead
  // of assuming that it is there.
  if (!t.ok()) return false;
  for (const auto& row : parseRoutingTable(*t)) {
    if (row.dst == ip && row.gateway == gw && row.iface == iface) return true;
  }
  return false;
}

bool Host::routeHasIf(const std::string& dst, const std::string& iface) {
  auto t = upkeepTable("inet");
  if (!t.ok()) return false;
  return parseRouteHasIf(*t, dst, iface);
}

// Returns true only when at least one route was put back. Server host routes come first, then the
// two halves that lead into the tunnel; each is looked up before it is touched, so a tick with
// everything in place changes nothing. A failed add is logged and the loop moves on to the next
// route.
bool Host::RepairRoutes(const std::string& tunName, const std::string& serverHost,
                        const std::string& origGW, const std::string& origIface) {
  if (tunName.empty() || origGW.empty()) return false;
  bool changed = false;
  std::vector<std::string> servers;
  if (auto st = readRouteState()) {
    auto it = st->find("servers");
    if (it != st->end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string() && !v.get<std::string>().empty()) servers.push_back(v.get<std::string>());
      }
    }
  }
  // The addresses recorded in the route state win; the name is resolved only when the state gives
  // none.
  if (servers.empty()) servers = resolveHostIPs(serverHost);
  // An add that went through, or met a route already there, repairs nothing when the table
  // still lacks the route afterwards (an uplink that lost its link takes no route through it):
  // only a route the table then shows counts, else every tick would claim a repair. A table
  // that cannot be read takes the add's word.
  auto shown = [&](const std::function<bool(const std::string&)>& has) {
    auto t = upkeepTable("inet");
    return !t.ok() || has(*t);
  };
  for (const auto& ip : servers) {
    if (routeMatches(ip, origGW, origIface)) continue;
    // A host route to this address through an old gateway would make the add report that it exists
    // and leave the old one in place, so it is deleted first.
    quiet("route", {"delete", "-host", ip});
    auto r = run("route", {"add", "-host", ip, origGW});
    if (!r.err || routeExistsErr(r.output, r.err)) {
      if (shown([&](const std::string& t) {
            for (const auto& row : parseRoutingTable(t)) {
              if (row.dst == ip && row.gateway == origGW && row.iface == origIface) return true;
            }
            return false;
          })) {
        log::Printf("tun: repaired server route {} via {}", ip, origGW);
        changed = true;
      }
    } else {
      log::Printf("tun: repair server route {}: {}: {}", ip, r.err, r.output);
    }
  }
  // Each pair holds the table's spelling and the one given to route. Together the halves cover all
  // of IPv4, and as /1 routes they are more specific than the default route, which can stay as it
  // is.
  const std::pair<const char*, const char*> halves[] = {{"0/1", "0.0.0.0/1"},
                                                        {"128.0/1", "128.0.0.0/1"}};
  for (const auto& [table, net] : halves) {
    if (routeHasIf(table, tunName)) continue;
    // A non-empty answer skips the add although the half is missing. Both halves are asked about
    // each time, not just the one in hand.
    if (!foreignHalfRouteIfaceFamily(tunName, "inet", "0/1", "128.0/1").empty()) continue;
    auto r = run("route", {"add", "-net", net, "-interface", tunName});
    if (!r.err || routeExistsErr(r.output, r.err)) {
      // C++17 does not let a lambda capture a structured binding by reference, hence the copy of
      // table.
      if (shown([&, table = table](const std::string& t) {
            return parseRouteHasIf(t, table, tunName);
          })) {
        log::Printf("tun: repaired {} via {}", table, tunName);
        changed = true;
      }
    } else {
      log::Printf("tun: repair {}: {}: {}", table, r.err, r.output);
    }
  }
  return changed;
}

// Moves the server routes to a new gateway, then rewrites the route state. The first server that
// fails ends the call before the state is written, while servers earlier in the list already use
// newGW.
Error Host::RefreshBypassGateway(const std::string& serverHost, const std::string& oldGW,
                                 const std::string& newGW, const std::string& newIface) {
  auto st = readRouteState();
  auto servers = serverAddrsFromState(st, serverHost);
  // With no address from the state, serverHost itself serves when it passes as route host text;
  // otherwise the server loop has nothing to do.
  if (servers.empty() && isRouteHostText(serverHost)) servers = {serverHost};
  for (const auto& ip : servers) {
    quiet("route", {"delete", "-host", ip});
    auto r = run("route", {"add", "-host", ip, newGW});
    if (r.err && !routeExistsErr(r.output, r.err)) {
      return Error::WithCause(fmt::format("refresh server route {}: {}: {}", ip, r.err, r.output),
                              r.err);
    }
  }
  std::vector<std::string> fileUnderlay;
  if (st) {
    auto it = st->find("underlay");
    if (it != st->end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string() && !v.get<std::string>().empty())
          fileUnderlay.push_back(v.get<std::string>());
      }
    }
  }
  if (!AlongsideVPN().empty()) {
    std::set<std::string> skip(servers.begin(), servers.end());
    // The recorded list wins, since it names the routes that were pinned before; the VPN is asked
    // only when the record is empty.
    auto underlay = fileUnderlay.empty() ? foreignVPNUnderlayIPs() : fileUnderlay;
    if (st) {
      auto it = st->find("origIface");
      if (it != st->end() && it->is_string() && !it->get<std::string>().empty()) {
        deleteIfscopedHalves(it->get<std::string>());
      }
    }
    // The host routes are deleted before they are pinned again through newGW. The servers go along
    // as the skip set, having been routed by the loop above.
    deleteHostRoutes(underlay);
    auto pinned = pinUnderlay(underlay, newGW, newIface, skip);
    // Records what pinUnderlay returned and not the list it was given. Without a VPN alongside,
    // the branch below carries the recorded list over unchanged.
    writeRouteState(st, servers, newIface, pinned);
  } else {
    writeRouteState(st, servers, newIface, fileUnderlay);
  }
  return {};
}

Error Host::AddBypassHostRoute(const std::string& ip, const std::string& origGW,
                               const std::string& origIface) {
  if (!platform::ParseIP(ip) || !platform::ParseIP(origGW)) {
    return Errorf("bypass route {}: not an IP address or gateway {}", ip, GoQuote(origGW));
  }
  // Recorded before it is added: a crash in between leaves a record of a route that may not be
  // there, never a route that no record names.
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // An address already in the list is not recorded twice, and fresh stays false, which matters
    // if the add fails.
    if (std::find(bypass_.begin(), bypass_.end(), ip) == bypass_.end()) {
      bypass_.push_back(ip);
      fresh = true;
      recordBypassLocked();
    }
  }
  // "-inet6" after the command word, where the route tool takes it.
  std::vector<std::string> args = {"add"};
  for (const auto& f : familyArgs(ip)) args.push_back(f);
  args.insert(args.end(), {"-host", ip, origGW});
  auto r = run("route", args);
  if (!r.err || routeExistsErr(r.output, r.err)) return {};
  // Only a record made by this call is withdrawn. If an earlier call recorded the address, its
  // route may still be there and must stay on record.
  if (fresh) forgetBypass(ip);
  return Error::WithCause(fmt::format("bypass route {}: {}: {}", ip, r.err, r.output), r.err);
}

// Takes stateMu_ itself, so it must not be called with the lock held; AddBypassHostRoute closes
// its locked block before it gets here.
void Host::forgetBypass(const std::string& ip) {
  std::lock_guard<std::mutex> lock(stateMu_);
  auto it = std::find(bypass_.begin(), bypass_.end(), ip);
  if (it == bypass_.end()) return;
  bypass_.erase(it);
  recordBypassLocked();
}

void Host::deleteBypassRoute(const std::string& ip) {
  if (!platform::ParseIP(ip)) return;
  std::vector<std::string> args = {"delete"};
  for (const auto& f : familyArgs(ip)) args.push_back(f);
  args.insert(args.end(), {"-host", ip});
  quiet("route", args);
}

void Host::RemoveBypassHostRoute(const std::string& ip, const std::string& origGW,
                                 const std::string& origIface) {
  if (!platform::ParseIP(ip)) return;
  // The route goes first and the record second: a crash in between leaves a record without a
  // route, not a route without a record.
  deleteBypassRoute(ip);
  forgetBypass(ip);
}

std::string Host::DescribeRoute(const std::string& ip) {
  if (!isRouteHostText(ip)) return fmt::format("route get: invalid address {}", GoQuote(ip));
  std::string out;
  auto r = combined("route", {"-n", "get", ip});
  auto trim = [](std::string s) {
    // For a string of blanks the first erase empties it; the second search then gives npos, and
    // npos + 1 wraps to 0, which is a valid position.
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
  };
  if (r.err) {
    out = fmt::format("route get: {} {}", r.err, trim(r.output));
  } else {
    std::string parts;
    size_t pos = 0;
    while (pos < r.output.size()) {
      size_t nl = r.output.find('\n', pos);
      if (nl == std::string::npos) nl = r.output.size();
      std::string line = trim(r.output.substr(pos, nl - pos));
      pos = nl + 1;
      // Splits at the first colon, so "interface: en0" becomes "interface en0"; lines without a
      // colon, such as the metrics, are skipped.
      auto c = line.find(':');
      if (c == std::string::npos) continue;
      std::string key = line.substr(0, c);
      if (key != "gateway" && key != "interface" && key != "flags") continue;
      parts += (parts.empty() ? "" : ", ") + key + " " + trim(line.substr(c + 1));
    }
    out = parts;
  }
  auto t = read("netstat", {"-rn", "-f", "inet"});
  if (!t.err) {
    std::string rows;
    size_t pos = 0;
    const std::string& o = t.output;
    while (pos < o.size()) {
      size_t nl = o.find('\n', pos);
      if (nl == std::string::npos) nl = o.size();
      std::vector<std::string> f;
      size_t i = pos;
      while (i < nl) {
        while (i < nl && isspace(static_cast<unsigned char>(o[i]))) i++;
        size_t b = i;
        while (i < nl && !isspace(static_cast<unsigned char>(o[i]))) i++;
        if (i > b) f.push_back(o.substr(b, i - b));
      }
      pos = nl + 1;
      // A row needs destination, gateway, flags and interface. Titles like "Internet:" are too
      // short, and the column heading falls out at the destination check below.
      if (f.size() < 4) continue;
      const std::string& d = f[0];
      // Keeps the default route, both halves and the address itself, which the table may show bare
      // or with "/32". Networks in between, such as "192.168.1", are not listed.
      if (d != "0/1" && d != "128.0/1" && d != "default" && d != ip && d != ip + "/32") continue;
      rows += (rows.empty() ? "" : "; ") + f[0] + " " + f[1] + " " + f[2] + " " + f[3];
    }
    out += " | table: " + rows;
  }
  return out;
}

}  // namespace nv::tun
