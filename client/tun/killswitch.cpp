// The pf kill switch: only loopback, the tunnel interface and the tunnel server pass.
#include <algorithm>
#include <sstream>

#include "client/tun/host.h"
#include "client/tun/statefile.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "platform/netaddr.h"

namespace nv::tun {

Result<std::string> Host::resolveFirst(const std::string& host) {
  if (auto a = platform::ParseIP(host)) return a->Is4Like() ? a->Unmap().String() : a->String();
  auto r = lookup_(host, Duration::zero());
  if (r.ok() && !r->empty()) return (*r)[0];
  // Rules a crashed run left loaded (kept until these replace them) stop the lookup itself.
  if (auto c = platform::ParseIP(cached_(host))) return c->Is4Like() ? c->Unmap().String() : c->String();
  if (!r.ok()) return Error::Wrap("lookup failed", r.error());
  return Error::New("lookup failed: <nil>");
}

std::string Host::keptServerAddr(const std::string& host) {
  std::lock_guard<std::mutex> l(ks_->mu);
  return ks_->loaded && ks_->server == host ? ks_->serverAddr : "";
}

Error Host::EnableKillSwitch(const std::string& tunDev, const std::string& serverHost) {
  std::lock_guard<std::mutex> l(ks_->mu);
  return enableKillSwitchLocked(tunDev, serverHost);
}

Error Host::enableKillSwitchLocked(const std::string& tunDev, const std::string& serverHost) {
  if (auto vpn = AlongsideVPN(); !vpn.empty()) {
    return Errorf("kill switch skipped: {} keepalives use Wi-Fi, pf would drop them", vpn);
  }
  // Resolved once, before the first load; a reload keeps that address, since with the block up
  // the lookup could not leave.
  Result<std::string> addr = ks_->loaded && ks_->server == serverHost && !ks_->serverAddr.empty()
                                 ? Result<std::string>(ks_->serverAddr)
                                 : resolveFirst(serverHost);
  if (!addr.ok()) {
    return Error::Wrap(fmt::format("kill switch: resolve {}", GoQuote(serverHost)), addr.error());
  }
  // Servers routed past the tunnel after a switch (AddServerRoute) stay reachable too. The state
  // file is only trusted for what parses as an address: anything else never reaches the rules.
  std::vector<std::string> allow = {*addr};
  if (auto st = readRouteState()) {
    if (auto it = st->find("servers"); it != st->end() && it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) continue;
        auto ip = platform::ParseIP(v.get<std::string>());
        if (!ip) continue;
        std::string s = ip->Is4Like() ? ip->Unmap().String() : ip->String();
        if (std::find(allow.begin(), allow.end(), s) == allow.end()) allow.push_back(s);
      }
    }
  }
  for (const auto& [owner, addrs] : ks_->directPass) {
    for (const auto& a : addrs) {
      auto ip = platform::ParseIP(a);
      if (!ip) continue;
      std::string s = ip->Is4Like() ? ip->Unmap().String() : ip->String();
      if (std::find(allow.begin(), allow.end(), s) == allow.end()) allow.push_back(s);
    }
  }
  std::string rules = fmt::format("set skip on lo\npass quick on {}\n", tunDev);
  for (const auto& a : allow) rules += fmt::format("pass quick to {}\n", a);
  rules += peerPassRules(ks_->peerPort, ks_->peerEndpoints);
  rules += "block drop all\n";
  // The record comes first: rules that no file names are rules a crash would leave behind with
  // nothing to say whose they are. A rule set that cannot be recorded is not loaded.
  bool recordedNow = false;
  if (!ks_->recorded) {
    json st = json::object();
    st["tun"] = tunDev;
    stampSession(st);
    if (Error e = ReplaceFile(killSwitchFile_, st.dump(), 0644)) {
      return Errorf(
          "kill switch: cannot record its state: {} (not enabled: after a crash nothing could "
          "lift it)",
          e.Message());
    }
    ks_->recorded = recordedNow = true;
  }
  auto r = runStdin(rules, "pfctl", {"-ef", "-"});
  if (r.err) {
    if (recordedNow && !ks_->loaded) {
      RemoveStateFile(killSwitchFile_);
      ks_->recorded = false;
    }
    return Error::WithCause(fmt::format("kill switch: pfctl load: {}: {}", r.err, r.output), r.err);
  }
  ks_->loaded = true;
  ks_->dev = tunDev;
  if (ks_->server != serverHost && !platform::ParseIP(ks_->server)) pin_(ks_->server, "");
  ks_->server = serverHost;
  ks_->serverAddr = *addr;
  // Dials by name would look the server up, and the rules let no lookup out.
  if (!platform::ParseIP(serverHost)) pin_(serverHost, *addr);
  return {};
}

void Host::SetDirectPass(const std::string& owner, const std::vector<std::string>& addrs) {
  std::lock_guard<std::mutex> l(ks_->mu);
  if (addrs.empty()) {
    ks_->directPass.erase(owner);
  } else {
    ks_->directPass[owner] = addrs;
  }
  if (!ks_->loaded) return;
  if (Error e = enableKillSwitchLocked(ks_->dev, ks_->server)) {
    log::Printf("tun: kill switch reload for direct routes: {}", e.Message());
  }
}

void Host::DisableKillSwitch() {
  {
    std::lock_guard<std::mutex> l(ks_->mu);
    ks_->loaded = false;
    ks_->recorded = false;
    if (!ks_->server.empty() && !platform::ParseIP(ks_->server)) pin_(ks_->server, "");
    ks_->serverAddr.clear();
  }
  auto r = run("pfctl", {"-f", "/etc/pf.conf"});
  if (r.err) {
    run("pfctl", {"-F", "all"});
    run("pfctl", {"-d"});
  }
  RemoveStateFile(killSwitchFile_);
}

bool isKillSwitchRuleset(const std::string& rules) {
  bool tunnelPass = false, blockAll = false;
  std::istringstream in(rules);
  for (std::string line; std::getline(in, line);) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line.rfind("block drop all", 0) == 0) {
      blockAll = true;
    } else if (line.rfind("pass quick on utun", 0) == 0) {
      tunnelPass = true;
    } else if (line.rfind("pass quick ", 0) != 0 && line.rfind("set skip on ", 0) != 0) {
      return false;  // a rule of someone else's
    }
  }
  return tunnelPass && blockAll;
}

void Host::recoverKillSwitch(bool keep, bool spareRunning) {
  // Only a file of our own counts; what it holds is not needed to release the rules. Without
  // one (it could not be written, or /tmp was emptied), the loaded rules themselves tell: a
  // rule set of this shape is only ever loaded by this client.
  int pid = 0;
  if (auto data = ReadOwnedFile(killSwitchFile_)) {
    json st = json::parse(*data, nullptr, false);
    if (st.is_object()) {
      if (auto it = st.find("pid"); it != st.end() && it->is_number_integer()) pid = it->get<int>();
    }
  } else {
    auto r = read("pfctl", {"-s", "rules"});
    if (r.err || !isKillSwitchRuleset(r.output)) return;
  }
  if (spareRunning && pid > 0 && pid != pid_) {
    auto r = read("ps", {"-p", std::to_string(pid), "-o", "comm="});
    if (!r.err && r.output.find("nv-client") != std::string::npos) {
      log::Printf("tun: kill switch of the running session (pid {}) left in place", pid);
      return;
    }
  }
  if (keep) {
    // This run loads its own rules over these in one step: releasing them first would let
    // traffic out in between, and for good if this run died there.
    log::Printf(
        "tun: kill switch left on by the previous session (pid {}) — kept until this session's "
        "rules replace it",
        pid);
    return;
  }
  log::Printf("tun: kill switch left on by the previous session (pid {}) — releasing it", pid);
  DisableKillSwitch();
}

}  // namespace nv::tun
