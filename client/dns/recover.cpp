// Crash recovery: undoes what an earlier client that did not end cleanly left on the host,
// from its state files in /tmp and from what the system reports.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/auth/account.h"
#include "client/dns/system.h"
#include "client/tun/statefile.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "platform/netaddr.h"

namespace nv::dns {
namespace {

using json = tun::json;

std::vector<std::string> Strings(const json& st, const char* key) {
  std::vector<std::string> out;
  auto it = st.find(key);
  if (it == st.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string JoinWith(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : sep) + a;
  return s;
}

}  // namespace

bool ownedByUs(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

Error System::RecoverDNS(bool keepKillSwitch) {
  // A client that still runs is stopped before anything of its is touched: its own shut-down
  // puts back the DNS and routes it changed (restoring them here first would take them from
  // under it, and call a running session a crashed one); what is left after is a crash's.
  checkedPid_ = 0;
  if (auto routes = tun::ReadOwnedFile(d_.routeStateFile)) {
    json st = json::parse(*routes, nullptr, false);
    if (st.is_object()) {
      if (Error e = killOrphanSession(st)) return e;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    cleanupTunnelServicesLocked(true);
  }
  loadAndCleanStaleDNS();
  scrubOrphanLocalDNS();
  recoverStaleRoutes();
  // After the routes: an earlier client still running has been stopped there, and its own
  // shut-down may already have released its rules.
  host_.recoverKillSwitch(keepKillSwitch);
  return {};
}

void System::cleanStaleSplitDNS() {
  std::lock_guard<std::mutex> lock(mu_);
  int n = removeStaleSplitDNSLocked();
  if (n > 0) {
    log::Printf("tun: cleared split DNS from previous session ({} tunnel(s))", n);
    flushDNSCache();
  }
}

void System::loadAndCleanStaleDNS() {
  cleanStaleSplitDNS();
  auto data = tun::ReadOwnedFile(d_.dnsStateFile);
  if (!data) return;
  json j = json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log::Printf("tun: {}: not a JSON object (removed)", d_.dnsStateFile.path);
    tun::RemoveStateFile(d_.dnsStateFile);
    return;
  }
  if (j.empty()) {
    tun::RemoveStateFile(d_.dnsStateFile);
    return;
  }
  log::Printf("tun: restoring DNS from previous crashed session ({} services)", j.size());
  for (const auto& [svc, v] : j.items()) {
    std::optional<std::string> saved;
    if (v.is_string()) saved = v.get<std::string>();
    restoreService(svc, saved);
  }
  scutilRemove(kCatchAllDNSKey);
  flushDNSCache();
  tun::RemoveStateFile(d_.dnsStateFile);
  log::Print("tun: stale DNS restored");
}

void System::scrubOrphanLocalDNS() {
  auto svcs = networkServices();
  if (!svcs.ok()) return;
  for (const auto& [svc, dev] : *svcs) {
    auto r = read("networksetup", {"-getdnsservers", svc});
    if (r.err) continue;
    std::istringstream in(r.output);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    bool loopback = !words.empty();
    for (const auto& w : words) loopback = loopback && (w == "127.0.0.1" || w == "::1");
    if (!loopback) continue;
    log::Printf("tun: clearing orphan DNS 127.0.0.1 on {}", svc);
    // Silent when it works; what it says otherwise (on this machine: the resolver it chose when
    // the setting's record was lost with a restart) is worth a line of its own.
    auto cleared = read("networksetup", {"-setdnsservers", svc, "empty"});
    std::istringstream said(cleared.output);
    for (std::string line; std::getline(said, line);) {
      if (!line.empty()) log::Printf("tun: networksetup: {}", EscapeForLog(line));
    }
  }
  scutilRemove(kCatchAllDNSKey);
}

void System::recoverStaleRoutes() {
  auto data = tun::ReadOwnedFile(d_.routeStateFile);
  if (!data) return;
  json st = json::parse(*data, nullptr, false);
  if (st.is_discarded() || !st.is_object()) {
    log::Printf("tun: {}: not a JSON object (left in place)", d_.routeStateFile.path);
    return;
  }
  (void)killOrphanSession(st);
  // The domain bypass's direct routes: an address that parses is all that reaches the tool.
  std::vector<std::string> bypass;
  for (const auto& ip : Strings(st, "bypass")) {
    if (platform::ParseIP(ip)) bypass.push_back(ip);
  }
  if (!bypass.empty()) {
    log::Printf("tun: removing direct routes the previous session left (bypass=[{}])",
                JoinWith(bypass, " "));
    for (const auto& ip : bypass) host_.deleteBypassRoute(ip);
  }
  auto servers = Strings(st, "servers");
  if (servers.empty()) {
    if (auto it = st.find("server");
        it != st.end() && it->is_string() && !it->get<std::string>().empty()) {
      servers.push_back(it->get<std::string>());
    }
  }
  if (servers.empty()) {
    tun::RemoveStateFile(d_.routeStateFile);
    return;
  }
  // Only address and host-name texts reach the route tool: the file is outside input.
  std::vector<std::string> ok;
  for (const auto& s : servers) {
    if (tun::isRouteHostText(s)) ok.push_back(s);
  }
  log::Printf("tun: cleaning stale routes from previous session (server=[{}])",
              JoinWith(servers, " "));
  host_.deleteHostRoutes(ok);
  std::vector<std::string> underlay;
  for (const auto& u : Strings(st, "underlay")) {
    if (tun::isRouteHostText(u)) underlay.push_back(u);
  }
  host_.deleteHostRoutes(underlay);
  if (auto it = st.find("origIface"); it != st.end() && it->is_string()) {
    std::string ifc = it->get<std::string>();
    if (!ifc.empty() && ifc[0] != '-') host_.deleteIfscopedHalves(ifc);
  }
  host_.quiet("route", {"delete", "-net", "0.0.0.0/1"});
  host_.quiet("route", {"delete", "-net", "128.0.0.0/1"});
  if (auto it = st.find("hasV6"); it != st.end() && it->is_boolean() && it->get<bool>()) {
    for (const auto& ip : Strings(st, "servers6")) {
      if (tun::isRouteHostText(ip)) host_.quiet("route", {"delete", "-inet6", "-host", ip});
    }
    host_.quiet("route", {"delete", "-inet6", "-net", "::/1"});
    host_.quiet("route", {"delete", "-inet6", "-net", "8000::/1"});
  }
  tun::RemoveStateFile(d_.routeStateFile);
}

void System::RecoverAfterCrash(bool keepKillSwitch) {
  // Only on evidence of a session that ended without its clean-up: a start of any mode must not
  // scrub a loopback resolver that the machine itself uses (a TUN start takes DNS over anyway).
  auto routes = tun::ReadOwnedFile(d_.routeStateFile);
  if (!routes && !tun::ReadOwnedFile(d_.dnsStateFile) && !tun::ReadOwnedFile(d_.splitStateFile)) {
    return;
  }
  if (routes) {
    json st = json::parse(*routes, nullptr, false);
    int pid = 0;
    // An nv-client that may be the recording one keeps its state too.
    if (st.is_object()) {
      auto at = recordedSession(st, &pid);
      if (at == Recorded::same || at == Recorded::unknown) return;
    }
  }
  (void)RecoverDNS(keepKillSwitch);
}

System::Recorded System::recordedSession(const json& state, int* pidOut) {
  *pidOut = 0;
  auto it = state.find("pid");
  if (it == state.end() || !it->is_number()) return Recorded::gone;
  double v = it->get<double>();
  if (!(v > 0) || v >= double(1 << 30)) return Recorded::gone;
  int pid = static_cast<int>(v);
  if (pid <= 0 || pid == d_.pid) return Recorded::gone;
  if (!tun::RecordOwnedByUs(d_.routeStateFile)) return Recorded::gone;
  *pidOut = pid;
  auto r = read("ps", {"-p", std::to_string(pid), "-o", "comm="});
  if (r.err) return Recorded::gone;
  std::string comm = r.output;
  size_t b = comm.find_first_not_of(" \t\r\n");
  comm = b == std::string::npos ? "" : comm.substr(b, comm.find_last_not_of(" \t\r\n") - b + 1);
  if (comm.empty() || comm.find("nv-client") == std::string::npos) return Recorded::gone;
  // The id alone is not the session: once it ended, any process (another account's client
  // too) may have been given the same id.
  auto recorded = state.find("pidStart");
  if (recorded == state.end() || !recorded->is_number_unsigned()) return Recorded::unknown;
  auto now = d_.processStart(pid);
  if (!now) return Recorded::gone;
  return *now == recorded->get<uint64_t>() ? Recorded::same : Recorded::other;
}

Error System::killOrphanSession(const json& state) {
  // Once per recovery: the start of it already dealt with the session this record names.
  auto recorded = state.find("pid");
  if (recorded != state.end() && recorded->is_number()) {
    double p = recorded->get<double>();
    if (checkedPid_ != 0 && p == checkedPid_) return {};
    if (p > 0 && p < double(1 << 30)) checkedPid_ = static_cast<int>(p);
  }
  int pid = 0;
  switch (recordedSession(state, &pid)) {
    case Recorded::gone:
      return {};
    case Recorded::other:
      log::Printf(
          "tun: previous session (pid {}) has ended; the nv-client now at that id is another "
          "process — left running",
          pid);
      return {};
    case Recorded::unknown:
      log::Printf(
          "tun: previous session (pid {}): its record has no start time (an earlier version's), "
          "so the nv-client at that id may be another process — not stopped",
          pid);
      return {};
    case Recorded::same:
      break;
  }
  // One account's approval starts and stops that account's tunnel only: another account's
  // running session keeps its routes, DNS and kill switch, and this start ends instead.
  if (auto acc = state.find("account"); acc != state.end() && acc->is_number_unsigned() &&
                                        acc->get<uint64_t>() != auth::AskingAccount()) {
    return Errorf(
        "another account's tunnel (pid {}) runs on this machine: it is that account's to stop, "
        "and one full tunnel at a time can run",
        pid);
  }
  log::Printf("tun: previous session (pid {}) still running with routes installed — stopping it",
              pid);
  if (int e = d_.kill(pid, SIGTERM)) {
    log::Printf("tun: stop pid {}: {}", pid, std::strerror(e));
    return {};
  }
  for (int i = 0; i < 30; i++) {
    if (d_.kill(pid, 0) != 0) {
      log::Print("tun: previous session stopped");
      return {};
    }
    d_.sleep(std::chrono::milliseconds(100));
  }
  log::Printf("tun: previous session (pid {}) did not exit — cleaning up its routes anyway", pid);
  return {};
}

}  // namespace nv::dns
